/*
 * Sends ingestions to the ingest service, in batches or one at a time, and passes each outcome to
 * the item's callbacks. In the batch exporter, ExportItem appends to a queue guarded by mu_, and
 * one worker thread sleeps until the interval ends or the queue reaches the batch size, then takes
 * the whole queue and sends it without holding the lock. A flush goes out per project through the
 * public client or mixed through the internal one, split so that each message stays within the
 * size limit. Results find their handlers again by a key made of type and id. The pass-through
 * exporter skips all this and sends on the caller's thread.
 */
#include "inventory/batch_exporter.h"

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>

#include <algorithm>
#include <map>

#include "base/error.h"
#include "base/text.h"
#include "log/log.h"
#include "proto/utf8_strings.h"

namespace sentrel::inventory {

namespace pb = ::sentrel_ingest::v1;
namespace {

// Handlers of one call, by key.
using CallbackRegistry = std::map<std::string, std::shared_ptr<const IngestionCallbacks>>;

// An item without callbacks leaves an earlier handler of the same key in place; one with callbacks
// replaces it. After that, results for either item go to the later handler.
void Register(CallbackRegistry& registry, const ProjectScopedIngestion& item) {
  if (!item.callbacks) return;
  std::string key = CallbackKey(item.ingestion.get());
  log::Debug().Str("key", key).Msg("registered callback for obj");
  registry[key] = item.callbacks;
}

// The pointer is borrowed from the registry's shared_ptr and is valid only while that entry lives.
// A key without a handler gives null.
const IngestionCallbacks* Lookup(const CallbackRegistry& registry, const std::string& key) {
  log::Debug().Str("key", key).Msg("looked up callback for obj");
  auto it = registry.find(key);
  return it == registry.end() ? nullptr : it->second.get();
}

void LogQueued(const char* msg, const ProjectScopedIngestion& item) {
  log::Event ev = log::Debug();
  // Leaves early because turning the metadata into text is costly and would be wasted on each item
  // when debug logging is off.
  if (!ev.enabled()) return;
  ev.Str("id", item.ingestion ? item.ingestion->id() : "")
      .Str("data", item.ingestion ? item.ingestion->metadata().ShortDebugString() : "")
      .Msg(msg);
}

// Runs the handlers of one call: every handler's OnError on a transport
// error; by key, OnError for failed results that carry an error text and
// OnSuccess for successful ones.
void HandleCallbacks(const Context& ctx, const CallbackRegistry& registry,
                     const pb::IngestionResponse* response, const std::exception_ptr& error) {
  if (error) {
    // A transport error has no result per item, so handlers get a null result here and must accept
    // it. Each key is told once, even when several items shared it.
    for (const auto& [key, handler] : registry) handler->Failure(ctx, nullptr, error);
  }
  if (response == nullptr) return;
  log::Info()
      .Int("successful_ingestions", response->successful_ingestions_size())
      .Int("failed_ingestions", response->failed_ingestions_size())
      .Msg("exported ingestions");
  for (const pb::IngestionResult& failed : response->failed_ingestions()) {
    if (!failed.has_error()) continue;
    log::Warn()
        .Str("resource_name", failed.ingestion().id())
        .Str("error", failed.error())
        .Msg("error submitting ingestion");
    // The key is rebuilt from the type and id the server echoes, so both must come back as they
    // were sent.
    const IngestionCallbacks* handler =
        Lookup(registry, CallbackKey(failed.ingestion().type(), failed.ingestion().id()));
    if (handler == nullptr) {
      log::Info()
          .Str("resource_name", failed.ingestion().id())
          .Str("error", failed.error())
          .Msg("no callback handler found for ingestion");
      continue;
    }
    handler->Failure(ctx, &failed, std::make_exception_ptr(Error(failed.error())));
  }
  for (const pb::IngestionResult& ok : response->successful_ingestions()) {
    const IngestionCallbacks* handler =
        Lookup(registry, CallbackKey(ok.ingestion().type(), ok.ingestion().id()));
    // A success without a handler is normal, as callbacks are optional, and passes silently.
    if (handler != nullptr) handler->Success(ctx, ok);
  }
}

void AddIngestion(pb::Ingestion* out, const ProjectScopedIngestion& item) {
  // Copies, so the queued item stays whole for later key lookups and failure reports. A null
  // ingestion leaves the record empty, but the record is still sent.
  if (item.ingestion) *out = *item.ingestion;
}

// What one record adds to a payload that holds it in a repeated field with a
// one-byte tag: the tag, its length and its bytes, measured as it is sent
// (its invalid UTF-8 repaired, which makes it longer).
size_t EntrySize(google::protobuf::Message& record) {
  // Changes the caller's record on purpose: the record that was measured has to be the one sent,
  // or the size would be wrong.
  proto::ReplaceInvalidUTF8(record);
  const size_t size = record.ByteSizeLong();
  // A record of 300 bytes needs a two-byte length and so counts 1 + 2 + 300 = 303. The one-byte
  // tag holds for field numbers up to 15; a higher number would need a larger constant.
  return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(size) + size;
}

// The records of one flush (indexes into its items, in queue order) split
// into calls whose payload stays within `limit` bytes; a record that exceeds
// the limit on its own is in no call but in `oversized`.
struct SizedCalls {
  std::vector<std::vector<size_t>> calls;
  std::vector<size_t> oversized;
};

// Fills calls greedily and keeps queue order. With a limit of 100 and sizes 60, 30, 20, 150, 70
// the calls are {0, 1} and {2, 4}, and 3 is oversized: 60 + 30 fits, adding 20 would make 110 and
// opens the second call, and 70 still fits beside the 20.
SizedCalls SplitBySize(const std::vector<size_t>& entry_sizes, size_t limit) {
  SizedCalls out;
  size_t used = 0;
  for (size_t i = 0; i < entry_sizes.size(); ++i) {
    const size_t size = entry_sizes[i];
    // A record of exactly the limit still fits, alone in its call. An oversized one does not close
    // the call being filled.
    if (size > limit) {
      out.oversized.push_back(i);
      continue;
    }
    // The empty check opens the first call; without it back() below would be used on an empty
    // vector.
    if (out.calls.empty() || used + size > limit) {
      out.calls.emplace_back();
      used = 0;
    }
    out.calls.back().push_back(i);
    used += size;
  }
  return out;
}

// Reports an item that cannot be sent in any call to its own callbacks.
void ReportOversized(const Context& ctx, const ProjectScopedIngestion& item, size_t size,
                     size_t limit) {
  // The same text serves the log and the error given to the handler. The log entry is written even
  // when the item has no callbacks.
  const std::string text = fmt::format(
      "ingestion record of {} bytes exceeds the message limit of {} bytes", size, limit);
  log::Warn()
      .Str("id", item.ingestion ? item.ingestion->id() : "")
      .Str(log::kProjectID, item.project_id)
      .Msg(text + ", dropping ingestion");
  if (!item.callbacks) return;
  // The result only identifies the item and its error field stays unset; the reason travels in the
  // exception.
  pb::IngestionResult result;
  AddIngestion(result.mutable_ingestion(), item);
  item.callbacks->Failure(ctx, &result, std::make_exception_ptr(Error(text)));
}

}  // namespace

std::string CallbackKey(std::string_view type, std::string_view id) {
  // The server answers with the text that was sent, whose invalid UTF-8 the
  // client replaced: an item's key must be that text too.
  std::string key = ToValidUTF8(type);
  // Type "aws/rds" and id "x" give "aws/rds_x". Keys are only compared, never taken apart again.
  key.append("_").append(ToValidUTF8(id));
  return key;
}

// A null ingestion gets the key "_", the same one that results from the empty record sent in its
// place.
std::string CallbackKey(const pb::Ingestion* ingestion) {
  return ingestion ? CallbackKey(ingestion->type(), ingestion->id()) : CallbackKey("", "");
}

// Each option stores its value unchecked. Values out of range are replaced by defaults later, when
// the exporter is constructed.
BatchExporterOption WithBatchSize(int size) {
  return [size](BatchExporterSettings& s) { s.batch_size = size; };
}
BatchExporterOption WithDisablePartitioning(bool disable) {
  return [disable](BatchExporterSettings& s) { s.disable_partitioning = disable; };
}
BatchExporterOption WithSendTimeout(Duration timeout) {
  return [timeout](BatchExporterSettings& s) { s.send_timeout = timeout; };
}
BatchExporterOption WithQueueLimit(size_t items) {
  return [items](BatchExporterSettings& s) { s.queue_limit = items; };
}
// Only the address is kept, so the clock must outlive the exporter.
BatchExporterOption WithClock(Clock& clock) {
  return [&clock](BatchExporterSettings& s) { s.clock = &clock; };
}
BatchExporterOption WithMaxMessageBytes(size_t bytes) {
  return [bytes](BatchExporterSettings& s) { s.max_message_bytes = bytes; };
}

namespace {
// Turns unset or unusable values into defaults. The batch size has to be settled first because the
// queue limit is derived from it, and a negative size would become a huge number in the cast.
BatchExporterSettings Normalized(BatchExporterSettings s) {
  if (s.batch_size < 1) s.batch_size = kDefaultBatchSize;
  if (s.send_timeout <= Duration::zero()) s.send_timeout = kDefaultSendTimeout;
  if (s.max_message_bytes == 0) s.max_message_bytes = kDefaultMaxMessageBytes;
  if (s.queue_limit == 0) {
    // The default is a hundred batches but at least 10000 items: a batch size of 50 gives 10000,
    // one of 500 gives 50000. The cast comes before the multiplication so that the product is not
    // computed in int.
    s.queue_limit = std::max<size_t>(static_cast<size_t>(s.batch_size) * 100, 10000);
  }
  return s;
}
}  // namespace

// Starts no thread; that is left to Start. The internal client may be null, which shows only when
// an unpartitioned call is made.
BatchExporter::BatchExporter(std::shared_ptr<IngestClient> client,
                             std::shared_ptr<InternalIngestClient> internal_client,
                             std::string project_id_header, BatchExporterSettings settings)
    : client_(std::move(client)),
      internal_client_(std::move(internal_client)),
      project_id_header_(std::move(project_id_header)),
      settings_(Normalized(settings)),
      clock_(settings.clock ? *settings.clock : RealClock()) {}

// The worker uses the members of this object, so it must be joined before they are destroyed.
BatchExporter::~BatchExporter() { Shutdown(); }

void BatchExporter::Start(const Context& ctx) {
  std::lock_guard lock(mu_);
  // run_ is not cleared by Shutdown, so an exporter can be started only once, even after it was
  // stopped.
  if (run_) throw Error("batch exporter already started");
  // A child context lets Shutdown stop the worker without cancelling the caller's context, while
  // cancelling the caller's still stops the worker.
  run_ = WithCancel(ctx);
  next_tick_ = clock_.Now() + kBatchInterval;
  worker_ = std::jthread([this, run = *run_] { Run(run); });
}

void BatchExporter::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (run_) run_->Cancel();
  }
  // Joins without the lock, since the worker needs mu_ to leave its loop and would otherwise never
  // finish. Before Start, or on a second call, nothing is joinable and this does nothing.
  if (worker_.joinable()) worker_.join();
}

