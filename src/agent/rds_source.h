// The rds source of `configure-onprem-dbs`: the database instances of one
// region, listed through the AWS client layer with the default credential
// chain (the profile of --profile, else of the environment).
//
// An instance becomes an entry when its engine passes --rds-engine (exact,
// or the engine family before a "-": "oracle" takes "oracle-ee"; without
// the flag every PostgreSQL and Oracle engine), every "key=value" (or bare
// "key") of the comma-separated --tag-filter matches one of its tags, its
// status is "available" (any status with --include-all-statuses) and it has
// an endpoint. The entry: resource_id = the instance identifier; host and
// port of the endpoint; database = the instance's database name ("postgres",
// or "ORCL" for Oracle, when it has none); user = its master user name;
// sslmode "require" for PostgreSQL; tags "key=value" of its tags. No
// password: RDS does not give it out; --interactive asks for it.
#pragma once

#include <ostream>
#include <vector>

#include "agent/configure_onprem_dbs.h"
#include "agent/imported_database.h"
#include "platform/aws/credentials.h"

namespace sentrel::agent {

// Throws sentrel::Error (a missing --region, a failed listing); `out` gets
// a line per instance left out.
std::vector<ImportedDatabase> ImportRDSDatabases(const OnpremDBsFlags& flags,
                                                 platform::aws::AwsEnvironment env,
                                                 std::ostream& out);

}  // namespace sentrel::agent
