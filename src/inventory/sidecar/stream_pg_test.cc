// The sidecar's streams against the test PostgreSQL: the runner on the real
// road (fake platform server, real dispatcher over loopback gRPC), the pod's
// identity from a projected label file, and the choice of schema streaming.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "db/connect.h"
#include "inventory/sidecar/provider.h"
#include "link/dispatcher/dispatcher.h"
#include "link/dispatcher/runner_server.h"
#include "testing/fake_server/fake_server.h"
#include "testing/log_capture.h"
#include "testing/postgres.h"
#include "testing/runner/test_roles.h"
#include "testing/silent_listener.h"
#include "testing/temp_dir.h"
#include "testing/within.h"

namespace sentrel::inventory::sidecar {
namespace {

using namespace std::chrono_literals;
namespace v1 = ::sentrel_stream::v1;
namespace hashpb = ::sentr::api::private_;

constexpr char kSidecarKey[] = "sidecar-road-key";
// The label keys are written out in full, so a key changed only in the code under test makes the
// cases below fail.
constexpr char kWrapper[] = "sentrel.kvo.io/clusterwrapper-name";
constexpr char kArchitecture[] = "sentrel.kvo.io/cluster-architecture";
constexpr char kManaged[] = "managed.cloud.kvo.io/managed-resource";
constexpr char kGroup[] = "mvk.kvo.io/group";
constexpr char kParent[] = "mvk.kvo.io/parentGroupUUID";
constexpr char kWorkload[] = "mvk.kvo.io/workloadType";

using testing::Within;

// Stands in for the statistics collector and returns from Run at once, so the tests see which
// target it was made for without any statistics being gathered.
class SidecarNoopStats : public stats::StatsCollectorRunner {
 public:
  void Run(const Context&) override {}
};

// A table-hash client that either reports no known tables or fails like an unreachable server.
// StartFailuresEndStream looks for the "server unavailable" part of this text in what Stream
// throws.
class SidecarHashes : public schema::tables::TableHashClient {
 public:
  explicit SidecarHashes(bool fail) : fail_(fail) {}
  hashpb::ListTableHashesResponse ListTableHashes(
      const Context&, const hashpb::ListTableHashesRequest&) const override {
    if (fail_) throw Error("rpc error: code = 14 desc = server unavailable");
    return {};
  }

 private:
  bool fail_;
};

// Sets up a configuration with the runner enabled, a label file in a temporary directory and the
// test database as the local one. Tests change `cfg_` first and then call StreamWith, because each
// provider is built from a copy of it.
class SidecarStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come first, since the configuration below uses `dsn_`. It can skip the test, which is
    // why the derived SetUp asks IsSkipped after calling this one.
    SENTREL_REQUIRE_TEST_PG(dsn_);
    cfg_.agent.project_id = "p1";
    auto& sc = cfg_.provider.sidecar;
    sc.runner.enabled = true;
    // Resource and runner share one id, so the runner is addressed as "res-1:res-1" in AskSidecar.
    sc.runner.resource_id = "res-1";
    sc.runner.runner_id = "res-1";
    sc.runner.local_dsn = dsn_;
    // An hour is far longer than a test runs, so no periodic heartbeat mixes with the messages a
    // test waits for.
    sc.runner.heartbeat_interval = 1h;
    sc.runner.dispatcher_server = "127.0.0.1:1";  // never answers unless a test says so
    sc.container.resource_id = "res-1";
    sc.container.pod_metadata_projected_volume_path = podmeta_.path().string();
    // An empty label file is still a readable one; a missing file is a start-up failure, which
    // StartFailuresEndStream checks.
    WriteLabels({});
  }
  void TearDown() override {
    // The context is cancelled before Shutdown, so tasks that end with it are already stopping
    // when the provider is shut down.
    root_.Cancel();
    if (provider_) provider_->Shutdown();
  }

  // Writes one key="value" line per label, the form of a projected label file, and replaces what
  // an earlier call wrote. Values are not escaped, so a test value must not hold a quote or a
  // backslash.
  void WriteLabels(const std::map<std::string, std::string>& labels) {
    std::ofstream out(podmeta_.path() / "labels");
    for (const auto& [k, v] : labels) out << k << "=\"" << v << "\"\n";
  }

