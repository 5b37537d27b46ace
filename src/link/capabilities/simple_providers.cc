// The Kubernetes flavour and installation-scenario capabilities.
#include <fmt/format.h>

#include <map>

#include "base/file.h"
#include "base/json_parse.h"
#include "link/capabilities/providers.h"
#include "log/log.h"
#include "proto/enum_names.h"

namespace sentrel::link::capabilities {
namespace {

using sentrel_stream::v1::KubernetesFlavor;
using sentrel_stream::v1::KubernetesProvider;

// Turns two pieces of configuration into capability messages, each behind a factory that returns
// the shared provider interface. The flavour provider throws when a configured name is unknown.
// The scenarios provider reads a JSON file on every call and returns nothing when no path is set,
// or when the file cannot be read or parsed, logging a warning in the latter cases.
class KubernetesCapability : public CapabilityProvider {
 public:
  explicit KubernetesCapability(config::KubernetesFlavorConfiguration settings)
      : settings_(std::move(settings)) {}

  std::optional<LocationCapability> Capability(const Context&) override {
    KubernetesFlavor flavor;
    if (!proto::ParseEnum(settings_.flavor, &flavor)) {
      throw Error(fmt::format("unknown kubernetes flavor: {}", settings_.flavor));
    }
    KubernetesProvider provider;
    if (!proto::ParseEnum(settings_.provider, &provider)) {
      throw Error(fmt::format("unknown kubernetes provider: {}", settings_.provider));
    }
    LocationCapability out;
    out.mutable_kubernetes_flavor()->set_flavor(flavor);
    out.mutable_kubernetes_flavor()->set_provider(provider);
    return out;
  }

 private:
  const config::KubernetesFlavorConfiguration settings_;
};

// Decoding is driven by kFields, so a new member is filled from JSON only if it is listed there
// too.
struct ScenariosFile {
  std::map<std::string, bool> scenarios;
  static constexpr auto kFields = json::Fields{
      json::Field{"scenarios", &ScenariosFile::scenarios},
  };
};

// A map of scenario names to booleans.
constexpr size_t kMaxScenariosFileBytes = 1 << 20;

class ScenariosCapability : public CapabilityProvider {
 public:
  explicit ScenariosCapability(config::ScenariosConfiguration settings)
      : settings_(std::move(settings)) {}

  std::optional<LocationCapability> Capability(const Context&) override {
    const std::string& path = settings_.file_path;
    if (path.empty()) return std::nullopt;
    std::string content;
    try {
      content = ReadFileWithin(path, kMaxScenariosFileBytes);
    } catch (const Error& e) {
      log::Warn()
          .Err(e)
          .Str("file_path", path)
          .Msg("failed to read scenarios file, skipping scenarios capability");
      return std::nullopt;
    }
    ScenariosFile parsed;
    try {
      json::Json tree = json::Parse(content);
      // A null document is accepted and leaves the map empty. An array or a plain value throws,
      // and the handler below turns that into a warning.
      if (!tree.is_object() && !tree.is_null()) throw Error("scenarios file is not a JSON object");
      json::DecodeInto(tree, parsed);
    } catch (const std::exception& e) {
      log::Warn()
          .Err(e)
          .Str("file_path", path)
          .Msg("failed to parse scenarios file, skipping scenarios capability");
      return std::nullopt;
    }
    LocationCapability out;
    // Taking the mutable pointer marks the field as present, so a file without available scenarios
    // still yields a capability, with an empty list.
    auto* scenarios = out.mutable_qz_install_scenarios();
    // The map is ordered, so names come out sorted whatever the file's order: {"b": true, "a":
    // true, "c": false} gives a, b.
    for (const auto& [name, available] : parsed.scenarios) {
      if (available) scenarios->add_scenarios(name);
    }
    return out;
  }

 private:
  const config::ScenariosConfiguration settings_;
};

}  // namespace

std::shared_ptr<CapabilityProvider> NewKubernetesCapability(
    config::KubernetesFlavorConfiguration settings) {
  return std::make_shared<KubernetesCapability>(std::move(settings));
}

std::shared_ptr<CapabilityProvider> NewScenariosCapability(
    config::ScenariosConfiguration settings) {
  return std::make_shared<ScenariosCapability>(std::move(settings));
}

}  // namespace sentrel::link::capabilities
