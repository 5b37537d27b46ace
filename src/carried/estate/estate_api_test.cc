/*
 * Exercises the lookup of an estate item's attribute by its C++ class, over one item whose
 * attributes change from step to step. The item keeps its map in a public member, so the test
 * edits it directly and the next lookup sees the edit. The attributes carry their type text and an
 * optional reason, and a set reason is what makes a lookup yield null.
 */
#include "carried/estate/estate_api.h"

#include <gtest/gtest.h>

namespace sentrel::estate {
namespace {

class Attr : public EstateAttribute {
 public:
  Attr(std::string type, std::optional<std::string> reason)
      : type_(std::move(type)), reason_(std::move(reason)) {}
  std::optional<IneligibilityReason> GetIneligibilityReason() const override {
    if (!reason_) return std::nullopt;
    return IneligibilityReason{*reason_};
  }
  attribute::Type GetType() const override { return type_; }

 private:
  std::string type_;
  std::optional<std::string> reason_;
};
// Adds nothing but a distinct dynamic type: the lookup selects by cast, so neither the type text
// nor the map key decides a match.
class PipelineAttr : public Attr {
 public:
  using Attr::Attr;
};
class OtherAttr : public Attr {
 public:
  using Attr::Attr;
};

class Item : public EstateAPI {
 public:
  std::map<attribute::Type, std::shared_ptr<const EstateAttribute>> attrs;
  std::map<attribute::Type, std::shared_ptr<const EstateAttribute>> Attributes() const override {
    return attrs;
  }
  std::string DisplayName() const override { return "db"; }
  bool HasAttribute(const attribute::Type& t) const override { return attrs.count(t) > 0; }
  bool IsActive() const override { return true; }
  std::string ProjectID() const override { return "p"; }
  std::string ResourceID() const override { return "r"; }
  std::string SourceType() const override { return "onprem"; }
};

TEST(EstateAPITest, AttributeOfAKindWhenEligible) {
  Item item;
  EXPECT_EQ(GetAttributeOrZero<PipelineAttr>(nullptr), nullptr);
  EXPECT_EQ(GetAttributeOrZero<PipelineAttr>(&item), nullptr);
  // The map is no longer empty, but the cast fails for its one entry, so the loop runs out and
  // yields null.
  item.attrs["Other"] = std::make_shared<OtherAttr>("Other", std::nullopt);
  EXPECT_EQ(GetAttributeOrZero<PipelineAttr>(&item), nullptr);
  auto pipeline = std::make_shared<PipelineAttr>("MNEXPipelineCapability", std::nullopt);
  item.attrs["MNEXPipelineCapability"] = pipeline;
  // Pointers are compared, so the lookup must hand out the very object stored, not an equal one.
  EXPECT_EQ(GetAttributeOrZero<PipelineAttr>(&item), pipeline);
  // Replaces the eligible entry under the same key; the cast now succeeds and the reason alone
  // turns the result into null.
  item.attrs["MNEXPipelineCapability"] =
      std::make_shared<PipelineAttr>("MNEXPipelineCapability", "no extension");
  EXPECT_EQ(GetAttributeOrZero<PipelineAttr>(&item), nullptr);
}

}  // namespace
}  // namespace sentrel::estate
