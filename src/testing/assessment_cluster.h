// A PostgreSQL cluster laid out for the migration-assessment queries and the
// schema fetcher: wal_level=logical with one logical slot, postgres_fdw with
// a server, user mappings (PUBLIC and one role) and foreign tables in two
// schemas, a tablespace in a temporary directory, generated and domain
// columns, citext and cube columns, and tables with and without keys.
//
// Everything is set up by the bootstrap superuser over the cluster's socket,
// in the database `sentrel_test`; `dsn()` logs in as the non-superuser owner
// of that database. What the fixture creates is listed in assessment_cluster.cc.
#pragma once

#include <string>

#include "testing/postgres.h"
#include "testing/temp_dir.h"

namespace sentrel::testing {

class AssessmentCluster {
 public:
  // Starts the cluster and creates the objects; throws on failure.
  AssessmentCluster();

  // The non-superuser login (sentrel_test, a password over TCP).
  const std::string& dsn() const { return cluster_.dsn(); }
  // The bootstrap superuser over the socket (key=value form, no password).
  std::string superuser_dsn(const std::string& database = "sentrel_test") const;
  // Runs `sql` (several statements allowed) as the superuser.
  void Exec(const std::string& sql, const std::string& database = "sentrel_test") const;
  const std::string& tablespace_dir() const { return tablespace_dir_; }

 private:
  TempDir dir_{"sentrel-tblspc"};  // outlives the cluster
  PostgresCluster cluster_;
  std::string tablespace_dir_;
};

}  // namespace sentrel::testing
