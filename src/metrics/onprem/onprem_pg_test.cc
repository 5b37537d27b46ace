// The WAL statistics and volume collectors against real PostgreSQL 15
// clusters of their own (so that statistics can be reset and the WAL
// directory moved).
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/error.h"
#include "db/connect.h"
#include "db/pool.h"
#include "metrics/onprem/volume_collector.h"
#include "metrics/onprem/wal_collectors.h"
#include "metrics/onprem/wal_stats_collector.h"
#include "testing/collected_samples.h"
#include "testing/log_capture.h"
#include "testing/postgres.h"
#include "testing/temp_dir.h"
#include "testing/within.h"

namespace sentrel::metrics::onprem {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Named;
using testing::Sample;

using testing::Within;

// Checks the WAL statistics collector, the volume collector and the function that chooses between
// them for a node. The statistics tests share one server, while each volume test starts its own
// because one of them relocates pg_wal. Expected values are obtained apart from the scrape:
// counters are reset over a separate superuser connection and file sizes are added up by a walk of
// the tests' own. Options replace the mount table, the directory walk or the address resolver to
// create situations the test host does not offer.
std::string Superuser(const testing::PostgresCluster& c) {
  return fmt::format("host={} port={} user=postgres dbname=postgres", c.socket_dir(), c.port());
}

// Opens its own pool, so the statement can run under a different role than the collector's.
// Resetting shared statistics is reserved to superusers by default. Connecting and executing each
// get their own 60 seconds.
void RunSQL(const std::string& dsn, const std::string& sql) {
  auto pool = db::Connect(Within(60s), dsn, "onprem test");
  pool->Exec(Within(60s), sql);
  pool->Close();
}

// Sizes of everything below `dir` that is not a directory, links unfollowed.
uint64_t TreeSize(const fs::path& dir) {
  uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Must be tested first: is_directory follows links, so a link to a directory would otherwise
    // be skipped. A link counts as the length of its target text, for example 6 bytes for
    // "../wal".
    if (e.is_symlink()) {
      total += fs::read_symlink(e.path()).string().size();
    } else if (!e.is_directory()) {
      total += e.file_size();
    }
  }
  return total;
}

// The order matters: described names are compared with this list as a sequence, and the first four
// are the ones expected for version 18.
const std::vector<std::string> kWalNames = {
    "tqs_collector_wal_records",      "tqs_collector_wal_fpi",      "tqs_collector_wal_bytes",
    "tqs_collector_wal_buffers_full", "tqs_collector_wal_write",    "tqs_collector_wal_sync",
    "tqs_collector_wal_write_time",   "tqs_collector_wal_sync_time"};

// One server serves the whole suite, so a statistics reset in one test is visible to the others.
// The version test compares names and not values, so it does not depend on which test runs first.
class WalStatsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster_ = new testing::PostgresCluster(); }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  static testing::PostgresCluster* cluster_;
};
testing::PostgresCluster* WalStatsTest::cluster_ = nullptr;

TEST_F(WalStatsTest, EightSeriesWithConstantLabelsAndOneMorePerReset) {
  auto c = NewWalStatsCollector(Within(60s), cluster_->dsn(), "cl-1", "node-1", "proj-1");
  EXPECT_EQ(c->pg_major(), 15);
  auto all = testing::CollectSamples(*c);
  for (const auto& name : kWalNames) {
    auto series = Named(all, name);
    ASSERT_EQ(series.size(), 1u) << name;
    EXPECT_EQ(series[0].labels.at("sentrel_resource_id"), "node-1");
    EXPECT_EQ(series[0].labels.at("sentrel_clusterwrapper_name"), "cl-1");
    EXPECT_EQ(series[0].labels.at("sentrel_project_id"), "proj-1");
    // The three constant labels plus stats_reset.
    EXPECT_EQ(series[0].labels.size(), 4u);
  }
  EXPECT_GT(Named(all, "tqs_collector_wal_records")[0].value, 0);
  // Kept to recognise the old series after the reset.
  std::string first_reset = Named(all, "tqs_collector_wal_bytes")[0].labels.at("stats_reset");

  // The reset changes stats_reset, which is a label, so the next scrape adds a series instead of
  // updating the old one. The earlier series stays in the collector, giving two per name.
  RunSQL(Superuser(*cluster_), "SELECT pg_stat_reset_shared('wal')");
  all = testing::CollectSamples(*c);
  for (const auto& name : kWalNames) {
    auto series = Named(all, name);
    ASSERT_EQ(series.size(), 2u) << name;
    EXPECT_NE(series[0].labels.at("stats_reset"), series[1].labels.at("stats_reset"));
    bool has_first = false;
    // Looks through both series, as their order is not part of the contract.
    for (const auto& s : series) has_first |= s.labels.at("stats_reset") == first_reset;
    EXPECT_TRUE(has_first) << name;
  }
}

