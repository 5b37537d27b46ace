// Objects the server sends to apply or delete, and the versions it reports
// stored.
//
// An applied object is decoded through the shared scheme into the record of
// its kind (so a key the kind does not declare is not applied), labelled as
// managed by this server unless it names a manager already, put in
// "default" when its kind is namespaced and it names no namespace, and
// applied server-side with force under the field manager
// "sentrel-dispatcher" (created when the apply finds nothing). An object
// labelled `<agent domain>/pause-resource-streaming: "true"` is skipped.
// A kind missing from discovery is looked up once more after the cached
// discovery is dropped.
//
// The handler holds no state between messages; the dispatcher's
// sequential "kubernetes-resources" mailbox calls it.
#pragma once

#include <memory>
#include <string>

#include "link/dispatcher/location_handler.h"
#include "link/dispatcher/synced_versions.h"

namespace sentrel::link::dispatcher {

struct KubernetesClientset;

inline constexpr std::string_view kDispatcherFieldManager = "sentrel-dispatcher";

class KubernetesClientMessageHandler : public KubernetesMessageHandler {
 public:
  // `clientset` must have a scheme, a mapper and a dynamic client; `synced`
  // must outlive the handler.
  KubernetesClientMessageHandler(std::shared_ptr<KubernetesClientset> clientset,
                                 std::string managed_by_label, std::string server_id,
                                 SyncedResourceVersionStore* synced);

  void HandleKubernetesApply(
      const Context& ctx, const DispatchConnPtr& conn, const ServerLocationMessage& m,
      const sentrel_stream::v1::ApplyKubernetesResourceMessage& payload) override;
  void HandleKubernetesDelete(
      const Context& ctx, const DispatchConnPtr& conn, const ServerLocationMessage& m,
      const sentrel_stream::v1::DeleteKubernetesResourceMessage& payload) override;
  void HandleKubernetesSyncedResourceVersions(
      const Context& ctx, const DispatchConnPtr& conn, const ServerLocationMessage& m,
      const sentrel_stream::v1::SyncedKubernetesResourceVersionsMessage& payload) override;

 private:
  std::shared_ptr<KubernetesClientset> clientset_;
  const std::string managed_by_label_;
  const std::string server_id_;
  SyncedResourceVersionStore* synced_;
};

}  // namespace sentrel::link::dispatcher
