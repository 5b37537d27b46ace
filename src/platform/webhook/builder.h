// The admission-webhook builder: serves one kind's defaulter and validator
// on the webhook server, on paths derived from the kind's group, version and
// kind ("/mutate-<group with dots as dashes>-<version>-<lower-case kind>" and
// "/validate-...").
//
// Objects under review are decoded through a scheme, so a component sees
// the typed record of whatever kind it was sent (and can say which kind it
// got). A defaulter's changes are what differs between the encoding of the
// decoded object and its encoding after defaulting; they are made to the
// posted object, and the patch goes from the posted object to that result.
// So members that the record does not declare are left alone, and the patch
// creates the parents of new members that the posted object lacks (members
// the encoding always writes, such as an empty section, are not added). A
// component refuses a request by throwing: a status error of platform/kube
// (an `ApiError` anywhere in the cause chain) refuses with its Status (code,
// reason, message, details), any other error with code 403 and the error's
// text as the message.
//
// A review without the object a validator operation needs (the object of a
// CREATE or UPDATE, the stored object of an UPDATE or DELETE) is answered
// with 400, unless the builder was asked `WithAbsentObjects`: then the
// validator receives an empty TypedObject (no kind, no value) and decides.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "platform/kube/meta/scheme.h"
#include "platform/webhook/server.h"

namespace sentrel::platform::webhook {

class CustomDefaulter {
 public:
  virtual ~CustomDefaulter() = default;
  virtual void Default(const Context& ctx, platform::kube::meta::TypedObject& object) = 0;
};

// Each operation answers warnings; throwing refuses the request.
class CustomValidator {
 public:
  virtual ~CustomValidator() = default;
  virtual std::vector<std::string> ValidateCreate(
      const Context& ctx, const platform::kube::meta::TypedObject& object) = 0;
  virtual std::vector<std::string> ValidateDelete(
      const Context& ctx, const platform::kube::meta::TypedObject& object) = 0;
  virtual std::vector<std::string> ValidateUpdate(
      const Context& ctx, const platform::kube::meta::TypedObject& old_object,
      const platform::kube::meta::TypedObject& new_object) = 0;
};

// "/mutate-..." or "/validate-..." of `gvk`.
std::string MutatingPath(const platform::kube::meta::GroupVersionKind& gvk);
std::string ValidatingPath(const platform::kube::meta::GroupVersionKind& gvk);

class WebhookBuilder {
 public:
  // `scheme` must outlive the server the webhooks are registered with.
  explicit WebhookBuilder(const platform::kube::meta::Scheme& scheme) : scheme_(scheme) {}

  WebhookBuilder& For(platform::kube::meta::GroupVersionKind gvk);
  WebhookBuilder& WithDefaulter(std::shared_ptr<CustomDefaulter> defaulter);
  WebhookBuilder& WithValidator(std::shared_ptr<CustomValidator> validator);
  // Hands absent objects to the validator as empty TypedObjects.
  WebhookBuilder& WithAbsentObjects();
  // Registers the paths; throws sentrel::Error without a kind or component.
  void Complete(Server& server);

 private:
  const platform::kube::meta::Scheme& scheme_;
  std::optional<platform::kube::meta::GroupVersionKind> gvk_;
  std::shared_ptr<CustomDefaulter> defaulter_;
  std::shared_ptr<CustomValidator> validator_;
  bool absent_objects_ = false;
};

}  // namespace sentrel::platform::webhook