// Queues the item and returns without waiting for a send. When the queue is full the item is
// dropped, which the caller learns through the callbacks and not by an exception.
void BatchExporter::ExportItem(const Context& ctx, ProjectScopedIngestion item) {
  LogQueued("queuing ingestion with batch exporter", item);
  std::unique_lock lock(mu_);
  if (batch_.size() >= settings_.queue_limit) {
    // Released before the handler runs, because a handler that calls back into the exporter would
    // block on mu_.
    lock.unlock();
    log::Warn()
        .Str("id", item.ingestion ? item.ingestion->id() : "")
        .Str("project_id", item.project_id)
        .Msgf("ingestion queue full (limit {} items), dropping ingestion", settings_.queue_limit);
    if (item.callbacks) {
      pb::IngestionResult result;
      AddIngestion(result.mutable_ingestion(), item);
      item.callbacks->Failure(
          ctx, &result,
          std::make_exception_ptr(
              Error(fmt::format("ingestion queue full (limit {} items)", settings_.queue_limit))));
    }
    return;
  }
  batch_.push_back(std::move(item));
  // With a batch size of 3 the third item raises the flag. Items after it find it set and do not
  // wake the worker again until Run has cleared it.
  if (batch_.size() >= static_cast<size_t>(settings_.batch_size) && !size_triggered_) {
    size_triggered_ = true;
    // wake_ is empty while the worker is not sleeping. The flag is then enough, as Run checks it
    // before it sleeps.
    if (wake_) wake_->Cancel();
  }
}

