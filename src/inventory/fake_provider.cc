/*
 * Start launches one task that repeats two waits, a random pause and then a send that lasts until
 * a receiver takes the item. Both waits end when the run's context does, which is how Shutdown
 * stops the loop. Items are built on that task, and their callbacks are shared and hold no
 * reference to the provider, so items may outlive it.
 */
#include "inventory/fake_provider.h"

#include <fmt/format.h>

#include "base/error.h"
#include "log/log.h"

namespace sentrel::inventory {

namespace pb = ::sentrel_ingest::v1;
namespace {

std::shared_ptr<const IngestionCallbacks> LoggingCallbacks() {
  // Built once, on first use, and shared by all items.
  static const auto callbacks = [] {
    auto c = std::make_shared<IngestionCallbacks>();
    c->on_success = [](const Context&, const pb::IngestionResult& result) {
      log::Info()
          .Str("provider", "fake")
          .Str("id", result.ingestion().id())
          .Msg("successfully ingested");
    };
    c->on_error = [](const Context&, const pb::IngestionResult* result,
                     const std::exception_ptr& error) {
      // `result` is null when the whole call failed; the id is then logged as an empty text.
      log::Info()
          .Str("provider", "fake")
          .Str("id", result ? result->ingestion().id() : "")
          .Err(error)
          .Msg("failed to ingest");
    };
    return c;
  }();
  return callbacks;
}

ProjectScopedIngestion NewFakeItem(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> project(0, 1);
  std::uniform_int_distribution<int64_t> id(0, INT64_MAX);
  ProjectScopedIngestion item;
  item.project_id = fmt::format("fake_proj_{}", project(rng));
  auto ingestion = std::make_shared<pb::Ingestion>();
  ingestion->set_version("fake/v1");
  ingestion->set_type("dummy");
  ingestion->set_id(fmt::format("fake-{}", id(rng)));
  auto& data = *ingestion->mutable_metadata()->mutable_unspecified_metadata()->mutable_data();
  data["foo"] = "bar";
  data["baz"] = "dum";
  data["org_id"] = "fake_org";
  data["tags"] = "foo=bar,fake=true";
  data["project_id"] = fmt::format("fake_proj_{}", project(rng));
  item.ingestion = std::move(ingestion);
  item.callbacks = LoggingCallbacks();
  return item;
}

}  // namespace

FakeProvider::FakeProvider(Clock& clock) : clock_(clock) {}

FakeProvider::~FakeProvider() { Shutdown(); }

std::shared_ptr<workpool::ItemChannel> FakeProvider::Start(const Context& ctx) {
  // `run_` is not reset by Shutdown, so a provider can be started only once, even after it has
  // ended.
  if (run_) throw Error("fake provider already started");
  auto channel = std::make_shared<workpool::ItemChannel>(0);
  run_ = WithCancel(ctx);
  // The task holds its own copies of the context and the channel, so the channel stays valid if
  // the caller drops it.
  task_ = std::jthread([this, run = *run_, channel] { Run(run, channel); });
  return channel;
}

void FakeProvider::Shutdown() {
  // Cancelling must come before the join, or the join would wait for a loop that does not end. The
  // two checks allow a call before Start and repeated calls.
  if (run_) run_->Cancel();
  if (task_.joinable()) task_.join();
}

void FakeProvider::Run(const Context& ctx, std::shared_ptr<workpool::ItemChannel> channel) {
  // The generator belongs to the task alone and needs no lock.
  std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pause_ms(0, 999);
  while (true) {
    if (!clock_.SleepFor(ctx, std::chrono::milliseconds(pause_ms(rng)))) return;
    if (!channel->Send(ctx, NewFakeItem(rng))) return;
  }
}

}  // namespace sentrel::inventory
