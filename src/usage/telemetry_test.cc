/*
 * Tests the two functions that gather facts for a usage report, the DSN list and the volume list,
 * and then the start-up of the telemetry itself. The first two run tables of cases against a
 * hand-built configuration or a fake host and also count the warnings logged. The last goes
 * through the start-up conditions one by one, ending with a real run that writes a report to a
 * temporary file.
 */
#include "usage/telemetry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/usage/fake_host.h"
#include "usage/collector.h"

namespace sentrel::usage {
namespace {

using platform::host::Partition;

TEST(CollectDSNsTest, OnPremDatabasesInOrderThenTheSidecarOnlyWithAResourceID) {
  struct Case {
    std::string name;
    std::string local_dsn, resource_id;
    std::vector<std::string> want;
  };
  // The on-premises part is the same in all cases, so the expected lists differ only in the
  // sidecar entry, which needs both the local DSN and the resource ID.
  for (const Case& c : std::vector<Case>{
           {"sidecar with id",
            "host=/run port=5432",
            "r1",
            {"a", "a", "c1", "c2", "host=/run port=5432"}},
           {"sidecar without id", "host=/run port=5432", "", {"a", "a", "c1", "c2"}},
           {"id without local dsn", "", "r1", {"a", "a", "c1", "c2"}},
       }) {
    testing::LogCapture logs;
    config::ProviderConfiguration p;
    // Three databases give two entries: index 1 is empty, and the equal DSNs at 0 and 2 both stay.
    // The two cluster nodes follow.
    p.onprem.databases.resize(3);
    p.onprem.databases[0].dsn = "a";
    p.onprem.databases[1].dsn = "";   // left out with a warning
    p.onprem.databases[2].dsn = "a";  // duplicates stay
    p.onprem.clusters.resize(1);
    p.onprem.clusters[0].nodes.resize(2);
    p.onprem.clusters[0].nodes[0].dsn = "c1";
    p.onprem.clusters[0].nodes[1].dsn = "c2";
    p.sidecar.container.local_dsn = c.local_dsn;
    p.sidecar.container.resource_id = c.resource_id;
    EXPECT_EQ(CollectDSNs(p), c.want) << c.name;
    // Still one warning in the case with an empty local DSN: a sidecar that is left out does not
    // log this message.
    EXPECT_EQ(logs.Count("database DSN is empty, skipping"), 1) << c.name;
  }
}

TEST(CollectVolumesTest, FirstReadWritePartitionOfAtLeastOneGiBPerDevice) {
  // 1073741824 bytes. The limit is inclusive: a partition of exactly this size is taken, one of
  // 1073741823 is not.
  constexpr uint64_t kGiB = 1ull << 30;
  struct Case {
    std::string name;
    std::vector<Partition> partitions;
    std::map<std::string, uint64_t> sizes;
    std::vector<std::pair<std::string, uint64_t>> want;
    int warnings = 0;
  };
  // Options are compared whole and at any position: "rw" counts when listed second, while "rwx"
  // does not count. A partition that is too small does not use up its device, so /dev/a is still
  // reported through /big.
  for (const Case& c : std::vector<Case>{
           {"read-only is never taken",
            {{"/dev/a", "/ro", "ext4", {"ro", "relatime"}},
             {"/dev/b", "/rw", "ext4", {"relatime", "rw"}}},
            {{"/ro", 10 * kGiB}, {"/rw", 10 * kGiB}},
            {{"/dev/b", 10 * kGiB}}},
           {"an option like rw is not rw",
            {{"/dev/a", "/x", "ext4", {"rwx", "nosuid"}}},
            {{"/x", 10 * kGiB}},
            {}},
           {"first qualifying partition per device",
            {{"/dev/a", "/one", "ext4", {"rw"}}, {"/dev/a", "/two", "ext4", {"rw"}}},
            {{"/one", 2 * kGiB}, {"/two", 3 * kGiB}},
            {{"/dev/a", 2 * kGiB}}},
           {"one byte under a GiB is skipped, the next partition may qualify",
            {{"/dev/a", "/small", "ext4", {"rw"}}, {"/dev/a", "/big", "ext4", {"rw"}}},
            {{"/small", kGiB - 1}, {"/big", kGiB}},
            {{"/dev/a", kGiB}}},
           {"unreadable mount point skipped with a warning",
            {{"/dev/a", "/locked", "ext4", {"rw"}}, {"/dev/b", "/ok", "xfs", {"rw"}}},
            {{"/ok", 5 * kGiB}},
            {{"/dev/b", 5 * kGiB}},
            1},
       }) {
    testing::LogCapture logs;
    FakeHost host;
    host.partitions = c.partitions;
    // A mount point without an entry here, such as /locked, has no readable size.
    host.sizes = c.sizes;
    std::vector<std::pair<std::string, uint64_t>> got;
    for (const auto& v : CollectVolumes(host)) got.emplace_back(v.name, v.size);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(logs.Count("could not get disk size for mountpoint"), c.warnings) << c.name;
    if (c.warnings)
      EXPECT_TRUE(logs.Has("could not get disk size for mountpoint", "mount_point", "/locked"));
  }
}

// Stands in for the PostgreSQL collector so that the start-up test needs no database; every cycle
// yields a fresh report with one default instance.
class OneRecord : public submitter::Collector {
 public:
  std::unique_ptr<submitter::Usager> Collect(const Context&) override {
    auto u = std::make_unique<submitter::AgentUsage>();
    u->instances.emplace_back();
    return u;
  }
};

// The configuration is built up in steps: no code, then a code without output, then a code with
// the file output.
TEST(InitializeUsageTelemetryTest, RunsOnlyWithACodeAndAnOutput) {
  testing::TempDir dir;
  config::AgentConfiguration cfg;
  {
    // Each step has its own capture, so its checks see only the entries of that call.
    testing::LogCapture logs;
    EXPECT_EQ(InitializeAgentUsageTelemetry(Context(), cfg, "1.2.3"), nullptr);
    EXPECT_TRUE(logs.Entries().empty());
  }
  cfg.general.metrics.usage.company_code = "ACME-SECRET-CODE";
  {
    testing::LogCapture logs;
    EXPECT_EQ(InitializeAgentUsageTelemetry(Context(), cfg, "1.2.3"), nullptr);
    // The one entry is written before the outputs are examined. It shows the first two characters
    // of the code and a mask of fixed text.
    ASSERT_EQ(logs.Entries().size(), 1u);
    EXPECT_TRUE(logs.Has("initializing usage telemetry collector", "company_code", "AC****"));
  }
  // Declared outside the block below so that it also receives what the task logs while being
  // cancelled and joined.
  testing::LogCapture logs;
  cfg.general.metrics.usage.output.file.enabled = true;
  cfg.general.metrics.usage.output.file.path = dir.str() + "/usage.json";
  // A negative interval, to exercise the fallback to 12 hours.
  cfg.general.metrics.usage.interval = -std::chrono::hours(1);
  {
    auto telemetry = InitializeUsageTelemetry(Context(), cfg.general.metrics,
                                              std::make_unique<OneRecord>(), "1.2.3");
    ASSERT_NE(telemetry, nullptr);
    // With a 12-hour interval this passes only because the first submission is made at the start,
    // not after one interval.
    ASSERT_TRUE(logs.WaitFor("successfully submitted usage telemetry", 1));
  }  // cancels and joins the task
  EXPECT_EQ(logs.Count("negative usage interval, using 12h0m0s"), 1);
  EXPECT_TRUE(logs.Has("starting usage telemetry collector", "submission_interval", "12h0m0s"));
  // The destructor's cancellation must not show up as a failed run.
  for (const auto& e : logs.Entries()) EXPECT_NE(e.value("level", ""), "error") << e.dump();
  // The full code may appear in the output file, checked below, but not in the logs.
  EXPECT_EQ(logs.Text().find("ACME-SECRET-CODE"), std::string::npos);
  std::ifstream in(cfg.general.metrics.usage.output.file.path);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_NE(line.find("\"X-VTL-Company-Code\":\"ACME-SECRET-CODE\""), std::string::npos);
}

}  // namespace
}  // namespace sentrel::usage
