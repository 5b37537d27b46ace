/*
 * Polls the local database for its schema and passes a changed one to the work pool's channel. The
 * constructor parses the selector and builds the error callback, Start launches Poll, and Poll
 * runs Tick after each ticker wait. Tick goes through the selector, label and witness checks
 * before it reads the database, then decides by the cache whether to send. The cache is shared by
 * the poll task and the error callback, while the time of the last send stays in Poll's frame and
 * needs no lock.
 */
#include "schema/provider/sidecar_provider.h"

#include "base/error.h"
#include "base/ticker.h"
#include "config/domains.h"
#include "log/log.h"
#include "schema/equal.h"
#include "schema/exporter/schema_client.h"
#include "schema/postgres_fetcher.h"

namespace sentrel::schema::provider {
namespace {

// A pod that lacks the label counts as an ordinary node, so only the exact value stops collection.
bool IsWitnessNode(const platform::kube::meta::Labels& labels) {
  auto it = labels.find(std::string(config::kDistributedOperatorLabelDomain) + "/workloadType");
  return it != labels.end() && it->second == "mvk-node-witness";
}

}  // namespace

SidecarSchemaProvider::SidecarSchemaProvider(std::string project_id,
                                             const config::ContainerConfiguration& container,
                                             std::shared_ptr<schema::Fetcher> fetcher, Clock& clock)
    : interval_(container.schema_poll_interval),
      force_update_interval_(container.force_update_interval),
      project_id_(std::move(project_id)),
      selector_text_(container.schema_collection_selector),
      pod_meta_(container.pod_metadata_projected_volume_path),
      fetcher_(std::move(fetcher)),
      clock_(clock) {
  // A selector that does not parse leaves selector_ empty instead of failing construction; every
  // Tick then logs that and returns before it reads labels or schema.
  try {
    selector_ = platform::kube::meta::Selector::Parse(selector_text_);
  } catch (const std::exception& e) {
    log::Error()
        .Err(e)
        .Str("selector", selector_text_)
        .Msg("invalid collect schema selector, will not collect schema");
  }
  auto callbacks = std::make_shared<schema::exporter::CallbackHandler>();
  // Captures the shared cache rather than `this`: an item still being exported keeps the handler
  // alive and may call it after the provider is gone.
  callbacks->on_error = [cache = cache_](const Context&, const schema::exporter::FullSchema*,
                                         const std::exception_ptr& error) {
    if (schema::exporter::IsPermanentRefusal(error)) {
      // Sending the same schema again would be refused again: it goes again
      // once it changes, or at the force interval.
      log::Error().Err(error).Msg("schema refused by the server, not sending it again unchanged");
      return;
    }
    log::Error().Err(error).Msg("processing error handler for schema provider, resetting cache");
    std::lock_guard lock(cache->mu);
    // With the cache empty, the next Tick has nothing to compare with and sends even an identical
    // schema.
    cache->schema.reset();
  };
  callbacks_ = std::move(callbacks);
}

SidecarSchemaProvider::~SidecarSchemaProvider() {
  // The cancel lets Poll's wait end; task_ is the last member, so it is destroyed and joined
  // first, while the members Poll uses still exist. ctx_ is empty if Start never ran or its Init
  // threw.
  if (ctx_) ctx_->Cancel();
}

std::shared_ptr<workpool::ItemChannel> SidecarSchemaProvider::Start(const Context& ctx, int) {
  // The cast gives null for a fetcher without an init step, which is then used as it is.
  if (auto* init = dynamic_cast<schema::InitFetcher*>(fetcher_.get())) {
    try {
      init->Init(ctx);
    } catch (...) {
      throw Wrap("failed to init schema fetcher");
    }
  }
  channel_ = std::make_shared<workpool::ItemChannel>(0);
  // Must be set before the task starts, because the lambda dereferences ctx_ on the new thread.
  ctx_.emplace(WithCancel(ctx));
  task_ = std::jthread([this] { Poll(*ctx_); });
  return channel_;
}

void SidecarSchemaProvider::Poll(const Context& ctx) {
  Ticker ticker(interval_, clock_);
  log::Info()
      .Str(log::kProjectID, project_id_)
      .Str("selector", selector_text_)
      .Dur("interval", interval_)
      .Dur("force_update_interval", force_update_interval_)
      .Msg("starting schema fetcher");
  // Begins at the clock's zero point, not at the start time. A forced reset before the first send
  // therefore only clears a cache that is still empty.
  TimePoint last_send{};
  while (ticker.Wait(ctx)) {
    // One failed tick is logged and the loop goes on; an exception leaving the thread's function
    // would end the process.
    try {
      Tick(ctx, last_send);
    } catch (const std::exception& e) {
      log::Error().Err(e).Msg("error processing schema");
    }
  }
}

void SidecarSchemaProvider::Tick(const Context& ctx, TimePoint& last_send) {
  if (!selector_) {
    log::Error().Msg("collect schema selector has not been initialized");
    return;
  }
  platform::kube::meta::Labels labels;
  try {
    labels = pod_meta_.Labels();
  } catch (const std::exception& e) {
    log::Error().Err(e).Msg("failed to fetch labels from pod meta fetcher");
    return;
  }
  if (!selector_->Matches(labels)) {
    log::Info().Msg("labels do not match schema selector, not collecting schema");
    return;
  }
  if (IsWitnessNode(labels)) {
    log::Info().Msg("skipping schema collection on witness node");
    return;
  }
  log::Debug().Msg("fetching schema");
  schema::exporter::FullSchema fetched;
  try {
    fetched = fetcher_->Schema(ctx);
  } catch (const std::exception& e) {
    log::Error().Err(e).Msg("error fetching schema");
    return;
  }
  std::optional<schema::exporter::FullSchema> cached;
  {
    std::lock_guard lock(cache_->mu);
    // Zero turns forcing off. The check runs only on ticks, so the real gap is rounded up: polling
    // each minute with a force interval of 90 s, 60 s after a send is too early and the tick at
    // 120 s resends.
    if (force_update_interval_ > Duration::zero() &&
        clock_.Now() - last_send > force_update_interval_) {
      log::Info()
          .Dur("interval", force_update_interval_)
          .Dur("last_update", clock_.Now() - last_send)
          .Msg("clearing schema cache to force update after interval");
      cache_->schema.reset();
    }
    cached = cache_->schema;  // our own copy: Equal reorders its arguments
  }
  // Equal reorders lists: compare copies, keep `fetched` as read.
  schema::exporter::FullSchema probe = fetched;
  if (cached && schema::Equal(&probe, &*cached)) {
    log::Debug().Msg("fetched schema has not changed");
    return;
  }
  log::Info().Msg("fetched schema has changed, sending new schema");
  // Recorded before the hand-over, so that an error callback of this very
  // export is not overwritten afterwards.
  {
    std::lock_guard lock(cache_->mu);
    // A copy, since `fetched` itself is moved into the item below.
    cache_->schema = fetched;
  }
  // Taken before Send, which can block on the unbuffered channel, so the force interval does not
  // include the wait for a receiver.
  last_send = clock_.Now();
  schema::exporter::ProjectScopedSchema item{project_id_, std::move(fetched), callbacks_};
  if (!channel_->Send(ctx, std::any(std::move(item)))) {
    // Not taken (shutting down): nothing was sent.
    std::lock_guard lock(cache_->mu);
    cache_->schema.reset();
  }
}

std::unique_ptr<SidecarSchemaProvider> NewSidecarSchemaProvider(
    const std::string& project_id, const config::SidecarConfiguration& sidecar) {
  const auto& container = sidecar.container;
  schema::PostgresFetcher::Options options;
  options.resource_id = container.resource_id;
  options.project_id = project_id;
  options.dsn = container.local_dsn;
  return std::make_unique<SidecarSchemaProvider>(
      project_id, container, std::make_shared<schema::PostgresFetcher>(std::move(options)));
}

}  // namespace sentrel::schema::provider
