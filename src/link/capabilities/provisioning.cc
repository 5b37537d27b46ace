// The provisioning capability: what the server may provision at this
// location.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "config/domains.h"
#include "link/capabilities/providers.h"
#include "log/log.h"
#include "platform/kube/meta/quantity.h"

namespace sentrel::link::capabilities {
namespace {

namespace pb = ::sentrel_stream::v1;
using platform::kube::meta::Quantity;

// The annotation by which Kubernetes marks the default storage class; it counts only with the
// value "true".
constexpr const char* kDefaultStorageClassAnnotation =
    "storageclass.kubernetes.io/is-default-class";

// Label key, under the agent's own domain, that keeps a storage class or snapshot class out of
// discovery when its value is "true".
std::string ExcludeStorageLabel() {
  return fmt::format("{}/exclude-storage-from-dbaas", config::kAgentDomain);
}

// Matches without regard to ASCII case, so "AWS" and "aws" are the same; an empty or other name
// gives Unknown instead of an error.
pb::LoadBalancerProvider LoadBalancerProviderOf(const std::string& provider) {
  std::string p = AsciiLower(provider);
  if (p == "aws") return pb::LoadBalancerProviderAWS;
  if (p == "gcp") return pb::LoadBalancerProviderGCP;
  if (p == "azure") return pb::LoadBalancerProviderAzure;
  return pb::LoadBalancerProviderUnknown;
}

// The starting point for the general limits and for each architecture: a minimum of zero and "-1",
// meaning no limit, as maximum.
pb::ResourceLimits BaseLimits() {
  pb::ResourceLimits limits;
  limits.mutable_cpu()->set_minimum("0");
  limits.mutable_cpu()->set_maximum("-1");
  limits.mutable_memory()->set_minimum("0");
  limits.mutable_memory()->set_maximum("-1");
  limits.mutable_disk()->set_minimum("0");
  limits.mutable_disk()->set_maximum("-1");
  return limits;
}

// An empty string means "not configured" and keeps the present value, so a range may override just
// one end. An explicit "0" is not empty and does take effect. A template, so that it accepts
// whatever message types the CPU, memory and disk limits have.
template <typename Limits>
void Override(Limits* limits, const config::ResourceRange& range) {
  if (!range.minimum.empty()) limits->set_minimum(range.minimum);
  if (!range.maximum.empty()) limits->set_maximum(range.maximum);
}

void ApplyOverrides(pb::ResourceLimits* limits, const config::ResourceRange& cpu,
                    const config::ResourceRange& memory, const config::ResourceRange& disk) {
  Override(limits->mutable_cpu(), cpu);
  Override(limits->mutable_memory(), memory);
  Override(limits->mutable_disk(), disk);
}

// Picks the overrides configured for one architecture. The result is a reference, either into `o`,
// which must outlive its use, or to a static default for other architectures.
const config::ResourceOverrides& OverridesOf(const config::ResourceLimitsOverrides& o,
                                             sentr::model::PostgresArchitecture arch) {
  switch (arch) {
    case sentr::model::PSR:
      return o.psr;
    case sentr::model::MVK:
      return o.mvk;
    case sentr::model::ANALYTICS:
      return o.analytics;
    case sentr::model::OXU:
      return o.oxu;
    default:
      break;
  }
  static const config::ResourceOverrides kNone;
  return kNone;
}

// The largest allocatable CPU and memory of the selected nodes, from zero;
// nullopt when no node is selected, so that the limits stay "no limit"
// instead of becoming the negative ballast.
std::optional<std::pair<Quantity, Quantity>> DiscoverNodeLimits(
    const Context& ctx, ClusterReader& reader, const config::ResourceLimitsCapability& settings) {
  // A default-constructed selector matches all nodes, so parsing is needed only for a configured
  // one. A selector that does not parse throws, and the caller then keeps the default limits.
  platform::kube::meta::Selector selector;
  if (!settings.discovery.label_selector.empty()) {
    selector = platform::kube::meta::Selector::Parse(settings.discovery.label_selector);
  }
  std::vector<apis::core::Node> nodes = reader.ListNodes(ctx, selector);
  if (nodes.empty()) return std::nullopt;
  // CPU and memory are maximized independently, so the pair may come from two nodes: with 8 CPUs
  // and 16Gi on one and 4 CPUs and 64Gi on the other, the result is 8 CPUs and 64Gi. A node that
  // does not list a resource is passed over for that resource.
  Quantity cpu, memory;
  for (const auto& node : nodes) {
    const auto& allocatable = node.status.allocatable;
    if (auto it = allocatable.find("cpu"); it != allocatable.end() && it->second > cpu) {
      cpu = it->second;
    }
    if (auto it = allocatable.find("memory"); it != allocatable.end() && it->second > memory) {
      memory = it->second;
    }
  }
  return std::make_pair(cpu, memory);
}

// Reduces a discovered maximum by the configured reserve: 16Gi less a ballast of 1Gi leaves 15Gi.
// The value -1 stands for "no limit" and must stay exactly that, so it is returned untouched;
// subtracting from it would produce a meaningless negative limit. A ballast that does not parse is
// logged under `failure` and leaves the maximum whole.
void SubtractBallast(Quantity& maximum, const std::string& ballast, const char* failure) {
  if (maximum == Quantity::FromInt(-1) || ballast.empty()) return;
  try {
    maximum.Sub(Quantity::Parse(ballast));
  } catch (const std::exception& e) {
    log::Error().Err(e).Msg(failure);
  }
}

bool Excluded(const platform::kube::meta::ObjectMeta& metadata) {
  auto it = metadata.labels.find(ExcludeStorageLabel());
  return it != metadata.labels.end() && it->second == "true";
}

// Builds the storage part from the cluster alone, without the configured classes. A failure to
// list storage classes goes to the caller, while a failure to list snapshot classes only leaves
// those out.
pb::StorageCapability DiscoverStorage(const Context& ctx, ClusterReader& reader) {
  std::vector<apis::core::StorageClass> classes = reader.ListStorageClasses(ctx);
  std::vector<apis::core::VolumeSnapshotClass> snapshot_classes;
  // A cluster need not serve volume snapshots at all, so this failure is logged at info level and
  // the list stays empty.
  try {
    snapshot_classes = reader.ListVolumeSnapshotClasses(ctx);
  } catch (const std::exception& e) {
    log::Info().Err(e).Msg(
        "volumesnapshot capabilities not detected, continuing without volume snapshot classes");
  }
  pb::StorageCapability out;
  // Points into `classes`, which is not modified after this, so the pointers stay valid for the
  // matching below.
  std::vector<const apis::core::StorageClass*> kept;
  for (const auto& sc : classes) {
    if (Excluded(sc.metadata)) {
      log::Debug()
          .Str("storageclass", sc.metadata.name)
          .Msg("excluded by label from dbaas discovery");
      continue;
    }
    out.add_storage_class_names(sc.metadata.name);
    kept.push_back(&sc);
    auto d = sc.metadata.annotations.find(kDefaultStorageClassAnnotation);
    // If several kept classes carry the annotation, the last one listed wins; an excluded class
    // cannot become the default.
    if (d != sc.metadata.annotations.end() && d->second == "true") {
      out.set_default_storage_class_name(sc.metadata.name);
    }
  }
  for (const auto& vsc : snapshot_classes) {
    if (Excluded(vsc.metadata)) {
      log::Debug()
          .Str("volumesnapshotclass", vsc.metadata.name)
          .Msg("excluded by label from dbaas discovery");
      continue;
    }
    // Pairs a snapshot class with each kept storage class whose provisioner is its driver. One
    // snapshot class shared by two storage classes therefore gives two entries with the same name,
    // and one without a match gives none.
    for (const auto* sc : kept) {
      if (sc->provisioner != vsc.driver) continue;
      auto* entry = out.add_volumesnapshot_class_names();
      entry->set_name(vsc.metadata.name);
      entry->set_storage_class_name(sc->metadata.name);
    }
  }
  return out;
}

// Converts the fields that file images and discovered images share. The URL is built as
// "<url>:<tag>", and AssembleImageSet later compares images by exactly this string; the digest is
// kept apart and plays no part in that comparison.
pb::Image FileImage(const std::string& type, const images::imageset::Image& image) {
  pb::Image out;
  out.mutable_image_ref()->set_url(image.url + ":" + image.tag);
  out.mutable_image_ref()->set_digest(image.sha);
  auto* m = out.mutable_image_metadata();
  m->set_type(type);
  m->set_version(image.version);
  m->set_major_version(static_cast<uint32_t>(image.major_version));
  m->set_flavor(image.flavor);
  m->set_architecture(image.architecture);
  for (const auto& e : image.extensions) m->add_extensions(e);
  for (auto a : images::imageset::APIModel(image.SupportedPGArchitectures()))
    m->add_pg_architectures(a);
  m->set_supports_tde(image.SupportsTDE());
  return out;
}

// Starts from the FileImage conversion and adds the details reported only for discovered images,
// such as repository data and extension versions.
pb::Image DiscoveredImage(const std::string& type, const images::imageset::Image& image) {
  pb::Image out = FileImage(type, image);
  auto* m = out.mutable_image_metadata();
  for (const auto& e : image.pg_extensions) {
    auto* x = m->add_pg_extensions();
    x->set_name(e.name);
    x->set_version(e.version);
    x->set_description(e.description);
    x->set_is_vtl_official_release(e.is_vtl_official_release);
  }
  m->set_repository_name(image.repository_name);
  m->set_repository_description(image.repository_description);
  // Without a known creation time the field stays unset, so it cannot be mistaken for the epoch.
  if (image.create_time) {
    m->mutable_create_time()->set_seconds(image.create_time->seconds);
    m->mutable_create_time()->set_nanos(image.create_time->nanos);
  }
  m->set_base_image(image.base_image);
  m->set_is_vtl_official_release(image.is_vtl_official_release);
  m->set_size(image.size);
  for (const auto& text : image.platform_architectures) {
    sentr::model::Architecture arch;
    // The text must equal an enumerator name exactly; an unknown one is logged and dropped, and
    // the rest of the image is kept.
    if (!sentr::model::Architecture_Parse(text, &arch)) {
      log::Warn().Str("architecture", text).Msg("unknown platform architecture");
      continue;
    }
    m->add_platform_architectures(arch);
  }
  m->set_image_tag_id(image.tag_id);
  m->set_repository_id(image.repository_id);
  return out;
}

// The image set of the files and of image discovery; nullopt while
// discovery has not produced a set yet.
std::optional<pb::ImageSet> AssembleImageSet(const config::ImagesCapability& settings,
                                             ImagesetProvider* provider) {
  pb::ImageSet out;
  try {
    // All files are parsed before the first image is converted, so one unreadable file discards
    // the images of all files, not just its own. Discovery below still goes ahead.
    std::vector<images::imageset::ImageSet> files;
    for (const auto& path : settings.discovery.filepath.paths) {
      files.push_back(images::imageset::ParseImagesetFromFile(path));
    }
    for (const auto& set : files) {
      for (const auto& [type, images] : set.images) {
        for (const auto& image : images) *out.add_images() = FileImage(type, image);
      }
    }
  } catch (const std::exception& e) {
    log::Error().Err(e).Msg("failed to get image set from filepath");
    out.clear_images();
  }
  // Without a provider the images from the files are the whole answer.
  if (provider == nullptr) {
    log::Warn().Msg(
        "image autodiscovery provider not initialized but discovery is enabled, disabling "
        "autodiscovery");
    return out;
  }
  // Holding the shared pointer keeps this set alive through the loop, even if the provider moves
  // on to a newer one.
  std::shared_ptr<const images::imageset::ImageSet> discovered = provider->ImageSet();
  // No set yet means no answer at all: the images already read from files are dropped too, and the
  // caller removes the image set field.
  if (!discovered) {
    log::Warn().Msg(
        "image autodiscovery provider returned nil image set, possibly the cron has not run yet");
    return std::nullopt;
  }
  for (const auto& [type, images] : discovered->images) {
    for (const auto& image : images) {
      pb::Image converted = DiscoveredImage(type, image);
      auto* list = out.mutable_images();
      // A discovered image replaces the one with the same URL and tag in place, so it wins over a
      // file image but keeps its position; others are appended. The search also covers discovered
      // images added earlier in this loop, so a repeated one leaves only its last version.
      auto same = std::find_if(list->begin(), list->end(), [&](const pb::Image& i) {
        return i.image_ref().url() == converted.image_ref().url();
      });
      if (same != list->end()) {
        *same = std::move(converted);
      } else {
        *out.add_images() = std::move(converted);
      }
    }
  }
  return out;
}

// Holds constant copies of the settings and options; each call builds its message from scratch, so
// calls leave nothing behind for one another.
class ProvisioningCapability : public CapabilityProvider {
 public:
  ProvisioningCapability(config::CapabilitiesConfiguration settings,
                         ProvisioningCapabilityOptions options)
      : settings_(std::move(settings)), options_(std::move(options)) {}

