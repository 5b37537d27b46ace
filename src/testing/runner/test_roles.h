// The database roles that runner requests map to, made in a test PostgreSQL.
//
// `EnsureRunnerTestRoles` creates, when missing, the group roles vtl_reader,
// vtl_writer, vtl_admin, visual_pipeline_user and vtl_external (no login)
// and the login vtl_sentrel, a member of the first four; each name in
// `custom_logins` becomes a login that is a member of vtl_external. It runs
// as the DSN's user, which needs CREATEROLE (the shared test role has it).
//
// The runner's per-request connections carry no password, so the logins
// must authenticate otherwise: they get the DSN's own password and the test
// process a libpq password file for them (PGPASSFILE, mode 0600, removed at
// exit). Several test processes may ensure the roles at once.
#pragma once

#include <string>
#include <vector>

namespace sentrel::testing {

void EnsureRunnerTestRoles(const std::string& dsn,
                           const std::vector<std::string>& custom_logins = {});

}  // namespace sentrel::testing
