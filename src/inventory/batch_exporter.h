// The exporters of ingestion items.
//
// `BatchExporter` queues items and flushes them every 10 s, or as soon as
// the queue reaches the batch size (default 100). A flush takes the whole
// queue. By default it makes one SentrelIngest.Send per project, in the
// order the projects first appear in the queue, each carrying the project
// id in the scope header and only that project's ingestions in queue order;
// with partitioning disabled it makes one SentrelIngestInternal.Send whose
// records carry their project ids (without an internal client the flush
// fails as a transport error, "internal ingest server not configured").
// A call never exceeds the server's message limit (`WithMaxMessageBytes`,
// default 4 MiB): a project's records, or an unpartitioned flush, that do not
// fit in one message go in several calls, in queue order; a record that
// alone exceeds the limit is not sent and gets `OnError` with itself as the
// result ("ingestion record of N bytes exceeds the message limit of M
// bytes"), which does not fail the flush.
//
// Results are matched to items by key only (`CallbackKey`: type, "_", id of
// the result's own ingestion), never by position: the last item queued with
// a key owns it within its project. A transport error gives every handler
// of that call `OnError` without result; a failed result with error text
// gives its handler `OnError`, one without text is ignored; a successful
// result gives `OnSuccess`. Every call of a flush is made even when an
// earlier one failed; the flush then reports the first error (logged
// "error exporting batch ingestions"). Items taken by a flush are never put
// back.
//
// Threads: one flush worker owns every flush. `Export` (the work pool's
// task) only appends under the lock and, at the batch size, wakes the
// worker: it never waits for the network, and at most one size-triggered
// flush is pending at a time however fast items come. Each Send has a
// deadline (30 s by default), so a server that never answers holds the
// worker for at most that long per call. While the worker is busy the
// queue keeps filling up to its limit (`WithQueueLimit`, default 100 batches
// and at least 10,000 items); an item that finds it full is dropped at once
// with `OnError` ("ingestion queue full"). The periodic tick and the
// deadline's clock come from the injectable `Clock`; a successful flush
// restarts the period, an empty or failed one does not.
//
// The worker runs until the Context given to `NewBatchExporter` ends or
// `Shutdown` is called; items still queued then are not sent. The
// destructor shuts down.
//
// `PassThroughExporter` sends each item at once in its own call on the
// caller's task and throws the transport error; every result of the reply
// belongs to the one item (a failed result without text gives `OnError`
// with an empty text).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "inventory/contracts.h"
#include "inventory/ingest_client.h"

namespace sentrel::inventory {

inline constexpr int kDefaultBatchSize = 100;
inline constexpr Duration kBatchInterval = std::chrono::seconds(10);
inline constexpr Duration kDefaultSendTimeout = std::chrono::seconds(30);
// gRPC's default limit of a message a server receives.
inline constexpr size_t kDefaultMaxMessageBytes = 4 * 1024 * 1024;

struct BatchExporterSettings {
  int batch_size = kDefaultBatchSize;
  bool disable_partitioning = false;
  Duration send_timeout = kDefaultSendTimeout;
  size_t queue_limit = 0;                              // 0: max(100 batches, 10,000 items)
  Clock* clock = nullptr;                              // null: the real clock
  size_t max_message_bytes = kDefaultMaxMessageBytes;  // 0: the default
};

using BatchExporterOption = std::function<void(BatchExporterSettings&)>;

// A size below 1 becomes the default.
BatchExporterOption WithBatchSize(int size);
BatchExporterOption WithDisablePartitioning(bool disable);
// The deadline of each Send; the default is 30 s.
BatchExporterOption WithSendTimeout(Duration timeout);
BatchExporterOption WithQueueLimit(size_t items);
BatchExporterOption WithClock(Clock& clock);
// The largest payload of one call, in encoded bytes; 0 gives the default.
BatchExporterOption WithMaxMessageBytes(size_t bytes);

class BatchExporter : public Exporter {
 public:
  // Prefer NewBatchExporter. `internal_client` may be null.
  BatchExporter(std::shared_ptr<IngestClient> client,
                std::shared_ptr<InternalIngestClient> internal_client,
                std::string project_id_header, BatchExporterSettings settings);
  ~BatchExporter() override;
  BatchExporter(const BatchExporter&) = delete;
  BatchExporter& operator=(const BatchExporter&) = delete;

  // Launches the flush worker under `ctx`; called by NewBatchExporter.
  void Start(const Context& ctx);
  // Queues the item; never throws, never waits for the network.
  void ExportItem(const Context& ctx, ProjectScopedIngestion item) override;
  // One flush of whatever is queued, on the caller's thread; throws the
  // first error. The worker calls it; tests may too.
  void ExportBatch(const Context& ctx);
  // Stops the worker and joins it (idempotent).
  void Shutdown();

  int batch_size() const { return settings_.batch_size; }
  bool partitioning_disabled() const { return settings_.disable_partitioning; }

 private:
  void Run(const Context& ctx);
  void SendPartitioned(const Context& ctx, std::vector<ProjectScopedIngestion> items);
  void SendUnpartitioned(const Context& ctx, std::vector<ProjectScopedIngestion> items);

  const std::shared_ptr<IngestClient> client_;
  const std::shared_ptr<InternalIngestClient> internal_client_;
  const std::string project_id_header_;
  const BatchExporterSettings settings_;
  Clock& clock_;

  std::mutex mu_;  // guards the members below
  std::vector<ProjectScopedIngestion> batch_;
  bool size_triggered_ = false;
  // Set while the worker sleeps until the next tick; cancelled to wake it.
  std::optional<CancelableContext> wake_;
  // Successful flushes restart the period from their end.
  TimePoint next_tick_;
  std::optional<CancelableContext> run_;

  std::jthread worker_;  // declared last: joined before the members it uses go away
};

// Builds the exporter, logs "starting batch exporter" and starts its worker
// under `ctx`.
std::shared_ptr<BatchExporter> NewBatchExporter(const Context& ctx,
                                                std::shared_ptr<IngestClient> client,
                                                std::shared_ptr<InternalIngestClient> internal,
                                                std::string project_id_header,
                                                const std::vector<BatchExporterOption>& options);

class PassThroughExporter : public Exporter {
 public:
  PassThroughExporter(std::string project_id_header, std::shared_ptr<IngestClient> client)
      : project_id_header_(std::move(project_id_header)), client_(std::move(client)) {}

  void ExportItem(const Context& ctx, ProjectScopedIngestion item) override;

 private:
  const std::string project_id_header_;
  const std::shared_ptr<IngestClient> client_;
};

}  // namespace sentrel::inventory