  // Streams with `labels`; the target the statistics collector was made for.
  std::optional<StatsTarget> StreamWith(
      const std::map<std::string, std::string>& labels,
      std::shared_ptr<const schema::tables::TableHashClient> hashes = nullptr) {
    // Stream reads the pod's labels while it starts, so the file has to be in place before that.
    WriteLabels(labels);
    std::optional<StatsTarget> seen;
    ProviderDeps deps;
    deps.runner_auth.access_key = kSidecarKey;
    deps.schemas_client = std::move(hashes);
    // The factory keeps a reference to the local `seen`, which is good only until StreamWith
    // returns; it therefore has to be called within Stream, not later by the provider that lives
    // on in `provider_`.
    deps.stats_factory =
        [&seen](const config::StatsCollectorConfiguration&, db::Pgx&, link::runner::Runner&,
                const StatsTarget& t) -> std::unique_ptr<stats::StatsCollectorRunner> {
      seen = t;
      return std::make_unique<SidecarNoopStats>();
    };
    // A test may call StreamWith several times; the earlier provider is stopped before the new one
    // takes its place.
    if (provider_) provider_->Shutdown();
    provider_ = std::make_unique<Provider>("p1", cfg_, std::move(deps));
    provider_->Stream(root_, cfg_);
    return seen;
  }

  std::string dsn_;
  testing::TempDir podmeta_{"sidecar-podmeta"};
  config::AgentConfiguration cfg_;
  CancelableContext root_ = WithCancel(Context::Background());
  // Declared last so that it is destroyed first, while the context and the label directory it was
  // given still exist.
  std::unique_ptr<Provider> provider_;
};

// Covers the two quiet paths: nothing arrives on the channel during 200 ms of waiting, and a
// disabled runner leaves only a log line and no pool.
TEST_F(SidecarStreamTest, StartGivesAChannelThatStaysEmptyAndADisabledRunnerStartsNothing) {
  Provider p("p1", cfg_);
  auto channel = p.Start(root_);
  ASSERT_TRUE(channel);
  auto ctx = Within(200ms);
  EXPECT_FALSE(channel->Receive(ctx).has_value());

  testing::LogCapture logs;
  // The provider already holds a copy in which the runner is enabled, so the expectations below
  // hold only if Stream goes by the configuration passed to it.
  cfg_.provider.sidecar.runner.enabled = false;
  p.Stream(root_, cfg_);
  EXPECT_EQ(logs.Count("sidecar stream runner is not enabled"), 1);
  EXPECT_EQ(p.PoolDatabase(), "");
}

// Runs one full Stream per label set and reads the outcome from the target handed to the
// statistics factory.
TEST_F(SidecarStreamTest, ClusterTypeAndIdentifiersFromThePodLabels) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> labels;
    sentr::model::ClusterType type;
    // Optional on purpose: a group label with an empty value gives "", which differs from having
    // no group label at all.
    std::optional<std::string> group;
    std::string cluster_id;
  };
  // The managed types need both the managed label, whose value may be empty, and the wrapper
  // label; the managed label alone still gives SELF_HOSTED_TQS. The architecture value is
  // case-sensitive: "oxu" selects WYL_OXU while "OXU" falls to WYL_MVK. The cluster id is the
  // wrapper name if that label is present, even when empty, then the parent group, and last the
  // resource id "res-1".
  const std::vector<Case> cases = {
      {"managed, no group", {{kManaged, ""}, {kWrapper, "cw"}}, sentr::model::WYL_PSR, {}, "cw"},
      {"managed, group, oxu",
       {{kManaged, "x"}, {kWrapper, "cw"}, {kGroup, "g1"}, {kArchitecture, "oxu"}},
       sentr::model::WYL_OXU,
       "g1",
       "cw"},
      {"managed, group, other architecture",
       {{kManaged, "x"}, {kWrapper, "cw"}, {kGroup, "g1"}, {kArchitecture, "OXU"}},
       sentr::model::WYL_MVK,
       "g1",
       "cw"},
      {"not managed, no group", {{kManaged, "x"}}, sentr::model::SELF_HOSTED_TQS, {}, "res-1"},
      {"empty group, parent group",
       {{kGroup, ""}, {kParent, "uuid-7"}},
       sentr::model::SELF_HOSTED_K8S_MVK,
       "",
       "uuid-7"},
      {"wrapper wins over parent group",
       {{kWrapper, ""}, {kParent, "uuid-7"}},
       sentr::model::SELF_HOSTED_TQS,
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<StatsTarget> t = StreamWith(c.labels);
    // Must stop the test on failure, since the lines below dereference the target.
    ASSERT_TRUE(t);
    EXPECT_EQ(t->project_id, "p1");
    EXPECT_EQ(t->cluster_type, c.type);
    EXPECT_EQ(t->group_id, c.group);
    EXPECT_EQ(t->cluster_id, c.cluster_id);
  }
}

