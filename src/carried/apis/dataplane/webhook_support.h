// Pieces shared by the admission components of the data-plane kinds
// (webhooks.h): kind tests with their refusal texts, the label selectors of
// their listings, the logger of a request and the back-quoted text form.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "carried/apis/dataplane/log.h"
#include "platform/kube/meta/scheme.h"

namespace sentrel::apis::dataplane::webhook_support {

// The kind of an object under review, as the refusals name it.
inline const std::string& KindOf(const platform::kube::meta::TypedObject& o) {
  return o.gvk().kind;
}

// The object as a T. An absent object (a review without it) is refused with
// `absent`, another kind with "expected '<kind>', got '<other kind>'".
template <typename T>
const T& ExpectKind(const platform::kube::meta::TypedObject& o, std::string_view kind,
                    std::string_view absent) {
  if (!o.value().has_value()) throw Error(std::string(absent));
  const T* v = o.As<T>();
  if (v == nullptr) throw Error(fmt::format("expected '{}', got '{}'", kind, KindOf(o)));
  return *v;
}

// "<cloud-service label domain>/<suffix>=<value>"; throws
// platform::kube::meta::LabelSelectorError for a value that is no valid label value.
std::string LabelEquals(std::string_view suffix, const std::string& value);

// The selector of the labels organization-id, project-id, cloud-provider and
// location.
std::string RegionLabels(const std::string& organization_id, const std::string& project_id,
                         const std::string& cloud_provider, const std::string& location);

// The logger of a request.
inline log::KubeLogger RequestLogger(const Context& ctx) {
  const skeleton::RequestContext rc(ctx);
  return log::FromContext(&rc);
}

// `s` between back-quotes; in double quotes with escapes (base/text.h
// Quote) when it holds a back-quote, a control character other than tab, a
// byte-order mark or invalid UTF-8.
std::string BackQuote(std::string_view s);

}  // namespace sentrel::apis::dataplane::webhook_support
