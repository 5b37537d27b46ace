// Keeps the Secrets that injected agents mount (the server's CA certificate
// and the agent's access key, copied from this agent's configuration) in
// every namespace whose `clusterresource-name` label under the agent domain
// has a non-empty value.
//
// Both Secrets are owned by their Namespace (controller reference), so an
// edit or a deletion of either brings its Namespace back and it is restored.
// One reconcile writes at most one Secret, the CA certificate first; the
// event of that write triggers the next. Only the data are compared: a
// Secret that differs in type, labels or owners alone is left as it is.
// Whoever may label a namespace can thereby have the agent's access key
// copied into it.
#pragma once

#include <memory>
#include <optional>

#include "apis/core/namespace.h"
#include "apis/core/secret.h"
#include "base/context.h"
#include "config/configuration.h"
#include "platform/kube/controller.h"
#include "platform/kube/manager.h"

namespace sentrel::kube::clustercontrollers {

// "<agent domain>/clusterresource-name".
std::string ClusterResourceNameLabel();

class NamespaceReconciler : public platform::kube::Reconciler {
 public:
  NamespaceReconciler(platform::kube::Client& client, config::AgentConfiguration cfg);

  platform::kube::Result Reconcile(const Context& ctx,
                                   const platform::kube::Request& request) override;

  // The Secrets as this agent's configuration wants them in `ns`; none when
  // the setting is empty. The CA file is read on every call (at most 1 MiB);
  // a read failure throws.
  std::optional<apis::core::Secret> BuildCACertSecret(const apis::core::Namespace& ns) const;
  std::optional<apis::core::Secret> BuildAccessKeySecret(const apis::core::Namespace& ns) const;

 private:
  // True when it wrote the Secret.
  bool ReconcileSecrets(const Context& ctx, const apis::core::Namespace& ns);
  bool ReconcileSecret(const Context& ctx, const apis::core::Secret& desired);

  platform::kube::Client& client_;
  const config::AgentConfiguration cfg_;
};

// Registers the namespace controller with `manager` unless the operator is
// disabled or the controller is switched off; throws the builder's error.
void NewNamespaceController(const Context& ctx, platform::kube::Manager& manager,
                            const config::AgentConfiguration& cfg);

}  // namespace sentrel::kube::clustercontrollers