// Schema streaming needs the "sidecar-schema" provider, a selector that is not empty and matches
// the pod, and a workload type other than the witness. Each refused case breaks one of these
// conditions.
TEST_F(SidecarStreamTest, SchemaStreamingFollowsTheSelectorAndTheWitnessLabel) {
  cfg_.agent.schema_providers = {"sidecar-schema"};
  auto hashes = std::make_shared<SidecarHashes>(false);
  struct Case {
    std::string name;
    std::string selector;
    std::map<std::string, std::string> labels;
    bool streams;
  };
  // The witness case uses a selector that does match, so only its workload label can be what stops
  // the streaming.
  const std::vector<Case> cases = {
      {"empty selector", "", {{"app", "db"}}, false},
      {"selector does not match", "app=other", {{"app", "db"}}, false},
      {"witness node", "app=db", {{"app", "db"}, {kWorkload, "mvk-node-witness"}}, false},
      {"selected", "app=db", {{"app", "db"}, {kWrapper, "cw"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.provider.sidecar.container.schema_collection_selector = c.selector;
    StreamWith(c.labels, hashes);
    EXPECT_EQ(provider_->SchemaStreaming(), c.streams);
  }

  testing::LogCapture logs;
  // The selector is still "app=db" from the last case, so this pod is selected too. It has no
  // wrapper label, which makes the cluster id fall back to the resource id with a log line.
  StreamWith({{"app", "db"}}, hashes);
  EXPECT_TRUE(provider_->SchemaStreaming());
  EXPECT_TRUE(
      logs.Has("no clusterwrapper name found in pod labels, defaulting cluster_id to "
               "resource_id",
               "resource_id", "res-1"));

  // The same pod and selector as before, so the missing provider name alone turns streaming off.
  cfg_.agent.schema_providers = {};
  StreamWith({{"app", "db"}}, hashes);
  EXPECT_FALSE(provider_->SchemaStreaming());
}

// Takes Stream through three start-up failures in turn: a hash client that throws, a selector that
// does not parse and a label file that is gone.
TEST_F(SidecarStreamTest, StartFailuresEndStream) {
  cfg_.agent.schema_providers = {"sidecar-schema"};
  cfg_.provider.sidecar.container.schema_collection_selector = "app=db";
  std::optional<StatsTarget> stats;
  try {
    stats = StreamWith({{"app", "db"}}, std::make_shared<SidecarHashes>(true));
    ADD_FAILURE() << "Stream succeeded";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("error initializing table schema streamer: "));
    EXPECT_THAT(e.what(), ::testing::HasSubstr("server unavailable"));
  }
  EXPECT_FALSE(stats);

  // The parenthesis is left open, so the selector cannot be parsed. No hash client is passed, so
  // the parse error has to show without one.
  cfg_.provider.sidecar.container.schema_collection_selector = "app in (";
  try {
    StreamWith({{"app", "db"}});
    ADD_FAILURE() << "Stream succeeded";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("failed to parse schema collection selector: "));
  }

  // The provider is built by hand from here on, because StreamWith would write the label file
  // again.
  std::filesystem::remove(podmeta_.path() / "labels");
  ProviderDeps deps;
  provider_ = std::make_unique<Provider>("p1", cfg_, std::move(deps));
  EXPECT_THROW(provider_->Stream(root_, cfg_), std::exception);
}

TEST_F(SidecarStreamTest, ADatabaseThatNeverAnswersEndsStreamAtItsDeadline) {
  testing::SilentListener silent;  // accepts, never answers the startup packet
  // With TLS off the client's first message is the startup packet, the one this listener leaves
  // unanswered.
  cfg_.provider.sidecar.runner.local_dsn =
      fmt::format("postgres://u@127.0.0.1:{}/db?sslmode=disable", silent.port());
  ProviderDeps deps;
  deps.connect_deadline = 300ms;
  provider_ = std::make_unique<Provider>("p1", cfg_, std::move(deps));
  // Should Stream wait for good, this ends it, too late.
  CancelableContext bounded = WithTimeout(root_, 20s);
  // Three times bound this check: Stream should give up after about 300 ms, the test accepts
  // anything under 10 s, and the context would end it at 20 s. A Stream that ignored its own
  // deadline would thus fail the elapsed-time check.
  TimePoint started = SteadyClock::now();
  EXPECT_THAT([&] { provider_->Stream(bounded, cfg_); },
              ::testing::ThrowsMessage<Error>(
                  ::testing::StartsWith("unable to ping Postgres database with DSN: ")));
  EXPECT_LT(SteadyClock::now() - started, 10s);
}

// The runner answers on the real road; `application_db_name` moves its pool.
class SidecarRoadTest : public SidecarStreamTest {
 protected:
  void SetUp() override {
    SidecarStreamTest::SetUp();
    // A skip ends only the SetUp in which it happens, so without this check the rest would run
    // with no database.
    if (IsSkipped()) return;
    testing::EnsureRunnerTestRoles(dsn_);
    config::DispatcherConfiguration cfg;
    cfg.enabled = true;
    cfg.location_id = "loc-sidecar";
    cfg.heartbeat_interval = 1h;
    link::dispatcher::RunnerAuthentication auth;
    // The same key StreamWith gives the runner; the two must agree for the runner to be let in.
    auth.access_key = kSidecarKey;
    dispatcher_ = std::make_unique<link::dispatcher::Dispatcher>(
        link::dispatcher::GrpcDispatchConnector(
            grpc::CreateChannel(server_.address(), grpc::InsecureChannelCredentials())),
        cfg,
        std::vector<link::dispatcher::DispatcherOption>{
            link::dispatcher::WithRunnerAuthentication(auth)});
    // Port 0 lets the system choose a free port, which is read back below for the runner's
    // address.
    runner_server_ =
        std::make_unique<link::dispatcher::RunnerServer>(*dispatcher_, 0, std::nullopt);
    dispatcher_->Start(root_);
    stream_ = server_.AcceptDispatch(Within(30s));
    ASSERT_TRUE(stream_);
    stream_->Receive(Within(30s));  // the heartbeat on connect
    // Replaces the dead address from the base SetUp. It must happen before StreamWith, which
    // copies the configuration.
    cfg_.provider.sidecar.runner.dispatcher_server =
        "127.0.0.1:" + std::to_string(runner_server_->port());
  }
  // Stops from the outside in: the provider with its runner, then the server it connects to, then
  // the dispatcher that server was built on. The pointers are checked because a skipped SetUp
  // leaves them null.
  void TearDown() override {
    root_.Cancel();
    if (provider_) provider_->Shutdown();
    if (runner_server_) runner_server_->Shutdown();
    dispatcher_.reset();
  }

  // Sends SQL to the runner until it answers; the first row's first value.
  std::string AskSidecar(const std::string& sql, const std::string& database) {
    auto ctx = Within(20s);
    // Each attempt sends the query under new ids, so a late reply to an earlier attempt is not
    // taken for the current one. Failures come back as text in angle brackets, which shows up in
    // the caller's comparison.
    for (int attempt = 0; !ctx.Done(); ++attempt) {
      v1::ServerMessage m;
      auto* r = m.mutable_runner_message();
      r->set_message_id(fmt::format("m-{}-{}", database, attempt));
      r->set_correlation_id(fmt::format("c-{}-{}", database, attempt));
      r->set_target_resource("res-1");
      r->mutable_selector()->mutable_by_id()->set_id("res-1:res-1");
      r->mutable_sql()->set_sql(sql);
      r->mutable_sql()->set_database_name(database);
      if (!stream_->Send(m)) return "<stream ended>";
      // Reads on past unrelated messages until an acknowledgement or a result belongs to this
      // attempt.
      for (;;) {
        auto in = stream_->Receive(ctx);
        if (!in) return "<timeout>";
        if (in->has_location_message() && in->location_message().has_ack() &&
            in->location_message().ack().message_id() == r->message_id() &&
            in->location_message().ack().status() == v1::STATUS_ERROR) {
          break;  // the runner has not connected yet
        }
        // An error acknowledged by the runner itself is final: the query arrived and was refused,
        // so trying again is no use.
        if (in->has_runner_message() && in->runner_message().has_ack() &&
            in->runner_message().ack().message_id() == r->message_id() &&
            in->runner_message().ack().status() == v1::STATUS_ERROR) {
          return "<error: " + in->runner_message().ack().details() + ">";
        }
        if (in->has_runner_message() && in->runner_message().has_sql() &&
            in->runner_message().correlation_id() == r->correlation_id()) {
          const auto& rows = in->runner_message().sql().rows();
          if (rows.empty() || rows[0].row().empty()) return "<no rows>";
          return rows[0].row(0);
        }
      }
      // Reached only through the break above; gives the runner a moment to connect before the next
      // attempt.
      ctx.SleepFor(100ms);
    }
    return "<timeout>";
  }

  testing::FakeServer server_;
  std::unique_ptr<link::dispatcher::Dispatcher> dispatcher_;
  std::unique_ptr<link::dispatcher::RunnerServer> runner_server_;
  std::shared_ptr<testing::FakeDispatchStream> stream_;
};

TEST_F(SidecarRoadTest, RunnerAnswersAndApplicationDatabaseMovesThePool) {
  const std::string test_db = db::ParseConfig(dsn_).database;
  testing::LogCapture logs;
  StreamWith({});
  EXPECT_EQ(logs.Count("starting sidecar runner"), 1);
  EXPECT_EQ(provider_->PoolDatabase(), test_db);
  // Values come back JSON-encoded, so a database called app is expected as "app" with its quotes.
  EXPECT_EQ(AskSidecar("SELECT current_database()", test_db), "\"" + test_db + "\"");

  cfg_.provider.sidecar.runner.application_db_name = test_db;  // the same: the first pool stays
  StreamWith({});
  EXPECT_EQ(provider_->PoolDatabase(), test_db);

  // The process id keeps test runs on the same server from using each other's database.
  const std::string app = fmt::format("sentrel_sidecar_app_{}", getpid());
  {
    auto pool = db::Connect(Within(30s), dsn_, "");
    // Clears what a broken-off run with the same process id may have left, since CREATE DATABASE
    // fails on an existing name.
    pool->Exec(Within(30s), fmt::format("DROP DATABASE IF EXISTS {}", app));
    pool->Exec(Within(30s), fmt::format("CREATE DATABASE {}", app));
    pool->Close();
  }
  cfg_.provider.sidecar.runner.application_db_name = app;
  // The DSN still names the test database, so a pool in the new one can only come from
  // `application_db_name`.
  StreamWith({});
  EXPECT_EQ(provider_->PoolDatabase(), app);
  EXPECT_EQ(AskSidecar("SELECT current_database()", app), "\"" + app + "\"");

  // The provider's pool has connections to the database about to be dropped, so it is ended first.
  // FORCE then closes sessions that linger, and the reset pointer makes TearDown pass over the
  // provider.
  root_.Cancel();
  provider_->Shutdown();
  provider_.reset();
  auto pool = db::Connect(Within(30s), dsn_, "");
  pool->Exec(Within(30s), fmt::format("DROP DATABASE IF EXISTS {} WITH (FORCE)", app));
  pool->Close();
}

}  // namespace
}  // namespace sentrel::inventory::sidecar
