// What the platform knows about one AI pipeline (its status record, its
// configuration record and the estate item that owns it), and its public
// form: the item that the public pipeline service lists and returns.
// Pure functions; safe on any number of threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "apis/agent/mnex_pipeline.h"
#include "carried/estate/estate_api.h"

namespace sentr::api::v1 {
class Pipeline;
enum PipelineStatus : int;
}  // namespace sentr::api::v1

namespace sentrel::ai::pipeline {

struct PipelineInfo {
  const apis::agent::MNEXPipelineRecord* record = nullptr;
  const apis::agent::MNEXPipelineConfig* config = nullptr;
  const estate::EstateAPI* estate_api = nullptr;
};

// The public message; null for an absent bundle or one with neither record.
std::unique_ptr<::sentr::api::v1::Pipeline> ToProto(const PipelineInfo* info);

// The configuration phase decides when it is one of the four phases of
// work; otherwise the status the extension reported.
::sentr::api::v1::PipelineStatus PipelineStatusOf(const PipelineInfo& info);

// The message of the latest failed apply or delete condition; empty when
// neither failed.
std::string ExtractConfigErrorMessage(
    const std::vector<platform::kube::meta::Condition>& conditions);

}  // namespace sentrel::ai::pipeline
