/*
 * Runs real pools with small function exporters and checks routing, back-pressure, the freeze at
 * start and the end of a run. The exporters record what they handled through the fixture, and the
 * tests wait on that record instead of sleeping. Log output goes to memory, so dropped items can
 * be checked by their messages. Since exporters run on the pool's thread, shared results are read
 * only after the expected items are recorded or the pool has been joined.
 */
#include "workpool/provider_workpool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "log/log.h"

namespace sentrel::workpool {
namespace {

using namespace std::chrono_literals;

// An item that carries its own callbacks. The handler can be a member although Schema is still
// incomplete at that point, because its functions take the subject by reference or pointer only.
struct Schema {
  std::string name;
  CallbackHandler<Schema> callbacks;
};

class WorkpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<log::MemorySink>();
    // The default logger is shared by the whole process, which is why TearDown puts one on
    // standard error back.
    log::SetDefault(log::Logger(sink_, log::Format::kJson, log::Level::kInfo));
  }
  void TearDown() override {
    log::SetDefault(log::Logger(log::FdSink(2), log::Format::kJson, log::Level::kInfo));
  }

  // Waits until `n` items were exported.
  void WaitExported(size_t n) {
    std::unique_lock lock(mu_);
    // Counts recorded items only. An item that fails or has no exporter adds nothing, so n must
    // leave those out.
    cv_.wait(lock, [&] { return exported_.size() >= n; });
  }
  // Called by exporters on the collation thread, while the test thread may be waiting for the
  // count.
  void Record(std::string what) {
    std::lock_guard lock(mu_);
    exported_.push_back(std::move(what));
    cv_.notify_all();
  }
  std::vector<nlohmann::json> LogEntries(const std::string& msg) {
    std::vector<nlohmann::json> out;
    for (auto& e : sink_->Entries()) {
      if (e["msg"] == msg) out.push_back(e);
    }
    return out;
  }

  std::shared_ptr<log::MemorySink> sink_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> exported_;
};

TEST_F(WorkpoolTest, RoutesItemsByTypeAndDropsFailuresAndUnknownTypes) {
  ProviderWorkpool pool;
  auto ingest = std::make_shared<ItemChannel>();
  auto schemas = std::make_shared<ItemChannel>();
  pool.RegisterChannel("k8s", ingest);
  pool.RegisterChannel("onprem_schema", schemas);
  pool.RegisterExporter<int>(MakeExporter<int>([&](const Context&, int v) {
    // Thrown before the record, so -1 leaves only a log entry.
    if (v < 0) throw Error("server refused");
    Record("int " + std::to_string(v));
  }));
  pool.RegisterExporter<Schema>(MakeExporter<Schema>([&](const Context& ctx, Schema s) {
    // Recorded before the callback runs, so reaching the count does not yet mean that errors_seen
    // is filled; the join in Wait makes sure of it.
    Record("schema " + s.name);
    s.callbacks.Failure(ctx, &s, std::make_exception_ptr(Error("x")));
  }));
  auto ctx = WithCancel(Context());
  pool.Start(ctx);

  std::vector<std::string> errors_seen;
  // Only on_error is set. The item sent is a copy of this schema, but its callback still refers to
  // the same errors_seen.
  Schema schema{"public",
                {.on_error = [&](const Context&, const Schema* s, const std::exception_ptr&) {
                  errors_seen.push_back(s->name);
                }}};
  ASSERT_TRUE(ingest->Send(ctx, std::any(1)));
  ASSERT_TRUE(ingest->Send(ctx, std::any(-1)));   // export fails: logged, dropped
  ASSERT_TRUE(ingest->Send(ctx, std::any(2.5)));  // no exporter for double
  ASSERT_TRUE(schemas->Send(ctx, std::any(schema)));
  ASSERT_TRUE(ingest->Send(ctx, std::any(3)));
  // Five items are sent and three recorded: -1 fails and 2.5 has no exporter. As 3 follows both on
  // the same channel, they have been dealt with once it is recorded.
  WaitExported(3);
  ctx.Cancel();
  pool.Wait();

  // The two channels are forwarded by separate threads, so the place of the schema among the
  // integers varies from run to run.
  std::sort(exported_.begin(), exported_.end());
  EXPECT_EQ(exported_, (std::vector<std::string>{"int 1", "int 3", "schema public"}));
  EXPECT_EQ(errors_seen, (std::vector<std::string>{"public"}));
  auto failed = LogEntries("error exporting item");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "server refused");
  EXPECT_EQ(failed[0]["channel"], "k8s");
  auto unmatched = LogEntries("no matching exporter found");
  ASSERT_EQ(unmatched.size(), 1u);
  EXPECT_EQ(unmatched[0]["type"], "double");
}

