// The schema provider of an agent that runs as a sidecar next to one Postgres
// instance ("sidecar-schema").
//
// Once per poll interval (the first time one interval after `Start`) it
// checks that the pod's labels match the configured selector and that the
// pod is no witness node of a distributed cluster, reads the local
// database's full schema and hands it to the work pool when it differs from
// the one sent last, or when the force interval has passed since the last
// send. An export failure (the item's error callback, on the exporter's
// task) forgets the cached schema, so the next tick sends again; a refusal
// of the schema itself (schema::exporter::IsPermanentRefusal) keeps it, so the
// same schema goes again only once it changes or at the force interval.
//
// Threads: `Start` launches one poll task, owned by the provider and joined by
// its destructor. The cached schema is shared with the error callback under
// one lock; the poll task compares only against its own copy. The output
// channel is unbuffered and never closed.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "config/configuration.h"
#include "platform/kube/meta/label_selector.h"
#include "platform/kube/podmeta/pod_meta_fetcher.h"
#include "schema/exporter/project_scoped_schema.h"
#include "schema/fetcher.h"

namespace sentrel::schema::provider {

inline constexpr const char* kSidecarProviderID = "sidecar-schema";

class SidecarSchemaProvider : public schema::exporter::Provider {
 public:
  // `fetcher` reads the local database; `Init` is called by `Start` when it
  // is an InitFetcher.
  SidecarSchemaProvider(std::string project_id, const config::ContainerConfiguration& container,
                        std::shared_ptr<schema::Fetcher> fetcher, Clock& clock = RealClock());
  ~SidecarSchemaProvider() override;
  SidecarSchemaProvider(const SidecarSchemaProvider&) = delete;
  SidecarSchemaProvider& operator=(const SidecarSchemaProvider&) = delete;

  std::string ID() const override { return kSidecarProviderID; }
  // Throws "failed to init schema fetcher: <cause>"; nothing is started then.
  std::shared_ptr<workpool::ItemChannel> Start(const Context& ctx, int max_workers) override;

 private:
  struct Cache {
    std::mutex mu;  // guards schema
    std::optional<schema::exporter::FullSchema> schema;
  };

  void Poll(const Context& ctx);
  void Tick(const Context& ctx, TimePoint& last_send);

  const Duration interval_;
  const Duration force_update_interval_;
  const std::string project_id_;
  const std::string selector_text_;
  std::optional<platform::kube::meta::Selector> selector_;  // absent when it did not parse
  platform::kube::podmeta::PodMetaFetcher pod_meta_;
  std::shared_ptr<schema::Fetcher> fetcher_;
  Clock& clock_;
  std::shared_ptr<Cache> cache_ = std::make_shared<Cache>();
  std::shared_ptr<const schema::exporter::CallbackHandler> callbacks_;
  std::shared_ptr<workpool::ItemChannel> channel_;
  std::optional<CancelableContext> ctx_;
  std::jthread task_;
};

// The provider over a Postgres fetcher of the container's `local_dsn`.
std::unique_ptr<SidecarSchemaProvider> NewSidecarSchemaProvider(
    const std::string& project_id, const config::SidecarConfiguration& sidecar);

}  // namespace sentrel::schema::provider