// Holds mu_ except while sleeping and while exporting. Those two gaps let ExportItem add items at
// any other time without waiting for a send.
void BatchExporter::Run(const Context& ctx) {
  std::unique_lock lock(mu_);
  while (!ctx.Done()) {
    if (!size_triggered_) {
      // Created under the same lock as the flag check, so an item that fills the batch either is
      // seen by that check or finds a wake_ to cancel; no wake-up is lost.
      wake_ = WithCancel(ctx);
      // The worker sleeps on its own handle because the lock is released during the sleep.
      CancelableContext wake = *wake_;
      TimePoint until = next_tick_;
      lock.unlock();
      clock_.SleepUntil(wake, until);
      lock.lock();
      wake_.reset();
    }
    if (ctx.Done()) break;
    TimePoint now = clock_.Now();
    bool tick = now >= next_tick_;
    bool size = size_triggered_;
    // Cleared before the export, so that items queued during a slow send can trigger the next
    // flush.
    size_triggered_ = false;
    // The sleep may end with neither reason present; then the loop just sleeps again.
    if (!tick && !size) continue;
    if (tick) {
      // The next tick falls on the period; ticks missed meanwhile are skipped.
      auto behind = (now - next_tick_) / kBatchInterval;
      // If the worker is 2.5 intervals late, behind is 2 and the tick moves 3 intervals, half an
      // interval into the future. When it is exactly due, behind is 0 and the tick moves one
      // interval.
      next_tick_ += kBatchInterval * (behind + 1);
    }
    lock.unlock();
    try {
      ExportBatch(ctx);
    } catch (const std::exception& e) {
      // An error ends only this flush; the worker goes on with the next one.
      log::Error().Err(e).Msg("error exporting batch ingestions");
    }
    lock.lock();
  }
}

