// A test PostgreSQL 15 server with mimics of outside extensions.
//
// The build makes a relocated copy of Debian's PostgreSQL 15 tree
// (src/testing/pg_mimic) whose extension directory also holds the mimics of
// extensions/ (trusted SQL extensions over fixture tables that the tests
// fill; the role that creates one may write its fixture tables) and whose
// library directory holds the modules of modules/. A test starts a cluster
// of it and installs what it needs:
//   PostgresCluster pg(MimicClusterOptions());
//   ... CREATE SCHEMA vtl_internals; CREATE EXTENSION vtl_wait_states SCHEMA vtl_internals;
#pragma once

#include <string>
#include <vector>

#include "testing/postgres.h"

namespace sentrel::testing {

// The bin directory of the mimic tree.
std::string MimicPgBin();

// A cluster of the mimic tree with `preload` in shared_preload_libraries
// (by default the stat-monitor mimic, which defines its settings).
PostgresCluster::Options MimicClusterOptions(std::vector<std::string> preload = {
                                                 "vtl_stat_monitor"});

}  // namespace sentrel::testing
