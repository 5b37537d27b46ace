// The failover-manager collector with a fake tool: a shell script that
// prints fixture JSON for the two commands, fails, or sleeps.
#include "metrics/onprem/clustermanager/zvh/zvh_collector.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/error.h"
#include "config/configuration.h"
#include "testing/collected_samples.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace sentrel::metrics::onprem::clustermanager::zvh {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Named;

class FakeZvh {
 public:
  // The directory is written into the script text because the tool is handed nothing but a command
  // and a cluster name. The text is a fmt format string, so any further brace in the script, as in
  // a "${d}", would have to be doubled.
  FakeZvh() {
    std::string d = dir_.str();
    // Arguments are logged before the case, so failing runs are recorded too. A missing fixture
    // makes cat the last command and the script exits nonzero, whereas an empty fixture exits 0
    // with no output; the two reach different errors. In the sleep branch the shell waits on a
    // background child, giving the test two process ids to look for. With "alternate", count
    // starts at 0, so runs answer cluster0, cluster1, cluster0 and so on.
    dir_.Write("zvh", fmt::format(R"(#!/bin/sh
d='{}'
echo "$@" >> "$d/args"
case "$1" in
  node-status-json)
    [ -f "$d/node_fail" ] && exit 3
    cat "$d/node.json" 2>/dev/null ;;
  cluster-status-json)
    if [ -f "$d/sleep" ]; then
      echo $$ > "$d/pid"
      sleep 60 &
      echo $! > "$d/child"
      wait
    fi
    if [ -f "$d/alternate" ]; then
      n=$(cat "$d/count" 2>/dev/null || echo 0)
      echo $((n + 1)) > "$d/count"
      cat "$d/cluster$((n % 2)).json"
    else
      cat "$d/cluster.json" 2>/dev/null
    fi ;;
esac
)",
                                  d));
    // A plain written file lacks the execute bit, and the lookup refuses a configured tool without
    // it.
    fs::permissions(dir_.path() / "zvh", fs::perms::owner_all);
  }

  std::string path() const { return (dir_.path() / "zvh").string(); }
  void Write(const std::string& name, const std::string& text) const { dir_.Write(name, text); }
  // A file that does not exist reads as "", which is how a test sees that the script never logged
  // a run.
  std::string Read(const std::string& name) const {
    std::ifstream in(dir_.path() / name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  testing::TempDir dir_;
};

// The address matches the first node key in Cluster(), which is how a scrape finds the local node.
// The type given here does not decide what is reported: the standby test uses this same text and
// still gets "Standby" from the cluster status.
const char* kLocalPrimary =
    R"({"type":"Primary","address":"10.0.0.1","db":"running","vip":"10.0.0.100","vip_active":"true"})";

// Two database nodes and a witness, with the type and LSN parameters applied to the local node
// alone. `allowed` is pasted in as raw JSON, so it must be a complete array such as ["a"]. The
// keys "unknown" and "lsnInfo" check that unexpected fields do not spoil decoding.
std::string Cluster(const std::string& local_type, const std::string& lsn = "1/2A",
                    const std::string& allowed = R"(["10.0.0.1","10.0.0.2"])") {
  return fmt::format(R"({{
  "nodes": {{
    "10.0.0.1": {{"type":"{}","db":"running","vip":"10.0.0.100","vip_active":true,
                 "lsn_receive":"","lsn":"{}","lsnInfo":"x"}},
    "10.0.0.2": {{"type":"Standby","db":"running","vip":"","vip_active":false,"lsn":"1/10"}},
    "10.0.0.3": {{"type":"Witness","db":"","vip":"","vip_active":false,"lsn":""}}
  }},
  "allowednodes": {},
  "membershipcoordinator": "10.0.0.1",
  "failoverpriority": ["10.0.0.2","10.0.0.1"],
  "minimumstandbys": 1,
  "missingnodes": [],
  "messages": ["ok"],
  "unknown": {{"ignored": true}}
}})",
                     local_type, lsn, allowed);
}

