/*
 * Points a cluster's options at the bin directory fixed at build time and passes on the caller's
 * preload list.
 */
#include "testing/pg_mimic/pg_mimic.h"

namespace sentrel::testing {

std::string MimicPgBin() { return SENTREL_PG_MIMIC_BIN; }

PostgresCluster::Options MimicClusterOptions(std::vector<std::string> preload) {
  PostgresCluster::Options o;
  o.pg_bin = MimicPgBin();
  o.shared_preload_libraries = std::move(preload);
  return o;
}

}  // namespace sentrel::testing
