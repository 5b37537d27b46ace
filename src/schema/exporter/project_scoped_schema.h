// The item of the schema flow and the producer contract of the schema
// providers.
//
// A schema provider hands `ProjectScopedSchema` items to the work pool on an
// unbuffered channel that it never closes; the pool gives each to the
// exporter registered for the type, which sends it and reports the outcome
// through the item's callbacks. The providers set only the error callback, to
// forget what they sent last so that their next poll sends again; the
// callbacks run on the exporter's task.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "kvo-api-sentrel-ingest/kvo_api_sentrel_ingest.pb.h"
#include "workpool/exporter.h"
#include "workpool/provider_workpool.h"

namespace sentrel::schema::exporter {

using FullSchema = ::sentrel_ingest::v1::FullSchema;
using CallbackHandler = workpool::CallbackHandler<FullSchema>;

struct ProjectScopedSchema {
  std::string project_id;  // sent in the project header
  FullSchema schema;
  std::shared_ptr<const CallbackHandler> callbacks;  // may be null
};

// A schema provider. `Start` launches its tasks and returns the channel its
// items arrive on (values of type ProjectScopedSchema), or throws.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::string ID() const = 0;
  virtual std::shared_ptr<workpool::ItemChannel> Start(const Context& ctx, int max_workers) = 0;
};

}  // namespace sentrel::schema::exporter
