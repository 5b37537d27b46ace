#include "agent/kubernetes_access.h"

#include "agent/startup_checks.h"
#include "apis/postgres/keys.h"
#include "apis/shared_scheme.h"
#include "config/domains.h"
#include "log/log.h"
#include "platform/kube/discovery.h"
#include "platform/kube/in_cluster_config.h"

namespace sentrel::agent {

// The configuration's default keys and the operator's API types each name the
// operator's domain in their own layer; they must be the same domain.
static_assert(config::kOperatorDomain == apis::postgres::kOperatorDomain);

std::unique_ptr<KubernetesAccess> InitKubernetes(const Context& ctx,
                                                 const config::AgentConfiguration& cfg) {
  auto access = std::make_unique<KubernetesAccess>();
  try {
    access->rest = std::make_shared<platform::kube::RestClient>(AgentRestConfig());
    access->mapper = std::make_shared<platform::kube::RestMapper>(
        std::make_shared<platform::kube::Discovery>(access->rest));
    access->scheme = std::make_unique<platform::kube::meta::Scheme>();
    apis::AddSharedKinds(*access->scheme);
    access->manager = std::make_unique<platform::kube::Manager>(
        access->rest, access->mapper,
        platform::kube::ManagerOptions{.scheme = access->scheme.get()});
    access->manager->Start(ctx);
  } catch (const platform::kube::NotInClusterError& e) {
    if (NeedsKubernetes(cfg)) {
      log::Error().Err(e).Msg("error initializing Kubernetes client");
      throw;
    }
    log::Info().Msg("not running in a Kubernetes cluster, going on without Kubernetes access");
    return nullptr;
  } catch (const std::exception& e) {
    log::Error().Err(e).Msg("error initializing Kubernetes client");
    if (NeedsKubernetes(cfg)) throw;
    return nullptr;
  }
  return access;
}

}  // namespace sentrel::agent
