// The AzureDNSZone and DPWorkloadSpireEntry validators.
#include <fmt/format.h>

#include "base/error.h"
#include "carried/apis/dataplane/checks.h"
#include "carried/apis/dataplane/types.h"
#include "carried/apis/dataplane/webhook_support.h"
#include "carried/apis/dataplane/webhooks.h"
#include "log/log.h"
#include "platform/webhook/builder.h"

namespace sentrel::apis::dataplane {

namespace meta = platform::kube::meta;

namespace {

const ::sentrel::log::Logger& ZoneLog() {
  static const ::sentrel::log::Logger logger =
      ::sentrel::log::Default().Named("azurednszone-resource");
  return logger;
}
const ::sentrel::log::Logger& SpireEntryLog() {
  static const ::sentrel::log::Logger logger =
      ::sentrel::log::Default().Named("dpworkloadspireentry-resource");
  return logger;
}

const AzureDNSZone& ExpectZone(const meta::TypedObject& o) {
  const AzureDNSZone* z = o.As<AzureDNSZone>();
  if (z == nullptr) throw Error("expected AzureDNSZone, got " + webhook_support::KindOf(o));
  return *z;
}

class AzureDNSZoneValidator : public platform::webhook::CustomValidator {
 public:
  std::vector<std::string> ValidateCreate(const Context&, const meta::TypedObject& o) override {
    const AzureDNSZone& z = ExpectZone(o);
    ZoneLog().Info().Str("name", z.metadata.name).Msg("validate create");
    if (z.spec.parent && z.spec.zone_name.find(z.spec.parent->zone_name) == std::string::npos)
      throw Error("zone name must contain parent zone name");
    return {};
  }

  std::vector<std::string> ValidateUpdate(const Context&, const meta::TypedObject& old_o,
                                          const meta::TypedObject& new_o) override {
    const AzureDNSZone& z = ExpectZone(new_o);
    ZoneLog().Info().Str("name", z.metadata.name).Msg("validate update");
    std::vector<CompareResult> changes;
    try {
      if (!old_o.value().has_value()) throw Error("both old and new should not be nil");
      const AzureDNSZone* old_z = old_o.As<AzureDNSZone>();
      if (old_z == nullptr) throw Error("old and new should be the same type");
      changes = ValidateImmutableFields(old_z, &z);
    } catch (const std::exception&) {
      throw Wrap("failed to validate immutable fields");
    }
    if (!changes.empty()) throw Error(ImmutableFieldsRefusal(changes));
    return {};
  }

  std::vector<std::string> ValidateDelete(const Context&, const meta::TypedObject& o) override {
    const AzureDNSZone& z = ExpectZone(o);
    ZoneLog().Info().Str("name", z.metadata.name).Msg("validate delete");
    auto it = z.metadata.annotations.find(AnnotationKey(kDeletionProtectSuffix));
    if (it != z.metadata.annotations.end() && it->second == kProtectionEnabled)
      throw Error("deletion protection is enabled for this resource");
    return {};
  }
};

const DPWorkloadSpireEntry& ExpectSpireEntry(const meta::TypedObject& o) {
  const DPWorkloadSpireEntry* e = o.As<DPWorkloadSpireEntry>();
  if (e == nullptr) throw Error("expected DPWorkloadSpireEntry, got " + webhook_support::KindOf(o));
  return *e;
}

class DPWorkloadSpireEntryValidator : public platform::webhook::CustomValidator {
 public:
  std::vector<std::string> ValidateCreate(const Context&, const meta::TypedObject& o) override {
    const DPWorkloadSpireEntry& e = ExpectSpireEntry(o);
    SpireEntryLog().Info().Str("name", e.metadata.name).Msg("validate create");
    if (e.metadata.name.size() >= 24) throw Error("name length should be less than 24 characters");
    return {};
  }
  std::vector<std::string> ValidateUpdate(const Context&, const meta::TypedObject&,
                                          const meta::TypedObject& new_o) override {
    ExpectSpireEntry(new_o);
    return {};
  }
  std::vector<std::string> ValidateDelete(const Context&, const meta::TypedObject& o) override {
    ExpectSpireEntry(o);
    return {};
  }
};

}  // namespace

void SetupAzureDNSZoneWebhookWithManager(const WebhookManager& mgr) {
  platform::webhook::WebhookBuilder(mgr.scheme)
      .For(GroupVersion().WithKind("AzureDNSZone"))
      .WithValidator(std::make_shared<AzureDNSZoneValidator>())
      .WithAbsentObjects()
      .Complete(mgr.server);
}

void SetupDPWorkloadSpireEntryWebhookWithManager(const WebhookManager& mgr) {
  platform::webhook::WebhookBuilder(mgr.scheme)
      .For(GroupVersion().WithKind("DPWorkloadSpireEntry"))
      .WithValidator(std::make_shared<DPWorkloadSpireEntryValidator>())
      .Complete(mgr.server);
}

}  // namespace sentrel::apis::dataplane
