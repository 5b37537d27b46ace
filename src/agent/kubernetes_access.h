// The agent's Kubernetes access, built once at start-up when it runs in a
// pod (or beside a cluster, through the kubeconfig that $KUBECONFIG names):
// the REST client, discovery with its mapper, the shared scheme and
// the controller manager (started at once), whose cache serves the
// agent's reads.
#pragma once

#include <memory>

#include "config/configuration.h"
#include "platform/kube/manager.h"
#include "platform/kube/meta/scheme.h"
#include "platform/kube/rest_client.h"
#include "platform/kube/rest_mapper.h"

namespace sentrel::agent {

struct KubernetesAccess {
  std::shared_ptr<platform::kube::RestClient> rest;
  std::shared_ptr<platform::kube::RestMapper> mapper;
  std::unique_ptr<platform::kube::meta::Scheme> scheme;
  std::unique_ptr<platform::kube::Manager> manager;

  ~KubernetesAccess() {
    if (manager) manager->Shutdown();
  }
};

// Null outside a cluster or when the access cannot be built, unless one of
// the providers that need Kubernetes is configured: then the failure ends
// start-up.
std::unique_ptr<KubernetesAccess> InitKubernetes(const Context& ctx,
                                                 const config::AgentConfiguration& cfg);

}  // namespace sentrel::agent