void BatchExporter::ExportBatch(const Context& ctx) {
  std::vector<ProjectScopedIngestion> items;
  {
    std::lock_guard lock(mu_);
    if (batch_.empty()) return;
    // Takes the whole queue, which may hold more than one batch, in constant time, so producers
    // are blocked only briefly.
    items.swap(batch_);
  }
  if (settings_.disable_partitioning) {
    SendUnpartitioned(ctx, std::move(items));
  } else {
    SendPartitioned(ctx, std::move(items));
  }
  std::lock_guard lock(mu_);
  // Starts a full interval after a completed flush, so a flush triggered by size also puts off the
  // next tick. An empty queue or a thrown error does not get here and keeps the tick Run has set.
  next_tick_ = clock_.Now() + kBatchInterval;
}

void BatchExporter::SendPartitioned(const Context& ctx, std::vector<ProjectScopedIngestion> items) {
  struct Partition {
    std::vector<const ProjectScopedIngestion*> items;  // queue order
    CallbackRegistry callbacks;                        // the project's: last item of a key wins
  };
  // The map iterates in sorted order, so the order of arrival has to be kept apart.
  std::vector<std::string> order;  // projects in order of first appearance
  std::map<std::string, Partition> partitions;
  for (const ProjectScopedIngestion& item : items) {
    auto [it, added] = partitions.try_emplace(item.project_id);
    if (added) order.push_back(item.project_id);
    // Points into items, which must not grow or shrink until the sends are done.
    it->second.items.push_back(&item);
    Register(it->second.callbacks, item);
  }
  const size_t limit = settings_.max_message_bytes;
  // A failed call does not stop the others. The first error is kept and thrown after all projects
  // had their turn, so the caller sees one error per flush.
  std::exception_ptr first_error;
  for (const std::string& project : order) {
    Partition& part = partitions[project];
    std::vector<pb::Ingestion> records(part.items.size());
    std::vector<size_t> sizes;
    sizes.reserve(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      AddIngestion(&records[i], *part.items[i]);
      // Measured after the copy because EntrySize repairs the record in place, and sizes[i] must
      // describe records[i] as it goes out.
      sizes.push_back(EntrySize(records[i]));
    }
    SizedCalls split = SplitBySize(sizes, limit);
    // Reported one by one, as these items are in no call and no server result will mention them.
    for (size_t i : split.oversized) ReportOversized(ctx, *part.items[i], sizes[i], limit);
    // A project too large for one message goes in several calls, each with
    // the handlers of the keys it carries.
    for (const std::vector<size_t>& call_items : split.calls) {
      pb::IngestionPayload payload;
      CallbackRegistry callbacks;
      for (size_t i : call_items) {
        *payload.add_ingestions() = std::move(records[i]);
        // Taken from the original item because the record has just been moved into the payload.
        // Moving is possible as each index appears in a single call.
        const std::string key = CallbackKey(part.items[i]->ingestion.get());
        // Each call gets only the handlers of its own keys, so a transport error in one call does
        // not fail items carried by another. Inserting a key twice has no effect.
        if (auto it = part.callbacks.find(key); it != part.callbacks.end()) callbacks.insert(*it);
      }
      log::Info()
          .Str(log::kProjectID, project)
          .Int("count", payload.ingestions_size())
          .Bool("partitioned", true)
          .Msg("submitting ingestions");
      pb::IngestionResponse response;
      std::exception_ptr error;
      try {
        // The timeout is per call and not per flush, so a project split into three calls may take
        // up to three timeouts.
        CancelableContext call = WithTimeout(ctx, settings_.send_timeout);
        // The project travels in the header, as the records of this payload do not name it.
        response = client_->Send(call, payload, {{project_id_header_, project}});
      } catch (const std::exception&) {
        error = std::current_exception();
      }
      // The response is withheld on an error, so only the error branch of the handlers runs.
      HandleCallbacks(ctx, callbacks, error ? nullptr : &response, error);
      if (error && !first_error) first_error = error;
    }
  }
  if (first_error) std::rethrow_exception(first_error);
}