// `nodes` other than 1 builds the configurations that construction must refuse. Node ids count
// from 1, so the single valid node is "node-1", the id expected on the node series.
config::ClusterConfig ClusterConfig(const std::string& path, const std::string& name = "main_1",
                                    int nodes = 1) {
  config::ClusterConfig c;
  c.resource_id = "cluster-1";
  c.manager = "zvh";
  c.zvh = config::ZVHConfig{path, name};
  for (int i = 0; i < nodes; ++i) {
    config::DBConfig n;
    n.resource_id = fmt::format("node-{}", i + 1);
    n.dsn = "host=/tmp dbname=x";
    c.nodes.push_back(n);
  }
  return c;
}

// Runs the script once for the node status, so it throws unless node.json is already written. The
// tool object must stay alive as long as the collector, which starts the script again on each
// scrape.
std::unique_ptr<platform::prom::Collector> Build(const FakeZvh& tool) {
  return NewCollector(Context::Background(), "cluster-1", "proj-1", ClusterConfig(tool.path()));
}

TEST(ZvhCollectorTest, LocalPrimaryReportsItselfAndTheWitness) {
  FakeZvh tool;
  tool.Write("node.json", kLocalPrimary);
  tool.Write("cluster.json", Cluster("Primary"));
  auto c = Build(tool);
  auto all = testing::CollectSamples(*c);

  std::vector<std::string> order;
  for (const auto& s : all) order.push_back(s.name);
  // Pins the order as well as the set of series; the checks by index below depend on it.
  EXPECT_THAT(order, ElementsAre("sentrel_clustermanager_zvh_cluster_info",
                                 "sentrel_clustermanager_zvh_cluster_minimum_standbys",
                                 "sentrel_clustermanager_zvh_cluster_db_nodes_total",
                                 "sentrel_clustermanager_zvh_node_info",
                                 "sentrel_clustermanager_zvh_node_info",
                                 "sentrel_clustermanager_zvh_lsn_segment_file_number",
                                 "sentrel_clustermanager_zvh_lsn_byte_offset"));

  const auto& info = all[0].labels;
  EXPECT_EQ(info.at("allowed_nodes"), "10.0.0.1,10.0.0.2");
  EXPECT_EQ(info.at("membership_coordinator"), "10.0.0.1");
  EXPECT_EQ(info.at("failover_priority"), "10.0.0.2,10.0.0.1");
  EXPECT_EQ(info.at("missing_nodes"), "");
  EXPECT_EQ(info.at("zvh_cluster_name"), "main_1");
  EXPECT_EQ(info.at("sentrel_resource_id"), "cluster-1");
  EXPECT_EQ(info.at("sentrel_clusterwrapper_name"), "cluster-1");
  EXPECT_EQ(info.at("sentrel_project_id"), "proj-1");
  EXPECT_EQ(all[1].value, 1);
  // The witness is not a database node, so three listed nodes count as two.
  EXPECT_EQ(all[2].value, 2);

  auto nodes = Named(all, "sentrel_clustermanager_zvh_node_info");
  std::map<std::string, std::map<std::string, std::string>> by_name;
  for (const auto& n : nodes) by_name[n.labels.at("name")] = n.labels;
  ASSERT_EQ(by_name.size(), 2u);
  EXPECT_EQ(by_name["10.0.0.1"].at("type"), "Primary");
  EXPECT_EQ(by_name["10.0.0.1"].at("vip"), "10.0.0.100");
  EXPECT_EQ(by_name["10.0.0.1"].at("vip_active"), "true");
  EXPECT_EQ(by_name["10.0.0.1"].at("status"), "running");
  EXPECT_EQ(by_name["10.0.0.1"].at("sentrel_resource_id"), "node-1");
  EXPECT_EQ(by_name["10.0.0.1"].at("sentrel_clusterwrapper_name"), "cluster-1");
  EXPECT_EQ(by_name["10.0.0.3"].at("type"), "Witness");
  EXPECT_EQ(by_name["10.0.0.3"].at("vip_active"), "false");

  // "1/2A" splits into segment 1 and offset 0x2A, which is 42.
  EXPECT_EQ(all[5].value, 1);
  EXPECT_EQ(all[6].value, 42);
  EXPECT_EQ(all[5].labels.at("name"), "10.0.0.1");
  // One node status from construction and one cluster status from the scrape: the address is not
  // asked for again.
  EXPECT_EQ(tool.Read("args"), "node-status-json main_1\ncluster-status-json main_1\n");
}

