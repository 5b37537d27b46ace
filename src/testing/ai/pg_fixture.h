// Tests only: one mimic cluster per test binary with the AI extension's
// roles, and helpers to reach it as the superuser or as the agent's role.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "db/connect.h"
#include "testing/pg_mimic/pg_mimic.h"
#include "testing/within.h"

namespace sentrel::ai::testing {

using namespace std::chrono_literals;

class MimicCluster {
 public:
  // The cluster of that name, started on first use (with `preload` in
  // shared_preload_libraries) and stopped when the process exits.
  static MimicCluster& Get(const std::string& name = "main",
                           const std::vector<std::string>& preload = {"mnex"}) {
    static std::mutex mu;
    static std::map<std::string, std::unique_ptr<MimicCluster>> clusters;
    std::lock_guard lock(mu);
    std::unique_ptr<MimicCluster>& c = clusters[name];
    if (c == nullptr) c.reset(new MimicCluster(preload));
    return *c;
  }

  // A key=value DSN over the owner-only socket, where every role logs in
  // without a password.
  std::string Dsn(const std::string& user, const std::string& dbname) const {
    return fmt::format("host={} port={} user={} dbname={}", cluster_.socket_dir(), cluster_.port(),
                       user, dbname);
  }
  std::unique_ptr<db::Pgx> Superuser(const std::string& dbname = "postgres") {
    return db::Connect(sentrel::testing::Within(30s), Dsn("postgres", dbname), "mnex test admin");
  }
  // The agent's login role, `vtl_sentrel`.
  std::unique_ptr<db::Pgx> Agent(const std::string& dbname, const std::string& app) {
    return db::Connect(sentrel::testing::Within(30s), Dsn("vtl_sentrel", dbname), app);
  }
  // A new database with the extension at `version` (none when empty).
  void CreateDatabase(const std::string& name, const std::string& version,
                      const std::string& options = "") {
    auto admin = Superuser();
    admin->Exec(sentrel::testing::Within(30s),
                fmt::format("CREATE DATABASE {} {}", Quote(name), options));
    if (!version.empty()) {
      Superuser(name)->Exec(sentrel::testing::Within(30s),
                            fmt::format("CREATE EXTENSION mnex VERSION '{}'", version));
    }
  }
  static std::string Quote(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
      if (c == '"') out += '"';
      out += c;
    }
    return out + "\"";
  }

 private:
  explicit MimicCluster(const std::vector<std::string>& preload)
      : cluster_(sentrel::testing::MimicClusterOptions(preload)) {
    Superuser()->Exec(sentrel::testing::Within(30s),
                      "CREATE ROLE visual_pipeline_user NOLOGIN;"
                      "CREATE ROLE mnex_users NOLOGIN;"
                      "CREATE ROLE vtl_sentrel LOGIN;"
                      "GRANT visual_pipeline_user TO vtl_sentrel");
  }
  sentrel::testing::PostgresCluster cluster_;
};

}  // namespace sentrel::ai::testing
