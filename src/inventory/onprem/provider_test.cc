// The on-premises provider's poll task over scripted sources, and its
// metrics start.
#include "inventory/onprem/provider.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "platform/prom/registry.h"
#include "testing/log_capture.h"

namespace sentrel::inventory::onprem {

namespace pb = ::sentrel_ingest::v1;
namespace {

using namespace std::chrono_literals;

class ScriptedSource : public OnPremDataSource {
 public:
  enum class Mode { kOk, kFail, kNotLeader, kHang };
  ScriptedSource(std::string id, Mode mode) : id_(std::move(id)), mode_(mode) {}
  void Close() override { closed++; }
  pb::Metadata Data(const Context& ctx) override {
    polls++;
    switch (mode_) {
      case Mode::kFail:
        throw Error("database is down");
      case Mode::kNotLeader:
        throw Wrap("poll", std::make_exception_ptr(NotClusterLeaderError()));
      case Mode::kHang:
        ctx.Wait();
        throw Error(ctx.ErrText());
      case Mode::kOk:
        break;
    }
    pb::Metadata m;
    m.mutable_on_prem_cluster_metadata()->set_cluster_id(id_);
    return m;
  }
  std::string EstateID() const override { return id_; }
  void Init(const Context&) override { inits++; }
  std::string Type() const override { return kClusterType; }

  std::atomic<int> polls = 0, closed = 0, inits = 0;

 private:
  std::string id_;
  Mode mode_;
};

class ScriptedConfig : public OnPremConfig {
 public:
  ScriptedConfig(std::vector<std::shared_ptr<OnPremDataSource>> sources, Duration interval)
      : sources_(std::move(sources)), interval_(interval) {}
  std::vector<std::shared_ptr<OnPremDataSource>> DataSources() override { return sources_; }
  Duration PollInterval() const override { return interval_; }