  std::optional<LocationCapability> Capability(const Context& ctx) override;

 private:
  const config::CapabilitiesConfiguration settings_;
  const ProvisioningCapabilityOptions options_;
};

// Fills in configured values and defaults first, then lets discovery replace them, and applies
// overrides to the resource limits last. Discovery problems are caught where they occur, so the
// sections already filled keep their values.
std::optional<LocationCapability> ProvisioningCapability::Capability(const Context& ctx) {
  const config::ProvisioningCapabilityConfiguration& p = settings_.provisioning;
  // A disabled capability is reported as absent, not as an empty message.
  if (!p.enabled) return std::nullopt;

  LocationCapability result;
  pb::ProvisioningCapability& out = *result.mutable_provisioning();

  auto* label = out.mutable_managed_by_label();
  label->set_key(p.managed_by_label);
  label->set_value(options_.managing_server_id.empty() ? "managed" : options_.managing_server_id);
  out.mutable_certificate_issuers();

  auto* networking = out.mutable_networking();
  auto* lb = networking->mutable_load_balancer();
  lb->set_private_enabled(p.networking.load_balancer.private_enabled);
  lb->set_public_enabled(p.networking.load_balancer.public_enabled);
  lb->set_allowlisting_enabled(p.networking.load_balancer.allow_listing_enabled);
  lb->set_custom_annotations_enabled(p.networking.load_balancer.custom_annotations_enabled);
  lb->set_provider(LoadBalancerProviderOf(p.networking.provider));
  lb->set_openshift(p.networking.openshift);
  networking->mutable_node_port()->set_enabled(p.networking.node_port.enabled);
  networking->mutable_node_port()->set_allowlisting_enabled(
      p.networking.node_port.allow_listing_enabled);
  networking->set_domain(p.networking.domain);

  *out.mutable_resource_limits() = BaseLimits();
  // One entry per architecture, with its own minimums. ANALYTICS matches neither branch and keeps
  // the minimum of zero from BaseLimits.
  for (auto arch :
       {sentr::model::PSR, sentr::model::MVK, sentr::model::ANALYTICS, sentr::model::OXU}) {
    auto* entry = out.add_per_arch_resource_limits();
    entry->set_architecture(arch);
    pb::ResourceLimits* limits = entry->mutable_resource_limits();
    *limits = BaseLimits();
    if (arch == sentr::model::PSR) {
      limits->mutable_disk()->set_minimum("4");
      limits->mutable_cpu()->set_minimum("1");
      limits->mutable_memory()->set_minimum("1Gi");
    } else if (arch == sentr::model::MVK || arch == sentr::model::OXU) {
      limits->mutable_disk()->set_minimum("10");
      limits->mutable_cpu()->set_minimum("2");
      limits->mutable_memory()->set_minimum("2Gi");
    }
  }

  // Marks the image set as present though empty, which is what is sent when image discovery is off
  // or not included.
  out.mutable_image_set();
  auto* storage = out.mutable_storage();
  for (const auto& name : p.storage.storage_classes) storage->add_storage_class_names(name);
  for (const auto& vsc : p.storage.volume_snapshot_classes) {
    auto* entry = storage->add_volumesnapshot_class_names();
    entry->set_name(vsc.name);
    entry->set_storage_class_name(vsc.storage_class_name);
  }

  // The section is present only if at least one method is configured. An unknown method throws out
  // of the whole call on purpose; this comes before the discovery steps, so no cluster read is
  // made for a result that would be thrown away.
  if (!p.transparent_data_encryption.methods.empty()) {
    auto* tde = out.mutable_transparent_data_encryption();
    for (const auto& method : p.transparent_data_encryption.methods) {
      auto value = config::TransparentDataEncryptionMethodProtobuf(method);
      if (!value) {
        throw Error(fmt::format("unknown transparent_data_encryption.methods entry: {}", method));
      }
      tde->add_methods(static_cast<pb::TransparentDataEncryptionMethod>(*value));
    }
  }

  const config::ResourceLimitsCapability& rl = p.resource_limits;
  // Both maxima start as "no limit" and stay so when discovery is off, has no client, matches no
  // node or fails. SubtractBallast then leaves them alone and "-1" is sent.
  Quantity cpu_max = Quantity::FromInt(-1);
  Quantity memory_max = Quantity::FromInt(-1);
  if (rl.enable_discovery && options_.clientset) {
    try {
      if (auto found = DiscoverNodeLimits(ctx, *options_.clientset, rl)) {
        cpu_max = found->first;
        memory_max = found->second;
      } else {
        log::Warn()
            .Str("label_selector", rl.discovery.label_selector)
            .Msg("no node matched resource limits discovery, keeping the default limits");
      }
    } catch (const std::exception& e) {
      log::Error().Err(e).Msg("failed to discover resource limits");
    }
  }
  SubtractBallast(cpu_max, rl.ballast.cpu, "failed to parse ballast cpu");
  SubtractBallast(memory_max, rl.ballast.memory, "failed to parse ballast memory");
  // Discovery covers only CPU and memory, so the disk maximum remains "-1" unless an override sets
  // it. The same maxima go to the general limits and to each architecture.
  auto set_maxima = [&](pb::ResourceLimits* limits) {
    limits->mutable_cpu()->set_maximum(cpu_max.String());
    limits->mutable_memory()->set_maximum(memory_max.String());
  };
  set_maxima(out.mutable_resource_limits());
  for (auto& entry : *out.mutable_per_arch_resource_limits()) {
    set_maxima(entry.mutable_resource_limits());
  }

  // Overrides come after discovery and ballast, so a configured maximum is sent as written, with
  // no ballast taken off.
  const config::ResourceLimitsOverrides& o = rl.overrides;
  ApplyOverrides(out.mutable_resource_limits(), o.cpu, o.memory, o.disk);
  for (auto& entry : *out.mutable_per_arch_resource_limits()) {
    ApplyOverrides(entry.mutable_resource_limits(), o.cpu, o.memory, o.disk);
    // The architecture's own range is applied after the general one and so wins: with a general
    // CPU minimum of "3" and one of "2" for PSR, PSR gets "2" and the others, lacking their own,
    // get "3".
    const config::ResourceOverrides& own = OverridesOf(o, entry.architecture());
    ApplyOverrides(entry.mutable_resource_limits(), own.cpu, own.memory, own.disk);
  }

  // Both the setting and the option must ask for images; either one alone leaves the empty image
  // set.
  if (p.images.enable_discovery && options_.include_image_set) {
    if (auto set = AssembleImageSet(p.images, options_.image_set_provider.get())) {
      *out.mutable_image_set() = std::move(*set);
    } else {
      // Clearing the field, instead of leaving it empty, lets the receiver tell "not known yet"
      // from "no images".
      out.clear_image_set();
    }
  }

  if (p.storage.enable_discovery) {
    // The assignment happens only once DiscoverStorage has returned, so a failure keeps the
    // configured classes. Success replaces them entirely; the two lists are not merged. A missing
    // client is thrown as an error to take the same logged path.
    try {
      if (!options_.clientset) throw Error("no kubernetes client");
      *out.mutable_storage() = DiscoverStorage(ctx, *options_.clientset);
    } catch (const std::exception& e) {
      log::Error().Err(e).Msg("failed to discover storage configuration");
    }
  }

  for (const auto& t : p.pg_cluster_tolerations.tolerations) {
    auto* toleration = out.add_pg_cluster_tolerations();
    toleration->set_key(t.key);
    toleration->set_operator_(t.operator_);
    toleration->set_value(t.value);
    toleration->set_effect(t.effect);
    toleration->set_tolerationseconds(t.toleration_seconds);
  }

  // Collected apart so that the field is set only if a usable entry remains; entries with an empty
  // key or value are skipped.
  pb::PgClusterNodeSelector selector;
  for (const auto& entry : p.pg_cluster_node_selector.node_selector) {
    if (entry.key.empty() || entry.value.empty()) continue;
    auto* label_entry = selector.add_node_selector();
    label_entry->set_key(entry.key);
    label_entry->set_value(entry.value);
  }
  if (selector.node_selector_size() > 0) *out.mutable_pg_cluster_node_selector() = selector;

  for (const auto& c : p.topology_spread_constraints.topology_spread_constraints) {
    auto* constraint = out.add_pg_cluster_topology_spread_constraints();
    constraint->set_max_skew(c.max_skew);
    constraint->set_topology_key(c.topology_key);
    // Only the exact text "DoNotSchedule" selects the strict behaviour; anything else, an empty
    // string included, becomes ScheduleAnyway. The pod selector below falls back to all pods in
    // the same way.
    constraint->set_when_unsatisfiable(c.when_unsatisfiable == "DoNotSchedule"
                                           ? pb::WHEN_UNSATISFIABLE_TYPE_DO_NOT_SCHEDULE
                                           : pb::WHEN_UNSATISFIABLE_TYPE_SCHEDULE_ANYWAY);
    constraint->set_pod_selector(c.pod_selector == "MatchDatabasePods"
                                     ? pb::POD_SELECTOR_MATCH_DATABASE_PODS
                                     : pb::POD_SELECTOR_MATCH_ALL_PODS);
    // Left unset when not configured, so that no made-up number is sent.
    if (c.min_domains) constraint->set_min_domains(*c.min_domains);
  }
  return result;
}

}  // namespace

ProvisioningOption WithClientset(std::shared_ptr<ClusterReader> clientset) {
  // The capture is copied, not moved, into the options, so one option can be applied to several
  // providers, which then share the same reader.
  return [clientset = std::move(clientset)](ProvisioningCapabilityOptions& o) {
    o.clientset = clientset;
  };
}

ProvisioningOption WithManagingServerID(std::string server_id) {
  return [server_id = std::move(server_id)](ProvisioningCapabilityOptions& o) {
    o.managing_server_id = server_id;
  };
}

ProvisioningOption WithImageSetProvider(std::shared_ptr<ImagesetProvider> provider) {
  return [provider = std::move(provider)](ProvisioningCapabilityOptions& o) {
    o.image_set_provider = provider;
  };
}

ProvisioningOption WithIncludeImageSet(bool include) {
  return [include](ProvisioningCapabilityOptions& o) { o.include_image_set = include; };
}

// Runs the options over a default set, so a later option of the same kind replaces an earlier one,
// and one not given keeps its default: no client, no image set provider, no image set included.
std::shared_ptr<CapabilityProvider> NewProvisioningCapability(
    config::CapabilitiesConfiguration settings, const std::vector<ProvisioningOption>& options) {
  ProvisioningCapabilityOptions o;
  for (const auto& option : options) option(o);
  return std::make_shared<ProvisioningCapability>(std::move(settings), std::move(o));
}

}  // namespace sentrel::link::capabilities
