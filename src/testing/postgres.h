// PostgreSQL for tests.
//
// The shared server: `make test` (scripts/run-tests) starts one throwaway
// PostgreSQL 15 cluster and exports its DSN as SENTREL_TEST_PG_DSN, together
// with SENTREL_TEST_PG_REQUIRED=1. A test that needs it begins with
//   std::string dsn;
//   SENTREL_REQUIRE_TEST_PG(dsn);
// which fails the test when the server was required but is missing, and skips
// it with a message when the binary runs by hand without one. The DSN logs in
// as a role that may create databases and roles, into a database it owns.
//
// Tests that need a server of their own (other settings, a restart) start one
// with `PostgresCluster`, through the same scripts/test-postgres: a fresh
// cluster as an unprivileged user on a free port of 127.0.0.1, stopped and
// removed when the object goes away.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sentrel::testing {

struct TestPostgresEnv {
  std::optional<std::string> dsn;
  bool required = false;
  std::string message;  // why there is no DSN
};

TestPostgresEnv SharedTestPostgres();

// Use in a test body or SetUp (gtest must be included).
#define SENTREL_REQUIRE_TEST_PG(dsn_var)                                                    \
  do {                                                                                      \
    ::sentrel::testing::TestPostgresEnv pg_env_ = ::sentrel::testing::SharedTestPostgres(); \
    if (!pg_env_.dsn) {                                                                     \
      if (pg_env_.required) FAIL() << pg_env_.message;                                      \
      GTEST_SKIP() << pg_env_.message;                                                      \
    }                                                                                       \
    dsn_var = *pg_env_.dsn;                                                                 \
  } while (0)

class PostgresCluster {
 public:
  struct Options {
    // postgresql.conf settings, "name=value".
    std::vector<std::string> settings;
    // Makes the cluster a hot standby of this running cluster (a base backup
    // of it; `settings` are not used). Its DSN logs in as the primary's.
    const PostgresCluster* standby_of = nullptr;
    // The bin directory of the PostgreSQL 15 tree to run (initdb, pg_ctl,
    // postgres); empty: Debian's. A relocated tree brings its own extension
    // and library directories (see testing/pg_mimic/pg_mimic.h).
    std::string pg_bin;
    // Libraries for shared_preload_libraries, from the tree's library
    // directory.
    std::vector<std::string> shared_preload_libraries;
  };

  // Starts the cluster; throws std::runtime_error with the script's output.
  explicit PostgresCluster(Options options);
  PostgresCluster() : PostgresCluster(Options{}) {}
  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  // postgres://sentrel_test:<password>@127.0.0.1:<port>/sentrel_test?sslmode=disable
  const std::string& dsn() const { return dsn_; }
  int port() const { return port_; }
  // The directory of the owner-only Unix socket, where every role logs in
  // without a password (the bootstrap superuser `postgres` among them).
  std::string socket_dir() const { return dir_ + "/socket"; }
  // The data directory (postgresql.conf, pg_hba.conf).
  std::string data_dir() const { return dir_ + "/data"; }

  // Stops the server (fast shutdown: sessions are terminated) and starts it
  // again on the same port.
  void Restart();
  // Stops the server (fast shutdown), keeping the cluster: its port then
  // refuses connections until Resume starts it again on that port.
  void Halt();
  void Resume();

 private:
  std::vector<std::string> RunScript(std::vector<std::string> args) const;

  std::string dir_;
  std::string pg_bin_;
  std::string dsn_;
  int port_ = 0;
};

}  // namespace sentrel::testing
