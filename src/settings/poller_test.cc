// The poll loop's export decisions, on a manual clock with a scripted
// fetcher.
#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "settings/export.h"
#include "settings/provider.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"

namespace sentrel::settings {
namespace {

using namespace std::chrono_literals;

// Returns the payload the test set, or throws when told to.
class ScriptedFetcher : public Fetcher {
 public:
  struct Script {
    std::mutex mu;
    Payload payload;
    bool fail = false;
  };
  explicit ScriptedFetcher(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  Payload Settings(const Context&) override {
    std::lock_guard lock(script_->mu);
    if (script_->fail) throw Error("server gone");
    return script_->payload;
  }

 private:
  std::shared_ptr<Script> script_;
};

Payload OneSetting(const std::string& value) {
  Payload p;
  auto* g = p.add_gucs();
  g->set_name("work_mem");
  g->set_current_value(value);
  return p;
}

class PollerTest : public ::testing::Test {
 protected:
  void Start(PollIntervals intervals, Payload first) {
    script_->payload = std::move(first);
    poller_ = std::make_unique<SettingsPoller>(
        SettingsPoller::Kind::kWorker, Identity{"p1", "c1", "", "n1", "SELF_HOSTED_ON_PREM"},
        intervals, std::make_unique<ScriptedFetcher>(script_), clock_);
    poller_->Start(ctx_, out_);
  }
  // Moves to the next tick once the poller sleeps.
  void Tick() {
    clock_.WaitForSleepers(1);
    clock_.Advance(1min);
  }
  ProjectScopedSettings Receive() {
    auto item = out_->Receive(WithTimeout(ctx_, 20s));
    EXPECT_TRUE(item.has_value());
    return item ? std::any_cast<ProjectScopedSettings>(*item) : ProjectScopedSettings{};
  }
  // Waits for the n-th entry with `msg` since the start.
  void Expect(const std::string& msg, int n) { ASSERT_TRUE(logs_.WaitFor(msg, n)) << msg; }

  testing::LogCapture logs_;
  testing::FakeClock clock_;
  CancelableContext ctx_ = WithCancel(Context::Background());
  std::shared_ptr<workpool::ItemChannel> out_ = std::make_shared<workpool::ItemChannel>(0);
  std::shared_ptr<ScriptedFetcher::Script> script_ = std::make_shared<ScriptedFetcher::Script>();
  std::unique_ptr<SettingsPoller> poller_;

  void TearDown() override {
    ctx_.Cancel();
    poller_.reset();
  }
};

constexpr const char* kChanged = "detected changed settings; exporting";
constexpr const char* kSkipped = "no changes in settings; skipping export";
constexpr const char* kForced = "forcing export at interval with unchanged hash";

TEST_F(PollerTest, ExportsChangesAndForcesOnlyAfterMoreThanTheForceInterval) {
  Start({1min, 3min}, OneSetting("4MB"));
  Tick();
  ProjectScopedSettings item = Receive();
  EXPECT_EQ(item.project_id, "p1");
  EXPECT_EQ(item.settings.gucs(0).current_value(), "4MB");
  EXPECT_EQ(poller_->CachedHash(), ComputeSettingsHash(&item.settings));
  for (int i = 1; i <= 3; ++i) {  // 1, 2 and 3 minutes after the export
    Tick();
    Expect(kSkipped, i);
  }
  Tick();  // 4 minutes: more than 3
  Receive();
  Expect(kForced, 1);
  {
    std::lock_guard lock(script_->mu);
    script_->payload = OneSetting("8MB");
  }
  Tick();
  EXPECT_EQ(Receive().settings.gucs(0).current_value(), "8MB");
  EXPECT_EQ(logs_.Count(kChanged), 2);
}

TEST_F(PollerTest, ZeroForceIntervalNeverForcesAndAnEmptyPayloadIsNotSent) {
  Start({1min, Duration::zero()}, Payload());
  for (int i = 1; i <= 3; ++i) {
    Tick();
    Expect(kSkipped, i);
  }
  EXPECT_FALSE(out_->TryReceive());
  EXPECT_EQ(logs_.Values(kSkipped, "settings_hash"), (std::vector<std::string>{"", "", ""}));
}

TEST_F(PollerTest, AnEmptyPayloadIsSentAtTheFirstPollWhenForcing) {
  Start({1min, 1h}, Payload());
  Tick();
  EXPECT_EQ(Receive().settings.gucs_size(), 0);
  Expect(kForced, 1);
}

TEST_F(PollerTest, AnExportErrorClearsTheHashAndAFetchErrorWaitsForTheNextTick) {
  Start({1min, 1h}, OneSetting("4MB"));
  Tick();
  ProjectScopedSettings item = Receive();
  item.callbacks.Failure(ctx_, &item.settings, std::make_exception_ptr(Error("refused")));
  EXPECT_EQ(poller_->CachedHash(), "");
  Expect("processing error handler for settings provider, resetting cache", 1);
  {
    std::lock_guard lock(script_->mu);
    script_->fail = true;
  }
  Tick();
  Expect("failed fetching settings", 1);
  {
    std::lock_guard lock(script_->mu);
    script_->fail = false;
  }
  Tick();  // unchanged, but sent again
  Receive();
  EXPECT_EQ(logs_.Count(kChanged), 2);
}

TEST(SettingsPoller, RefusesANonPositiveInterval) {
  for (Duration interval : {Duration::zero(), Duration(-1s)}) {
    try {
      SettingsPoller(SettingsPoller::Kind::kSidecar, Identity{"p", "c", "", "pod-0", "X"},
                     {interval, 1h}, nullptr);
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(
          std::string(e.what()).rfind("settings poll interval of node pod-0 must be positive", 0),
          0u)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace sentrel::settings