// Sends items of all projects together through the internal client, each record naming its own
// project, and otherwise splits, matches and reports as the partitioned path does.
void BatchExporter::SendUnpartitioned(const Context& ctx,
                                      std::vector<ProjectScopedIngestion> items) {
  std::vector<pb::ProjectScopedIngestion> records(items.size());
  std::vector<size_t> sizes;
  sizes.reserve(items.size());
  CallbackRegistry all;  // the flush's: last item of a key wins
  for (size_t i = 0; i < items.size(); ++i) {
    // Set before the record is measured, since the project id counts towards its size.
    records[i].set_project_id(items[i].project_id);
    AddIngestion(records[i].mutable_ingestion(), items[i]);
    sizes.push_back(EntrySize(records[i]));
    Register(all, items[i]);
  }
  const size_t limit = settings_.max_message_bytes;
  SizedCalls split = SplitBySize(sizes, limit);
  for (size_t i : split.oversized) ReportOversized(ctx, items[i], sizes[i], limit);
  std::exception_ptr first_error;
  for (const std::vector<size_t>& call_items : split.calls) {
    pb::BatchIngestionPayload payload;
    CallbackRegistry callbacks;
    for (size_t i : call_items) {
      *payload.add_ingestions() = std::move(records[i]);
      const std::string key = CallbackKey(items[i].ingestion.get());
      if (auto it = all.find(key); it != all.end()) callbacks.insert(*it);
    }
    log::Info()
        .Int("count", payload.ingestions_size())
        .Bool("partitioned", false)
        .Msg("submitting ingestions");
    pb::IngestionResponse response;
    std::exception_ptr error;
    try {
      // Checked inside the try, so a missing client takes the path of a failed send: the handlers
      // are told and the error is thrown at the end.
      if (!internal_client_) {
        throw IngestTransportError(grpc::StatusCode::FAILED_PRECONDITION,
                                   "internal ingest server not configured");
      }
      CancelableContext call = WithTimeout(ctx, settings_.send_timeout);
      response = internal_client_->Send(call, payload);
    } catch (const std::exception&) {
      error = std::current_exception();
    }
    HandleCallbacks(ctx, callbacks, error ? nullptr : &response, error);
    // Later calls are still made after a failure; only the first error is passed on.
    if (error && !first_error) first_error = error;
  }
  if (first_error) std::rethrow_exception(first_error);
}