// Blocks the exporter behind a gate to show how many items the pool takes in: one in the exporter
// and one in the forwarding thread.
TEST_F(WorkpoolTest, SlowExportHoldsBackTheProvider) {
  ProviderWorkpool pool;
  auto items = std::make_shared<ItemChannel>();
  pool.RegisterChannel("p", items);
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  pool.RegisterExporter<int>(MakeExporter<int>([&](const Context&, int v) {
    std::unique_lock lock(gate_mu);
    // Holds the collation thread on item 1 until the test opens the gate.
    gate_cv.wait(lock, [&] { return open; });
    Record(std::to_string(v));
  }));
  auto ctx = WithCancel(Context());
  pool.Start(ctx);

  ASSERT_TRUE(items->Send(ctx, std::any(1)));  // taken: the export blocks on it
  ASSERT_TRUE(items->Send(ctx, std::any(2)));  // held by the forwarding task
  // Nobody takes a third item while the export is blocked.
  EXPECT_FALSE(items->Send(WithTimeout(ctx, 100ms), std::any(3)));
  {
    std::lock_guard lock(gate_mu);
    open = true;
    gate_cv.notify_all();
  }
  // The timeout applied to a derived Context only, so ctx is still live and the same value can be
  // sent again.
  ASSERT_TRUE(items->Send(ctx, std::any(3)));
  WaitExported(3);
  EXPECT_EQ(exported_, (std::vector<std::string>{"1", "2", "3"}));  // one at a time, in order
}

TEST_F(WorkpoolTest, RegistrationIsFrozenAtStart) {
  ProviderWorkpool pool;
  auto ch = std::make_shared<ItemChannel>();
  pool.RegisterChannel("a", ch);
  EXPECT_THROW(pool.RegisterChannel("a", std::make_shared<ItemChannel>()), RegistrationError);
  auto exporter = MakeExporter<int>([](const Context&, int) {});
  pool.RegisterExporter<int>(exporter);
  // Refused for the type alone, even though it is the same exporter object.
  EXPECT_THROW(pool.RegisterExporter<int>(exporter), RegistrationError);

  auto ctx = WithCancel(Context());
  pool.Start(ctx);
  // "b" and std::string are both new here, so these two calls can only fail because the pool has
  // started.
  EXPECT_THROW(pool.RegisterChannel("b", std::make_shared<ItemChannel>()), RegistrationError);
  EXPECT_THROW(pool.RegisterExporter<std::string>(exporter), RegistrationError);
  EXPECT_THROW(pool.Start(ctx), RegistrationError);
}

TEST_F(WorkpoolTest, ReturnsWhenItsContextEndsNotWhenAProviderCloses) {
  ProviderWorkpool pool;
  auto closing = std::make_shared<ItemChannel>();
  auto running = std::make_shared<ItemChannel>();
  pool.RegisterChannel("closing", closing);
  pool.RegisterChannel("running", running);
  pool.RegisterExporter<int>(
      MakeExporter<int>([&](const Context&, int v) { Record(std::to_string(v)); }));
  auto ctx = WithCancel(Context());
  pool.Start(ctx);
  // Ends the forwarding thread of this channel only.
  closing->Close();
  ASSERT_TRUE(running->Send(ctx, std::any(7)));  // the pool goes on without the closed one
  WaitExported(1);
  // Needed before Wait, which does not cancel anything itself and would block for as long as the
  // Context lives.
  ctx.Cancel();
  pool.Wait();  // returns: the Context ended
  EXPECT_EQ(exported_, (std::vector<std::string>{"7"}));
}

}  // namespace
}  // namespace sentrel::workpool
