/*
 * Turns a defaulter and a validator into handlers on the webhook server. Complete registers one
 * handler for each component given, which decodes the posted JSON through the scheme and calls the
 * component; a failed decoding is answered with 400, an exception of the component through
 * RefusalFor. For a defaulter, the object is encoded before and after the call, and WithChanges
 * carries the difference over to the posted JSON. The handlers share ownership of the components
 * and refer to nothing inside the builder, which may be gone by then.
 */
#include "platform/webhook/builder.h"

#include <cctype>

#include "base/error.h"
#include "platform/kube/errors.h"

namespace sentrel::platform::webhook {

namespace {

// Only the group's dots become dashes; the version goes in as it is. Group "networking.k8s.io",
// version "v1" and kind "NetworkPolicy" give "networking-k8s-io-v1-networkpolicy".
std::string PathPart(const platform::kube::meta::GroupVersionKind& gvk) {
  std::string group = gvk.group;
  for (char& c : group)
    if (c == '.') c = '-';
  std::string kind;
  // std::tolower is undefined for negative values, which a plain char can hold, hence the cast.
  for (char c : gvk.kind) kind += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return (group.empty() ? "core" : group) + "-" + gvk.version + "-" + kind;
}

// A refusal for the error a component threw: a status error answers with
// its own Status (code, reason, causes), anything else is a 403 with the
// error's text.
AdmissionResponse RefusalFor(const std::exception& e) {
  if (const auto* status = FindError<kube::ApiError>(e); status != nullptr) {
    if (status->status().is_object()) return RefusedWithStatus(status->status());
    return Errored(status->code(), status->message());
  }
  return Denied(e.what());
}

// `raw` with the changes from `before` to `after` made to it: members that
// differ are set, members gone are removed, parents that `raw` lacks are
// created. Members of `raw` that neither side holds are kept, so the patch
// that the API server applies to `raw` never names a path it lacks.
Json WithChanges(Json raw, const Json& before, const Json& after) {
  // Only three objects can be merged member by member. A scalar or a list is taken whole from
  // `after`, which also ends the recursion.
  if (!before.is_object() || !after.is_object() || !raw.is_object()) return after;
  for (const auto& [key, value] : before.items())
    if (!after.contains(key)) raw.erase(key);
  for (const auto& [key, value] : after.items()) {
    auto old = before.find(key);
    // A member that defaulting left as it was is skipped even if `raw` lacks it: with `raw`
    // {"a":1,"x":5}, `before` {"a":1,"b":""} and `after` {"a":2,"b":""}, the result is
    // {"a":2,"x":5}.
    if (old != before.end() && *old == value) continue;
    auto at = raw.find(key);
    // For a member new in `after` the base is an empty object, so its nested members all count as
    // changed and are set, while those that only `raw` has stay.
    const Json base = old != before.end() ? *old : Json::object();
    raw[key] = WithChanges(at != raw.end() ? *at : Json::object(), base, value);
  }
  return raw;
}

platform::kube::meta::TypedObject DecodeReviewed(const platform::kube::meta::Scheme& scheme,
                                                 const Json& object) {
  return scheme.FromJson(object);
}

}  // namespace

std::string MutatingPath(const platform::kube::meta::GroupVersionKind& gvk) {
  return "/mutate-" + PathPart(gvk);
}
std::string ValidatingPath(const platform::kube::meta::GroupVersionKind& gvk) {
  return "/validate-" + PathPart(gvk);
}

WebhookBuilder& WebhookBuilder::For(platform::kube::meta::GroupVersionKind gvk) {
  gvk_ = std::move(gvk);
  return *this;
}
WebhookBuilder& WebhookBuilder::WithDefaulter(std::shared_ptr<CustomDefaulter> defaulter) {
  defaulter_ = std::move(defaulter);
  return *this;
}
WebhookBuilder& WebhookBuilder::WithValidator(std::shared_ptr<CustomValidator> validator) {
  validator_ = std::move(validator);
  return *this;
}
WebhookBuilder& WebhookBuilder::WithAbsentObjects() {
  absent_objects_ = true;
  return *this;
}

void WebhookBuilder::Complete(Server& server) {
  // Both checks come before the first Register, so a builder that lacks something leaves no path
  // behind.
  if (!gvk_) throw Error("webhook builder: no kind given");
  if (!defaulter_ && !validator_) throw Error("webhook builder: no defaulter or validator given");
  const platform::kube::meta::Scheme* scheme = &scheme_;
  if (defaulter_) {
    auto defaulter = defaulter_;
    server.Register(MutatingPath(*gvk_),
                    [scheme, defaulter](const Context& ctx, const AdmissionRequest& request) {
                      platform::kube::meta::TypedObject object;
                      try {
                        object = DecodeReviewed(*scheme, request.object);
                      } catch (const std::exception& e) {
                        return Errored(400, e.what());
                      }
                      // Encoded ahead of the call, since Default changes `object` in place.
                      const Json before = scheme->ToJson(object);
                      try {
                        defaulter->Default(ctx, object);
                      } catch (const std::exception& e) {
                        return RefusalFor(e);
                      }
                      return PatchResponse(request.object, WithChanges(request.object, before,
                                                                       scheme->ToJson(object)));
                    });
  }
  if (validator_) {
    auto validator = validator_;
    const bool absent_objects = absent_objects_;
    server.Register(
        ValidatingPath(*gvk_),
        [scheme, validator, absent_objects](const Context& ctx, const AdmissionRequest& request) {
          platform::kube::meta::TypedObject object;
          platform::kube::meta::TypedObject old_object;
          auto decode = [&](const Json& raw) {
            if (absent_objects && raw.is_null()) return platform::kube::meta::TypedObject();
            return DecodeReviewed(*scheme, raw);
          };
          try {
            // CREATE needs the new object, DELETE the stored one, UPDATE both. Another operation,
            // such as CONNECT, has its object decoded too, then matches no validator call below
            // and is allowed.
            if (request.operation != "DELETE") object = decode(request.object);
            if (request.operation == "UPDATE" || request.operation == "DELETE")
              old_object = decode(request.old_object);
          } catch (const std::exception& e) {
            return Errored(400, e.what());
          }
          try {
            if (request.operation == "CREATE")
              validator->ValidateCreate(ctx, object);
            else if (request.operation == "UPDATE")
              validator->ValidateUpdate(ctx, old_object, object);
            else if (request.operation == "DELETE")
              validator->ValidateDelete(ctx, old_object);
          } catch (const std::exception& e) {
            return RefusalFor(e);
          }
          return Allowed();
        });
  }
}

}  // namespace sentrel::platform::webhook
