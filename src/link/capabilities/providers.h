// The three capability providers of a location.
//
//   * Kubernetes flavour: the configured flavour and provider enumerator
//     names; an unknown name fails the capability.
//   * Scenarios: the names marked true in the scenarios file (JSON
//     {"scenarios": {"<name>": true, ...}}); no file configured gives none,
//     an unreadable or malformed file is logged and gives none.
//   * Provisioning: networking, resource limits (from the largest node's
//     allocatable resources less a ballast, then overrides), storage classes
//     (configured or discovered), encryption methods, scheduling constraints,
//     the managed-by label and, when asked to, the image set from files and
//     image discovery. Discovery failures degrade to the configured values;
//     only an unknown encryption method fails the capability.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/configuration.h"
#include "link/capabilities/cluster_reader.h"
#include "link/capabilities/contracts.h"

namespace sentrel::link::capabilities {

struct ProvisioningCapabilityOptions {
  std::shared_ptr<ClusterReader> clientset;  // may be null: no discovery
  std::string managing_server_id;            // empty: the label value "managed"
  std::shared_ptr<ImagesetProvider> image_set_provider;
  bool include_image_set = false;
};

using ProvisioningOption = std::function<void(ProvisioningCapabilityOptions&)>;

ProvisioningOption WithClientset(std::shared_ptr<ClusterReader> clientset);
ProvisioningOption WithManagingServerID(std::string server_id);
ProvisioningOption WithImageSetProvider(std::shared_ptr<ImagesetProvider> provider);
ProvisioningOption WithIncludeImageSet(bool include);

// Options are applied in the order given.
std::shared_ptr<CapabilityProvider> NewProvisioningCapability(
    config::CapabilitiesConfiguration settings,
    const std::vector<ProvisioningOption>& options = {});
std::shared_ptr<CapabilityProvider> NewKubernetesCapability(
    config::KubernetesFlavorConfiguration settings);
std::shared_ptr<CapabilityProvider> NewScenariosCapability(config::ScenariosConfiguration settings);

}  // namespace sentrel::link::capabilities