std::shared_ptr<BatchExporter> NewBatchExporter(const Context& ctx,
                                                std::shared_ptr<IngestClient> client,
                                                std::shared_ptr<InternalIngestClient> internal,
                                                std::string project_id_header,
                                                const std::vector<BatchExporterOption>& options) {
  BatchExporterSettings settings;
  // Options apply in the order given, so a later one overrides an earlier one for the same
  // setting.
  for (const auto& option : options) option(settings);
  auto exporter = std::make_shared<BatchExporter>(std::move(client), std::move(internal),
                                                  std::move(project_id_header), settings);
  log::Info()
      .Bool("disable_partitioning", exporter->partitioning_disabled())
      .Int("batch_size", exporter->batch_size())
      .Dur("interval", kBatchInterval)
      .Msg("starting batch exporter");
  // The worker runs under ctx, so cancelling it stops the returned exporter as Shutdown would.
  exporter->Start(ctx);
  return exporter;
}

// Blocks the caller until the server answers or the default timeout ends. There is no queue, size
// check or retry here.
void PassThroughExporter::ExportItem(const Context& ctx, ProjectScopedIngestion item) {
  LogQueued("exporting ingestion with pass-through exporter", item);
  pb::IngestionPayload payload;
  AddIngestion(payload.add_ingestions(), item);
  pb::IngestionResponse response;
  try {
    CancelableContext call = WithTimeout(ctx, kDefaultSendTimeout);
    response = client_->Send(call, payload, {{project_id_header_, item.project_id}});
  } catch (const std::exception& e) {
    log::Error().Err(e).Msg("error passthrough exporting ingestion");
    if (item.callbacks) {
      pb::IngestionResult result;
      // Unlike a transport error in a batch, the failure here belongs to one known item, so the
      // handler gets a result that names it.
      AddIngestion(result.mutable_ingestion(), item);
      item.callbacks->Failure(ctx, &result, std::current_exception());
    }
    // Rethrown after the handler ran, so the caller learns of the failure too.
    throw;
  }
  log::Info()
      .Int("successful_ingestions", response.successful_ingestions_size())
      .Int("failed_ingestions", response.failed_ingestions_size())
      .Msg("exported ingestions");
  if (!item.callbacks) return;
  // Only one ingestion was sent, so results go straight to its callbacks without a key lookup. A
  // failed result is passed on even when it carries no error text, unlike in the batch exporter.
  for (const pb::IngestionResult& failed : response.failed_ingestions()) {
    item.callbacks->Failure(ctx, &failed, std::make_exception_ptr(Error(failed.error())));
  }
  for (const pb::IngestionResult& ok : response.successful_ingestions()) {
    item.callbacks->Success(ctx, ok);
  }
}

}  // namespace sentrel::inventory