TEST_F(WalStatsTest, MajorVersionChoosesTheCounters) {
  // A pool that can never connect: a query would fail and be logged.
  db::ConnConfig nowhere = db::ParseConfig("host=127.0.0.1 port=1 dbname=x connect_timeout=1");
  {
    testing::LogCapture logs;
    // PostgreSQL 13 has no pg_stat_wal view, which arrived in 14. Having no logged failure on a
    // pool that cannot connect proves that no query was tried.
    WalStatsCollector c13(db::Pool::Create(nowhere), 13, "cl", "n", "p");
    EXPECT_THAT(testing::DescribedNames(c13), IsEmpty());
    EXPECT_THAT(testing::CollectSamples(c13), IsEmpty());
    EXPECT_EQ(logs.Count("cannot collect WAL stats"), 0);
  }
  {
    testing::LogCapture logs;
    WalStatsCollector c17(db::Pool::Create(nowhere), 17, "cl", "n", "p");
    EXPECT_EQ(testing::DescribedNames(c17), kWalNames);
    EXPECT_THAT(testing::CollectSamples(c17), IsEmpty());
    // Exactly one failure shows that version 17 does query, and that the error is logged without
    // ending the scrape in an exception.
    EXPECT_EQ(logs.Count("cannot collect WAL stats"), 1);
  }
  // 18's four columns exist in 15 too, so the statement runs here.
  WalStatsCollector c18(db::Connect(Within(60s), cluster_->dsn(), "onprem test"), 18, "cl", "n",
                        "p");
  // Version 18 dropped the write and sync columns from pg_stat_wal, leaving records, fpi, bytes
  // and buffers_full.
  std::vector<std::string> four(kWalNames.begin(), kWalNames.begin() + 4);
  EXPECT_EQ(testing::DescribedNames(c18), four);
  std::vector<std::string> got;
  for (const auto& s : testing::CollectSamples(c18)) got.push_back(s.name);
  EXPECT_EQ(got, four);
}

// Returns a reference into `all`, so the vector must outlive the result. When nothing matches it
// records a failure and returns an empty sample, on which a later labels.at() throws.
const Sample& One(const std::vector<Sample>& all, const std::string& name,
                  const std::string& volume) {
  static const Sample none;
  for (const auto& s : all) {
    // The name is compared first because at() throws on a sample that lacks the volume label.
    if (s.name == name && s.labels.at("sentrel_postgresql_volume_name") == volume) return s;
  }
  ADD_FAILURE() << name << " " << volume;
  return none;
}

class VolumeTest : public ::testing::Test {
 protected:
  // Not static, so each test gets a fresh server and may rearrange its directory.
  testing::PostgresCluster cluster_;
};

TEST_F(VolumeTest, OneDataVolumeHoldingTheWAL) {
  auto c = NewVolumeCollector(Within(60s), cluster_.dsn(), "cl", "node", "proj");
  ASSERT_EQ(c->volumes().size(), 1u);
  EXPECT_EQ(c->volumes()[0].role, "PG_DATA");
  // Both sides are resolved first, as the same directory may be reached through different links.
  EXPECT_EQ(fs::canonical(c->volumes()[0].dir), fs::canonical(cluster_.data_dir()));
  EXPECT_EQ(c->wal_dir(), c->volumes()[0].dir + "/pg_wal");

  auto all = testing::CollectSamples(*c);
  // Measured after the scrape, yet still comparable: WAL segments are allocated at full size, so
  // records written into an existing one do not change the total.
  uint64_t wal = TreeSize(c->wal_dir());
  EXPECT_GT(wal, 0u);
  auto pg_wal = Named(all, "tqs_collector_pg_wal");
  ASSERT_EQ(pg_wal.size(), 1u);
  EXPECT_EQ(pg_wal[0].value, static_cast<double>(wal));
  EXPECT_EQ(pg_wal[0].labels.at("value"), "size");
  EXPECT_EQ(pg_wal[0].labels.at("sentrel_project_id"), "proj");

  double used = One(all, "sentrel_postgresql_volume_used_bytes", "node-data").value;
  // With the WAL inside the data directory, the data volume's usage includes it and must be
  // larger.
  EXPECT_GT(used, static_cast<double>(wal));
  EXPECT_GT(One(all, "sentrel_postgresql_volume_total_bytes", "node-data").value, 0);
  EXPECT_GT(One(all, "sentrel_postgresql_volume_available_bytes", "node-data").value, 0);
  const auto& info = One(all, "sentrel_postgresql_volume_info", "node-data");
  EXPECT_EQ(info.value, 1);
  EXPECT_EQ(info.labels.at("sentrel_postgresql_volume_role"), "PG_DATA");
  EXPECT_EQ(info.labels.at("mount_point"), c->volumes()[0].mount_point);
  EXPECT_EQ(info.labels.at("sentrel_resource_id"), "node");
  EXPECT_EQ(info.labels.at("sentrel_clusterwrapper_name"), "cl");
}

