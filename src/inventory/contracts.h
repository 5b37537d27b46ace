// The contracts of estate ingestion: what a provider offers start-up, the
// item it hands to the work pool, and the callbacks an item carries back.
//
// A `Provider` makes its own channel in `Start`, launches its tasks and
// returns without waiting for them; its tasks end with the Context given to
// `Start` and are joined by `Shutdown` (or the provider's destructor). It
// sends `ProjectScopedIngestion` values, as `std::any`, on the returned
// unbuffered channel; no provider closes its channel. `MetricsProvider` and
// `StreamProvider` are optional: start-up finds them by a type test.
//
// An item is immutable once sent: the ingestion message and the callbacks
// are shared, read-only. `IngestionCallbacks` run on the exporter's task
// (the flush worker of the batch exporter, the work pool's task for the
// pass-through one), so a provider's callbacks must be safe to call from a
// task other than its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "config/configuration.h"
#include "kvo-api-sentrel-ingest/kvo_api_sentrel_ingest.pb.h"
#include "workpool/exporter.h"
#include "workpool/provider_workpool.h"

namespace sentrel::inventory {

// The version every ingestion record of these providers carries.
inline constexpr std::string_view kIngestionVersion = "v0.1.0";

// The outcome callbacks of one item: success with the server's result,
// failure with the result (none when the whole call failed) and the error.
using IngestionCallbacks = workpool::CallbackHandler<::sentrel_ingest::v1::IngestionResult>;

// One item of the ingestion flow.
struct ProjectScopedIngestion {
  std::string project_id;
  std::shared_ptr<const ::sentrel_ingest::v1::Ingestion> ingestion;  // may be null
  std::shared_ptr<const IngestionCallbacks> callbacks;               // may be null
};

// The exporter registered for ProjectScopedIngestion items.
using Exporter = workpool::ExporterFor<ProjectScopedIngestion>;

// The key that matches server results to the items they came from: the
// ingestion's type, "_", its id (empty texts for an absent message), each
// with invalid UTF-8 replaced as it is sent.
std::string CallbackKey(std::string_view type, std::string_view id);
std::string CallbackKey(const ::sentrel_ingest::v1::Ingestion* ingestion);

class Provider {
 public:
  virtual ~Provider() = default;
  // The identifier start-up selects the provider by ("k8s", "fake", ...).
  virtual std::string ID() const = 0;
  // Makes the checks the provider needs, launches its tasks under `ctx` and
  // returns its channel at once. Throws when the provider cannot start.
  virtual std::shared_ptr<workpool::ItemChannel> Start(const Context& ctx) = 0;
  // Ends the provider's tasks and joins them (idempotent).
  virtual void Shutdown() {}
};

class MetricsProvider {
 public:
  virtual ~MetricsProvider() = default;
  virtual void StartMetrics(const Context& ctx) = 0;
};

class StreamProvider {
 public:
  virtual ~StreamProvider() = default;
  virtual void Stream(const Context& ctx, const config::AgentConfiguration& cfg) = 0;
};

}  // namespace sentrel::inventory
