// The failure answers of the fake API server: Status objects with the code,
// reason, message and details a real server sends for the same fault, so
// that a client prints and classifies them as it would in a cluster.
#pragma once

#include <string>
#include <vector>

#include "testing/fake_kube/object.h"

namespace sentrel::testing::fake_kube {

Json StatusBody(int code, std::string_view reason, const std::string& message,
                Json details = nullptr);

// A failure with `reason`, or the code's reason (apis/meta's table) when
// empty.
Reply Fail(int code, const std::string& message, std::string_view reason = "",
           Json details = nullptr);

// "configmaps \"a\" not found", details naming the resource.
Reply NotFound(const FakeKind& kind, const std::string& name);
Reply AlreadyExists(const FakeKind& kind, const std::string& name);
// "Operation cannot be fulfilled on <resource> \"<name>\": <why>".
Reply Conflict(const FakeKind& kind, const std::string& name, const std::string& why);
// The stale resource version of an update or patch.
Reply StaleVersion(const FakeKind& kind, const std::string& name);
// 410 Expired: a watch or list from a version the history no longer has.
Reply Expired(const std::string& message);
// The path names no served resource.
Reply NoResource();
Reply MethodNotAllowed();

// One field error of a 422 answer.
struct FieldError {
  std::string type;    // "FieldValueInvalid", "FieldValueRequired", "FieldValueForbidden"
  std::string field;   // "metadata.name"
  std::string detail;  // what is wrong, after the value

  // The cause message: `Invalid value: "x": <detail>`, `Required value`, ...
  std::string Body(const Json& value) const;
};
struct FieldErrors {
  std::vector<std::pair<FieldError, Json>> errors;  // with the offending value

  void Add(FieldError error, Json value = nullptr) {
    errors.emplace_back(std::move(error), std::move(value));
  }
  bool empty() const { return errors.empty(); }
};
// 422 Invalid: "<Kind[.group]> \"<name>\" is invalid: <field>: <body>[, ...]",
// details with the kind (not the resource) and one cause per error.
Reply Invalid(const FakeKind& kind, const std::string& name, const FieldErrors& errors);

}  // namespace sentrel::testing::fake_kube