TEST_F(VolumeTest, WALMovedToAnotherMount) {
  std::string data = cluster_.data_dir();
  fs::path sibling = fs::path(data).parent_path() / "wal";
  // Taken before the move, while the data directory still contains the WAL; the sums below are
  // held against it.
  uint64_t before = *GetDirectorySize(data);
  // The server keeps writing through the link; the rename and the link are
  // one step apart on an idle cluster.
  fs::rename(fs::path(data) / "pg_wal", sibling);
  // A relative target resolves from the link's own directory, so data/../wal is the sibling.
  fs::create_directory_symlink("../wal", fs::path(data) / "pg_wal");

  testing::TempDir dir;
  // Starts from the host's real mount table so that the data directory still resolves to its true
  // mount. The added line names the sibling as a mount point in its fifth field; nothing is
  // actually mounted.
  std::ifstream real("/proc/self/mountinfo");
  std::string table((std::istreambuf_iterator<char>(real)), std::istreambuf_iterator<char>());
  table += fmt::format("999 22 8:9 / {} rw - ext4 /dev/fake rw\n", sibling.string());
  VolumeOptions options;
  options.mountinfo_path = dir.Write("mountinfo", table).string();

  auto c = NewVolumeCollector(Within(60s), cluster_.dsn(), "cl", "node", "proj", options);
  ASSERT_EQ(c->volumes().size(), 2u);
  EXPECT_EQ(c->wal_dir(), sibling.string());
  EXPECT_EQ(c->volumes()[1].role, "PG_WAL");
  // The resolved directory is expected here, not the pg_wal link inside the data directory.
  EXPECT_EQ(c->volumes()[1].dir, sibling.string());
  EXPECT_EQ(c->volumes()[1].mount_point, sibling.string());

  auto all = testing::CollectSamples(*c);
  uint64_t wal = TreeSize(sibling);
  double data_used = One(all, "sentrel_postgresql_volume_used_bytes", "node-data").value;
  double wal_used = One(all, "sentrel_postgresql_volume_used_bytes", "node-wal").value;
  EXPECT_EQ(wal_used, static_cast<double>(wal));
  EXPECT_EQ(Named(all, "tqs_collector_pg_wal")[0].value, static_cast<double>(wal));
  // The data volume no longer counts the WAL (the server's own files may
  // move a little in between).
  EXPECT_LT(std::abs(data_used + wal_used - static_cast<double>(before)), 1 << 20);
  EXPECT_LT(data_used, static_cast<double>(before) - static_cast<double>(wal) + (1 << 20));
  const auto& info = One(all, "sentrel_postgresql_volume_info", "node-wal");
  EXPECT_EQ(info.labels.at("sentrel_postgresql_volume_role"), "PG_WAL");
  EXPECT_EQ(info.labels.at("mount_point"), sibling.string());
}

TEST_F(VolumeTest, FailedWalkLeavesUsedUnset) {
  VolumeOptions options;
  // Reports a walk that could not be completed, for the data directory and the WAL alike.
  options.directory_size = [](const std::string&) { return std::nullopt; };
  auto c = NewVolumeCollector(Within(60s), cluster_.dsn(), "cl", "node", "proj", options);
  auto all = testing::CollectSamples(*c);
  // The used series is still sent, with value 0, while total and available do not depend on the
  // walk. The WAL size series is left out altogether.
  EXPECT_EQ(One(all, "sentrel_postgresql_volume_used_bytes", "node-data").value, 0);
  EXPECT_GT(One(all, "sentrel_postgresql_volume_total_bytes", "node-data").value, 0);
  EXPECT_GT(One(all, "sentrel_postgresql_volume_available_bytes", "node-data").value, 0);
  EXPECT_THAT(Named(all, "tqs_collector_pg_wal"), IsEmpty());
}

TEST_F(VolumeTest, RemoteNodesGetWALStatisticsOnly) {
  testing::LogCapture logs;
  WalCollectorsOptions remote;
  // The server really runs on this host; just the resolver's answer makes it look remote, so its
  // statistics can still be queried.
  remote.resolve = [](const std::string&) { return std::vector<std::string>{"10.20.30.40"}; };
  auto got = WalCollectors(Within(60s), cluster_.dsn(), "cl", "node", "proj", remote);
  ASSERT_EQ(got.size(), 1u);
  // The cast tells which collector was built, since the list holds base pointers.
  EXPECT_NE(dynamic_cast<WalStatsCollector*>(got[0].get()), nullptr);
  EXPECT_TRUE(logs.Has("database is not local, skipping WAL volume metrics collector",
                       "resource_id", "node"));

  // With the default resolver the same server counts as local, and the volume collector comes
  // first.
  auto local = WalCollectors(Within(60s), cluster_.dsn(), "cl", "node", "proj");
  ASSERT_EQ(local.size(), 2u);
  EXPECT_NE(dynamic_cast<VolumeCollector*>(local[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<WalStatsCollector*>(local[1].get()), nullptr);

  // A node that cannot be reached gets neither, and both failures are logged.
  auto none = WalCollectors(Within(60s), "host=127.0.0.1 port=1 dbname=x connect_timeout=1", "cl",
                            "down", "proj");
  EXPECT_THAT(none, IsEmpty());
  // The resource id "down" separates these entries from those logged for "node" in the same
  // capture.
  EXPECT_TRUE(logs.Has("failed to create WAL volume collector, skipping", "resource_id", "down"));
  EXPECT_TRUE(logs.Has("failed to create WAL stats collector, skipping", "resource_id", "down"));
}

}  // namespace
}  // namespace sentrel::metrics::onprem
