// The pipeline capability of an estate item: an item that can own AI
// pipelines carries an attribute whose enricher fills in, for each pipeline,
// where it comes from (the origin of the public pipeline message) and the
// platform's view of its record.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "carried/estate/estate_api.h"

namespace sentr::api::v1 {
class Pipeline;
}  // namespace sentr::api::v1

namespace sentrel {
class Context;
namespace apis::agent {
struct MNEXPipelineRecord;
}  // namespace apis::agent
}  // namespace sentrel

namespace sentrel::estate {

inline constexpr char kPipelineCapabilityAttributeType[] = "MNEXPipelineCapability";

class PipelineConfigEnricher {
 public:
  virtual ~PipelineConfigEnricher() = default;
  // Fills the origin of the message.
  virtual void EnrichPipelineOrigin(::sentr::api::v1::Pipeline& pipeline) const = 0;
  virtual void EnrichRecord(const Context& ctx, apis::agent::MNEXPipelineRecord& record) const = 0;
};

class PipelineCapabilityAttribute final : public EstateAttribute {
 public:
  explicit PipelineCapabilityAttribute(std::shared_ptr<const PipelineConfigEnricher> enricher)
      : enricher_(std::move(enricher)) {}

  std::optional<IneligibilityReason> GetIneligibilityReason() const override {
    return std::nullopt;
  }
  attribute::Type GetType() const override { return kPipelineCapabilityAttributeType; }
  const std::shared_ptr<const PipelineConfigEnricher>& Enricher() const { return enricher_; }

 private:
  std::shared_ptr<const PipelineConfigEnricher> enricher_;
};

}  // namespace sentrel::estate
