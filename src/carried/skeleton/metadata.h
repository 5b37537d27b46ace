// Request-scoped values that services built on the shared library carry with
// a request and that its logger writes with every entry.
//
//   auto rc = skeleton::RequestContext(ctx)
//                 .With(skeleton::kServiceName, "regions")
//                 .With(skeleton::kSessionID, session);
//
// A value is any type; the logger reads the texts and counts a value of
// another type as empty. Copies share nothing mutable: `With` returns a new
// context and leaves the receiver unchanged.
#pragma once

#include <any>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"

namespace sentrel::skeleton {

// A context key; its text form is the text itself.
using Key = std::string;

inline const Key kServiceName = "service-name";
inline const Key kServiceVersion = "service-version";
inline const Key kMethod = "method";
inline const Key kSessionID = "session-id";
inline const Key kRequestID = "request-id";
inline const Key kParentRequestID = "parent-request-id";

class RequestContext {
 public:
  RequestContext() = default;
  explicit RequestContext(Context ctx) : ctx_(std::move(ctx)) {}

  const Context& context() const { return ctx_; }

  RequestContext With(const Key& key, std::any value) const {
    RequestContext out = *this;
    out.values_[key] = std::move(value);
    return out;
  }
  // The fields logged whole, as one nested value, with every entry.
  RequestContext WithLogFields(nlohmann::json fields) const {
    RequestContext out = *this;
    out.log_fields_ = std::move(fields);
    return out;
  }

  const std::any* Value(const Key& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
  }
  // The value under `key` when it is a text, else "".
  std::string Text(const Key& key) const {
    const std::any* v = Value(key);
    if (v == nullptr) return {};
    if (const auto* s = std::any_cast<std::string>(v)) return *s;
    if (const auto* c = std::any_cast<const char*>(v)) return *c ? *c : "";
    return {};
  }
  const std::optional<nlohmann::json>& log_fields() const { return log_fields_; }

 private:
  Context ctx_;
  std::map<Key, std::any, std::less<>> values_;
  std::optional<nlohmann::json> log_fields_;
};

}  // namespace sentrel::skeleton
