// An item of the estate (one database resource the platform knows) with
// typed attributes, each of which may be ineligible for a reason.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace sentrel::estate {

namespace attribute {
// The kind of an attribute, as text.
using Type = std::string;
}  // namespace attribute

struct IneligibilityReason {
  std::string reason;
  const std::string& String() const { return reason; }
};

class EstateAttribute {
 public:
  virtual ~EstateAttribute() = default;
  virtual std::optional<IneligibilityReason> GetIneligibilityReason() const = 0;
  virtual attribute::Type GetType() const = 0;
};

class EstateAPI {
 public:
  virtual ~EstateAPI() = default;
  virtual std::map<attribute::Type, std::shared_ptr<const EstateAttribute>> Attributes() const = 0;
  virtual std::string DisplayName() const = 0;
  virtual bool HasAttribute(const attribute::Type& type) const = 0;
  virtual bool IsActive() const = 0;
  virtual std::string ProjectID() const = 0;
  virtual std::string ResourceID() const = 0;
  virtual std::string SourceType() const = 0;
};

// The item's attribute of kind A when it is eligible, else null.
template <typename A>
std::shared_ptr<const A> GetAttributeOrZero(const EstateAPI* item) {
  if (item == nullptr) return nullptr;
  for (const auto& [type, attr] : item->Attributes()) {
    if (auto a = std::dynamic_pointer_cast<const A>(attr)) {
      return a->GetIneligibilityReason() ? nullptr : a;
    }
  }
  return nullptr;
}

}  // namespace sentrel::estate
