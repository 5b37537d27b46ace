#include "carried/apis/agent/clusterwrapper_webhook.h"

#include <fmt/format.h>

#include <memory>

#include "apis/agent/register.h"
#include "log/log.h"
#include "platform/kube/errors.h"

namespace sentrel::apis::agent {

namespace meta = platform::kube::meta;

namespace {

constexpr char kClusterWrapperKind[] = "ClusterWrapper";

log::Logger ClusterWrapperLog() { return log::Default().Named("clusterwrapper-resource"); }

void LogClusterWrapper(const ClusterWrapper& w, const char* message) {
  ClusterWrapperLog().Info().Str("name", w.metadata.name).Msg(message);
}

const ClusterWrapper& ExpectClusterWrapper(const meta::TypedObject& o, const char* message) {
  const auto* w = o.As<ClusterWrapper>();
  if (w == nullptr) throw platform::kube::NewBadRequest(message);
  return *w;
}

}  // namespace

void validateGeneratedPGResources(const ClusterWrapper& wrapper) {
  const auto& primary = wrapper.spec.primary_resource;
  if (!primary) return;
  if (wrapper.spec.pg_resources.contains(*primary)) return;
  throw Error(
      fmt::format("primaryResource {} does not exist in the resources definition", *primary));
}

meta::FieldErrors validateSoftDeleteUpdate(const ClusterWrapper& old_wrapper,
                                           const ClusterWrapper& new_wrapper) {
  if (!old_wrapper.spec.soft_deleted || new_wrapper.spec.soft_deleted) return {};
  return {meta::FieldValueInvalid("spec.softDeleted",
                                  Encode(new_wrapper).value("spec", json::Json::object()),
                                  "Deleted ClusterWrapper cannot be undeleted")};
}

std::vector<std::string> ClusterWrapperValidator::ValidateCreate(const Context&,
                                                                 const meta::TypedObject& object) {
  const ClusterWrapper& w = ExpectClusterWrapper(object, "expected a ClusterWrapper object");
  LogClusterWrapper(w, "validate create");
  validateGeneratedPGResources(w);
  return {};
}

std::vector<std::string> ClusterWrapperValidator::ValidateUpdate(
    const Context&, const meta::TypedObject& old_object, const meta::TypedObject& new_object) {
  const ClusterWrapper& old_w =
      ExpectClusterWrapper(old_object, "expected an old ClusterWrapper object for update");
  const ClusterWrapper& new_w =
      ExpectClusterWrapper(new_object, "expected a new ClusterWrapper object for update");
  LogClusterWrapper(new_w, "validate update");
  meta::FieldErrors errors = validateSoftDeleteUpdate(old_w, new_w);
  if (errors.empty()) return {};
  throw platform::kube::NewInvalid(GroupVersion().group, kClusterWrapperKind, new_w.metadata.name,
                                   errors);
}

std::vector<std::string> ClusterWrapperValidator::ValidateDelete(const Context&,
                                                                 const meta::TypedObject& object) {
  const ClusterWrapper& w = ExpectClusterWrapper(object, "expected a ClusterWrapper object");
  LogClusterWrapper(w, "validate delete");
  return {};
}

void SetupClusterWrapperWebhookWithManager(const meta::Scheme& scheme,
                                           platform::webhook::Server& server) {
  platform::webhook::WebhookBuilder(scheme)
      .For(GroupVersion().WithKind(kClusterWrapperKind))
      .WithValidator(std::make_shared<ClusterWrapperValidator>())
      .Complete(server);
}

}  // namespace sentrel::apis::agent