TEST(ZvhCollectorTest, LocalStandbyReportsOnlyItself) {
  FakeZvh tool;
  tool.Write("node.json", kLocalPrimary);
  // An empty allowed list must become an empty label value rather than a missing label.
  tool.Write("cluster.json", Cluster("Standby", "0/0", "[]"));
  auto all = testing::CollectSamples(*Build(tool));
  auto nodes = Named(all, "sentrel_clustermanager_zvh_node_info");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].labels.at("name"), "10.0.0.1");
  EXPECT_EQ(nodes[0].labels.at("type"), "Standby");
  EXPECT_EQ(Named(all, "sentrel_clustermanager_zvh_cluster_info")[0].labels.at("allowed_nodes"),
            "");
  // The count covers the whole cluster even though a standby reports no node but itself.
  EXPECT_EQ(Named(all, "sentrel_clustermanager_zvh_cluster_db_nodes_total")[0].value, 2);
}

TEST(ZvhCollectorTest, MalformedLSNDropsOnlyTheLSNGauges) {
  testing::LogCapture logs;
  FakeZvh tool;
  tool.Write("node.json", kLocalPrimary);
  // Three segments make ParseLSN throw; the scrape must log that and still send the node and
  // cluster series.
  tool.Write("cluster.json", Cluster("Primary", "1/2/3"));
  auto all = testing::CollectSamples(*Build(tool));
  EXPECT_THAT(Named(all, "sentrel_clustermanager_zvh_lsn_segment_file_number"), IsEmpty());
  EXPECT_THAT(Named(all, "sentrel_clustermanager_zvh_lsn_byte_offset"), IsEmpty());
  EXPECT_EQ(Named(all, "sentrel_clustermanager_zvh_node_info").size(), 2u);
  EXPECT_TRUE(logs.Has("failed to parse LSN", "cluster", "main_1"));
}

TEST(ParseLSNTest, Cases) {
  EXPECT_EQ(ParseLSN("1/2A"), std::make_pair(int64_t{1}, int64_t{42}));
  // Both hex cases are accepted, and the offset 4294967295 would not fit a signed 32-bit integer.
  EXPECT_EQ(ParseLSN("FF/ffffffff"), std::make_pair(int64_t{255}, int64_t{0xffffffff}));
  // The last three messages are given up to the parser's own detail, hence the substring match.
  // "/1" has an empty segment, and "1/ 2" has a leading space that a lenient number parser would
  // skip.
  struct Case {
    std::string lsn;
    std::string error;
  } cases[] = {
      {"12", "invalid LSN: 12: expecting 2 segments"},
      {"1/2/3", "invalid LSN: 1/2/3: expecting 2 segments"},
      {"zz/1", "invalid LSN segment: zz/1: "},
      {"/1", "invalid LSN segment: /1: "},
      {"1/ 2", "invalid LSN byte offset: 1/ 2: "},
  };
  for (const auto& c : cases) {
    try {
      ParseLSN(c.lsn);
      ADD_FAILURE() << c.lsn;
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error)) << c.lsn;
    }
  }
}