 private:
  std::vector<std::shared_ptr<OnPremDataSource>> sources_;
  Duration interval_;
};

std::string ReceiveID(workpool::ItemChannel& channel, const Context& ctx) {
  auto item = channel.Receive(ctx);
  if (!item) return "<none>";
  const auto& scoped = std::any_cast<const ProjectScopedIngestion&>(*item);
  EXPECT_EQ(scoped.project_id, "p1");
  EXPECT_EQ(scoped.ingestion->version(), "v0.1.0");
  EXPECT_EQ(scoped.callbacks, nullptr);
  return scoped.ingestion->id();
}

TEST(OnPremProviderTest, PollsAtStartAndFailingOrHungSourcesHoldBackNoOne) {
  testing::LogCapture logs;
  using M = ScriptedSource::Mode;
  auto failing = std::make_shared<ScriptedSource>("a-fails", M::kFail);
  auto hung = std::make_shared<ScriptedSource>("b-hangs", M::kHang);
  auto follower = std::make_shared<ScriptedSource>("c-follower", M::kNotLeader);
  auto good = std::make_shared<ScriptedSource>("d-good", M::kOk);
  // The interval bounds each source's deadline.
  auto cfg = std::make_shared<ScriptedConfig>(
      std::vector<std::shared_ptr<OnPremDataSource>>{failing, hung, follower, good}, 300ms);
  Provider provider("p1", config::AgentConfiguration{}, {WithOnPremConfig(cfg)});
  CancelableContext root = WithCancel(Context::Background());
  auto channel = provider.Start(root);
  EXPECT_EQ(good->inits, 1);
  auto within = WithTimeout(root, 10s);
  EXPECT_EQ(ReceiveID(*channel, within), "d-good");  // the first poll, at once
  EXPECT_EQ(ReceiveID(*channel, within), "d-good");  // and again at the next
  EXPECT_GE(failing->polls, 2);
  bool follower_at_debug = false, hung_logged = false;
  for (const auto& e : logs.Entries()) {
    if (e.value("msg", "") == "not cluster leader, skipping cluster ingestion") {
      follower_at_debug = e.value("level", "") == "debug" && e.value("estate", "") == "c-follower";
    }
    if (e.value("msg", "") == "failed to get data from data source" &&
        e.value("estate", "") == "b-hangs") {
      hung_logged = e.value("level", "") == "error";
    }
    EXPECT_FALSE(e.value("msg", "") == "failed to get data from data source" &&
                 e.value("estate", "") == "c-follower");
  }
  EXPECT_TRUE(follower_at_debug);
  EXPECT_TRUE(hung_logged);
  root.Cancel();
  provider.Shutdown();
  for (auto* s : {failing.get(), hung.get(), follower.get(), good.get()}) EXPECT_EQ(s->closed, 1);
}

TEST(OnPremProviderTest, APollAsksManySourcesAtOnceAndSendsInTheirOrder) {
  // Sources that hang until their deadline, counted while they are asked.
  class CountedSource : public ScriptedSource {
   public:
    CountedSource(std::string id, Mode mode, std::atomic<int>& in, std::atomic<int>& peak)
        : ScriptedSource(std::move(id), mode), in_(in), peak_(peak) {}
    pb::Metadata Data(const Context& ctx) override {
      int now = ++in_;
      for (int seen = peak_; now > seen && !peak_.compare_exchange_weak(seen, now);) {
      }
      struct Leave {
        std::atomic<int>& in;
        ~Leave() { --in; }
      } leave{in_};
      return ScriptedSource::Data(ctx);
    }

   private:
    std::atomic<int>& in_;
    std::atomic<int>& peak_;
  };
  using M = ScriptedSource::Mode;
  std::atomic<int> in = 0, peak = 0;
  std::vector<std::shared_ptr<OnPremDataSource>> sources;
  std::vector<std::string> good;
  for (int i = 0; i < 3 * static_cast<int>(kPollConcurrency); ++i) {
    bool hangs = i % 3 != 0;
    std::string id = fmt::format("{}-{:02}", hangs ? "hangs" : "good", i);
    if (!hangs) good.push_back(id);
    sources.push_back(std::make_shared<CountedSource>(id, hangs ? M::kHang : M::kOk, in, peak));
  }
  auto cfg = std::make_shared<ScriptedConfig>(sources, 300ms);
  Provider provider("p1", config::AgentConfiguration{}, {WithOnPremConfig(cfg)});
  CancelableContext root = WithCancel(Context::Background());
  auto channel = provider.Start(root);
  auto within = WithTimeout(root, 20s);
  std::vector<std::string> received;
  for (size_t i = 0; i < good.size(); ++i) received.push_back(ReceiveID(*channel, within));
  EXPECT_EQ(received, good);
  // The hung sources fill every thread of the poll, and never more.
  EXPECT_EQ(peak, static_cast<int>(kPollConcurrency));
  root.Cancel();
  provider.Shutdown();
  EXPECT_EQ(in, 0);
}

TEST(OnPremProviderTest, ACancelledTokenClosesEverySourceWithoutPolling) {
  auto a = std::make_shared<ScriptedSource>("a", ScriptedSource::Mode::kOk);
  auto b = std::make_shared<ScriptedSource>("b", ScriptedSource::Mode::kOk);
  auto cfg =
      std::make_shared<ScriptedConfig>(std::vector<std::shared_ptr<OnPremDataSource>>{a, b}, 1h);
  Provider provider("p1", config::AgentConfiguration{}, {WithOnPremConfig(cfg)});
  CancelableContext root = WithCancel(Context::Background());
  root.Cancel();
  provider.Start(root);
  provider.Shutdown();
  EXPECT_EQ(a->polls + b->polls, 0);
  EXPECT_EQ(a->closed, 1);
  EXPECT_EQ(b->closed, 1);
}

TEST(OnPremProviderTest, StartFailsOnTheFirstInitErrorAndABadInterval) {
  class FailingInit : public ScriptedSource {
   public:
    FailingInit() : ScriptedSource("x", Mode::kOk) {}
    void Init(const Context&) override {
      throw Error("cluster source config resource ID is empty");
    }
  };
  auto after = std::make_shared<ScriptedSource>("y", ScriptedSource::Mode::kOk);
  auto cfg = std::make_shared<ScriptedConfig>(
      std::vector<std::shared_ptr<OnPremDataSource>>{std::make_shared<FailingInit>(), after}, 1h);
  Provider provider("p1", config::AgentConfiguration{}, {WithOnPremConfig(cfg)});
  EXPECT_THAT([&] { provider.Start(Context::Background()); },
              ::testing::ThrowsMessage<Error>("cluster source config resource ID is empty"));
  EXPECT_EQ(after->inits, 0);

  auto zero = std::make_shared<ScriptedConfig>(std::vector<std::shared_ptr<OnPremDataSource>>{},
                                               Duration::zero());
  Provider zero_provider("p1", config::AgentConfiguration{}, {WithOnPremConfig(zero)});
  EXPECT_THROW(zero_provider.Start(Context::Background()), Error);
}

TEST(OnPremProviderTest, StreamingDisabledStartsNothing) {
  testing::LogCapture logs;
  config::AgentConfiguration cfg;
  config::DBConfig db;
  db.resource_id = "db1";
  db.dsn = "postgres://u@127.0.0.1:1/db";
  db.table_streaming.enabled = true;
  cfg.provider.onprem.databases = {db};
  Provider provider("p1", cfg);
  provider.Stream(Context::Background(), cfg);
  EXPECT_TRUE(provider.StreamingDatabases().empty());
  EXPECT_EQ(logs.Count("streaming disabled for on-prem provider"), 1);
  EXPECT_EQ(logs.Count("starting onprem runner"), 0);
}

TEST(OnPremProviderTest, StreamRefusesConfigurationErrors) {
  struct Case {
    std::string dsn, resource_id, error;
  };
  for (const Case& c : std::vector<Case>{
           {"host=h bogus=1", "db1", "invalid dsn: "},
           {"postgres://u@127.0.0.1:1/db", "", "runner config: runner_id is required"},
           {"", "db1", "DSN is empty"}}) {
    SCOPED_TRACE(c.error);
    config::AgentConfiguration cfg;
    cfg.provider.onprem.runner.enabled = true;
    config::DBConfig db;
    db.resource_id = c.resource_id;
    db.dsn = c.dsn;
    cfg.provider.onprem.databases = {db};
    Provider provider("p1", cfg);
    EXPECT_THAT([&] { provider.Stream(Context::Background(), cfg); },
                ::testing::ThrowsMessage<Error>(::testing::StartsWith(c.error)));
  }
}

TEST(OnPremProviderTest, StartMetricsRunsUntilTheTokenEnds) {
  testing::LogCapture logs;
  config::AgentConfiguration cfg;
  cfg.general.metrics.push.enabled = true;
  cfg.general.metrics.push.push_endpoint = "127.0.0.1:1";  // nothing needs to answer
  cfg.general.metrics.push.plaintext = true;
  cfg.provider.onprem.host.metrics.disabled = true;
  cfg.provider.onprem.host.resource_id = "h1";
  config::DBConfig db;
  db.resource_id = "db1";
  db.dsn = "postgres://u@127.0.0.1:1/db?sslmode=disable";  // never answers
  cfg.provider.onprem.databases = {db};
  auto registry = std::make_shared<platform::prom::Registry>();
  Provider provider("p1", cfg, {WithPushRegistry(registry)});
  CancelableContext root = WithCancel(Context::Background());
  provider.StartMetrics(root);
  EXPECT_EQ(logs.Count("starting on-prem metrics provider"), 1);
  // The host-information gauge is in the push registry.
  bool host_info = false;
  for (const auto& f : registry->Gather().families) {
    host_info = host_info || f.name == "sentrel_onprem_host_resource_info";
  }
  EXPECT_TRUE(host_info);
  root.Cancel();
  EXPECT_TRUE(logs.WaitFor("shut down on-prem metrics provider", 1));
  provider.Shutdown();
}

}  // namespace
}  // namespace sentrel::inventory::onprem