// Returns "" when construction succeeds. Exceptions other than Error pass through and fail the
// calling test.
std::string ConstructionError(const config::ClusterConfig& cluster, Options options = {}) {
  try {
    NewCollector(Context::Background(), "cluster-1", "proj-1", cluster, options);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(ZvhCollectorTest, ConstructionRefusals) {
  FakeZvh tool;
  tool.Write("node.json", kLocalPrimary);
  EXPECT_EQ(ConstructionError(ClusterConfig(tool.path(), "main_1", 0)),
            "zvh clusters must have exactly one defined local node, found 0");
  EXPECT_EQ(ConstructionError(ClusterConfig(tool.path(), "main_1", 2)),
            "zvh clusters must have exactly one defined local node, found 2");
  EXPECT_EQ(ConstructionError(ClusterConfig(tool.path(), "")), "cluster name is required");
  EXPECT_EQ(ConstructionError(ClusterConfig(tool.path(), "main;touch x")),
            "invalid cluster name: main;touch x, must not contain special characters");
  EXPECT_EQ(ConstructionError(ClusterConfig(tool.path(), "a b")),
            "invalid cluster name: a b, must not contain special characters");
  // Has to come before the cases below, which do run the script. The node count and name checks
  // above must therefore happen before the tool is started.
  EXPECT_EQ(tool.Read("args"), "");  // the tool never ran

  // The script tests this flag before it looks at node.json, so the valid fixture does not hide
  // the failure.
  tool.Write("node_fail", "");
  EXPECT_EQ(ConstructionError(ClusterConfig(tool.path())),
            "error getting zvh node status: exit status 3");
  fs::remove(fs::path(tool.path()).parent_path() / "node_fail");
  // An empty file still lets cat exit 0, so this reaches the empty-output error and not the
  // exit-status one.
  tool.Write("node.json", "");
  EXPECT_EQ(ConstructionError(ClusterConfig(tool.path())),
            "zvh node status-json command returned empty output");
  // Valid JSON with a number where the address should be text, so decoding is what fails.
  tool.Write("node.json", R"({"address": 7})");
  EXPECT_THAT(ConstructionError(ClusterConfig(tool.path())),
              HasSubstr("error unmarshalling zvh node status: "));

  // An empty root keeps the installation pattern from matching a real tool on the test host.
  testing::TempDir empty_root;
  config::ClusterConfig no_section = ClusterConfig("");
  // Removes the whole section, not just the path. The cluster name goes with it, yet the path
  // error is the one expected, so the tool is resolved before the name is checked.
  no_section.zvh.reset();
  EXPECT_EQ(ConstructionError(no_section, Options{.install_root = empty_root.str()}),
            "failed to determine path to zvh cli: zvh binary not found, specify path in the "
            "config");
  EXPECT_EQ(ConstructionError(ClusterConfig("no-such-zvh-tool")),
            "failed to determine path to zvh cli: exec: \"no-such-zvh-tool\": executable file "
            "not found in $PATH");
}

TEST(ZvhCollectorTest, EmptyOrBadOutputSendsNothing) {
  testing::LogCapture logs;
  FakeZvh tool;
  tool.Write("node.json", kLocalPrimary);
  tool.Write("cluster.json", Cluster("Primary"));
  auto c = Build(tool);
  // Shows that the collector works first, so the empty results below come from the changed
  // fixture.
  EXPECT_FALSE(testing::CollectSamples(*c).empty());

  tool.Write("cluster.json", "");
  EXPECT_THAT(testing::CollectSamples(*c), IsEmpty());
  EXPECT_TRUE(
      logs.Has("zvh cluster-status-json command returned empty output", "cluster", "main_1"));

  // Well-formed JSON that fails on one field's value; the next fixture is not JSON at all. Both
  // must drop the whole scrape with the same message, hence the count of 2.
  tool.Write("cluster.json", R"({"nodes": {"10.0.0.1": {"vip_active": "yes"}}})");
  EXPECT_THAT(testing::CollectSamples(*c), IsEmpty());
  EXPECT_TRUE(logs.Has("failed to unmarshal zvh cluster status", "cluster", "main_1"));
  tool.Write("cluster.json", "{not json");
  EXPECT_THAT(testing::CollectSamples(*c), IsEmpty());
  EXPECT_EQ(logs.Count("failed to unmarshal zvh cluster status"), 2);
}

// Whether the process still runs: killed processes whose parent is gone too
// may linger as zombies until whoever adopted them reaps them, and the kill
// itself lands a moment later.
bool Alive(const std::string& pid_text) {
  // The text ends in the newline from echo, where stoi stops. Empty text, meaning the script never
  // got that far, throws and fails the test.
  pid_t pid = std::stoi(pid_text);
  // Up to 200 polls 10 ms apart, so about two seconds for the kill to take effect.
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The command name in parentheses may itself contain spaces or ")", so the last ")" is the one
    // to trust. In "7 (sh) Z 1" it is at index 5 and the state letter at index 7.
    size_t paren = line.rfind(')');
    if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z') {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(ZvhCollectorTest, HangingToolEndsTheScrapeAtItsLimit) {
  testing::LogCapture logs;
  FakeZvh tool;
  tool.Write("node.json", kLocalPrimary);
  tool.Write("cluster.json", Cluster("Primary"));
  auto c = Build(tool);
  tool.Write("sleep", "");
  auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(testing::CollectSamples(*c), IsEmpty());
  auto took = std::chrono::steady_clock::now() - start;
  // Five seconds is the default cluster status limit; ending sooner would mean the script failed
  // instead of hanging.
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 30s);  // not the tool's own 60 s
  EXPECT_TRUE(logs.Has("timeout getting zvh cluster status", "cluster", "main_1"));
  // The tool and what it started are gone with its process group.
  EXPECT_FALSE(Alive(tool.Read("pid")));
  // Killing just the shell would leave this background sleep running.
  EXPECT_FALSE(Alive(tool.Read("child")));
}

TEST(ZvhPathTest, PatternAndLookup) {
  testing::TempDir root;
  for (const char* v : {"zvh-4.10", "zvh-4.9", "zvh-4.1"}) {
    fs::create_directories(root.path() / "usr/vtl" / v / "bin");
    // Written without the execute bit: the pattern match returns such a file all the same, while
    // the configured lookup at the end refuses it.
    root.Write(fmt::format("usr/vtl/{}/bin/zvh", v), "#!/bin/sh\n");
  }
  // Text order: "zvh-4.9" sorts after "zvh-4.10".
  EXPECT_EQ(ZvhPath("", root.str()), (root.path() / "usr/vtl/zvh-4.9/bin/zvh").string());
  FakeZvh tool;
  EXPECT_EQ(ZvhPath(tool.path()), tool.path());
  // The directory holding sh differs between hosts, so only the file name is compared.
  EXPECT_EQ(fs::path(ZvhPath("sh")).filename(), "sh");
  EXPECT_THROW(ZvhPath((root.path() / "usr/vtl/zvh-4.9/bin/zvh").string()), Error);  // not +x
}

TEST(ZvhCollectorTest, OverlappingScrapesEachReportOneSet) {
  FakeZvh tool;
  tool.Write("node.json", kLocalPrimary);
  tool.Write("cluster.json", Cluster("Primary"));
  // The two answers differ in both the allowed label and the node count: "a" goes with two node
  // series, "b" with one. A scrape mixing the two breaks that pairing.
  tool.Write("cluster0.json", Cluster("Primary", "1/1", R"(["a"])"));
  tool.Write("cluster1.json", Cluster("Standby", "1/1", R"(["b"])"));
  auto c = Build(tool);
  tool.Write("alternate", "");
  std::atomic<int> bad = 0;
  // A slow reader widens the window in which the other scrape could refill.
  auto slow_collect = [&] {
    std::vector<testing::Sample> all;
    c->Collect([&](platform::prom::CollectedMetric m) {
      // Sleeps inside the callback, while the collector is still sending its series.
      std::this_thread::sleep_for(2ms);
      testing::Sample s{m.desc->fq_name(), {}, m.metric.value};
      for (const auto& l : m.metric.labels) s.labels[l.name] = l.value;
      all.push_back(std::move(s));
    });
    return all;
  };
  auto scrape = [&] {
    for (int i = 0; i < 15; ++i) {
      auto all = slow_collect();
      auto info = Named(all, "sentrel_clustermanager_zvh_cluster_info");
      auto nodes = Named(all, "sentrel_clustermanager_zvh_node_info");
      // Two info series would mean another scrape's refill got in, as their labels differ; none
      // would mean it cleared them. Either way info[0] is no basis for the next check.
      if (info.size() != 1) {
        ++bad;
        continue;
      }
      // A primary reports its witness too, a standby itself alone.
      size_t want = info[0].labels.at("allowed_nodes") == "a" ? 2 : 1;
      if (nodes.size() != want) ++bad;
    }
  };
  std::thread a(scrape), b(scrape);
  a.join();
  b.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace sentrel::metrics::onprem::clustermanager::zvh
