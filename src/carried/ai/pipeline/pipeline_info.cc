/*
 * Builds the public pipeline message from up to three borrowed sources: the status record, the
 * configuration record and the owning estate item. Where both records could answer, the order of
 * preference differs by field: the configuration comes first for the status and the error message,
 * the status record for the id and the pipeline body. The estate item adds only the origin.
 */
#include "carried/ai/pipeline/pipeline_info.h"

#include <chrono>

#include "carried/apis/agent/mnex_pipeline_proto.h"
#include "carried/estate/pipeline_capability.h"
#include "sentr/public/v1/mnex_pipeline.pb.h"

namespace sentrel::ai::pipeline {
namespace {

namespace pv1 = ::sentr::api::v1;
using apis::agent::MNEXPipelineData;

// The result points into the record, so it is valid only while that record lives. Null covers both
// a missing record and a record whose status holds no pipeline yet.
const MNEXPipelineData* PipelineDataOf(const PipelineInfo& info) {
  if (info.record == nullptr || !info.record->status.pipeline) return nullptr;
  return &*info.record->status.pipeline;
}

}  // namespace

pv1::PipelineStatus PipelineStatusOf(const PipelineInfo& info) {
  if (info.config != nullptr) {
    const std::string& phase = info.config->status.phase;
    if (phase == apis::agent::kPipelinePhaseCreating) return pv1::PIPELINE_STATUS_CREATING;
    if (phase == apis::agent::kPipelinePhasePending) return pv1::PIPELINE_STATUS_CONFIGURING;
    if (phase == apis::agent::kPipelinePhaseDeleting) return pv1::PIPELINE_STATUS_DELETING;
    if (phase == apis::agent::kPipelinePhaseFailing)
      return pv1::PIPELINE_STATUS_CONFIGURATION_ERROR;
  }
  // Reached without a configuration or in a phase not listed above. A failing configuration
  // therefore hides a reported "UpToDate", which may describe an earlier state of the pipeline.
  const MNEXPipelineData* data = PipelineDataOf(info);
  if (data == nullptr) return pv1::PIPELINE_STATUS_UNKNOWN;
  static constexpr std::pair<std::string_view, pv1::PipelineStatus> kStatuses[] = {
      {"Stale", pv1::PIPELINE_STATUS_STALE},
      {"Processing", pv1::PIPELINE_STATUS_PROCESSING},
      {"UpToDate", pv1::PIPELINE_STATUS_UP_TO_DATE},
      {"NoResults", pv1::PIPELINE_STATUS_NO_RESULTS},
      {"Failed", pv1::PIPELINE_STATUS_FAILED},
      {"HasErrors", pv1::PIPELINE_STATUS_HAS_ERRORS},
      {"PartialErrors", pv1::PIPELINE_STATUS_PARTIAL_ERRORS},
      {"BlockingErrors", pv1::PIPELINE_STATUS_BLOCKING_ERRORS},
  };
  for (const auto& [text, status] : kStatuses) {
    // The match is exact and case-sensitive; a text outside the table ends as unknown.
    if (data->pipeline_status == text) return status;
  }
  return pv1::PIPELINE_STATUS_UNKNOWN;
}

std::string ExtractConfigErrorMessage(
    const std::vector<platform::kube::meta::Condition>& conditions) {
  const platform::kube::meta::Condition* apply = nullptr;
  const platform::kube::meta::Condition* del = nullptr;
  bool apply_seen = false;
  bool delete_seen = false;
  for (const auto& c : conditions) {
    // Only the first condition of each type counts, whatever its status: after a "True"
    // PipelineApply, a second one with "False" is ignored.
    if (c.type == "PipelineApply" && !apply_seen) {
      apply_seen = true;
      if (c.status == "False") apply = &c;
    } else if (c.type == "PipelineDelete" && !delete_seen) {
      delete_seen = true;
      if (c.status == "False") del = &c;
    }
  }
  if (apply != nullptr && del != nullptr) {
    // Times are compared in whole seconds, and a tie goes to the apply message: delete at 100 and
    // apply at 100 gives apply, delete at 101 gives delete.
    return del->last_transition_time.seconds() > apply->last_transition_time.seconds()
               ? del->message
               : apply->message;
  }
  if (apply != nullptr) return apply->message;
  if (del != nullptr) return del->message;
  return "";
}

std::unique_ptr<pv1::Pipeline> ToProto(const PipelineInfo* info) {
  if (info == nullptr || (info->record == nullptr && info->config == nullptr)) return nullptr;
  auto out = std::make_unique<pv1::Pipeline>();
  const MNEXPipelineData* data = PipelineDataOf(*info);

  // The check at the top guarantees a configuration here when the record is null.
  out->set_pipeline_id(info->record != nullptr ? info->record->metadata.name
                                               : info->config->metadata.name);
  out->set_status(PipelineStatusOf(*info));
  std::string error;
  if (info->config != nullptr) error = ExtractConfigErrorMessage(info->config->status.conditions);
  if (error.empty() && data != nullptr) error = data->error_message;
  out->set_error_message(error);
  if (info->record != nullptr && info->record->status.wyllast_synced) {
    auto* ts = out->mutable_wyl_last_synced();
    ts->set_seconds(info->record->status.wyllast_synced->seconds().time_since_epoch().count());
    ts->set_nanos(0);
  }

  std::unique_ptr<::sentr::model::MNEXPipelineResponse> pipeline;
  if (data != nullptr) {
    pipeline = apis::agent::ToProto(data);
  } else if (info->config != nullptr) {
    pipeline = apis::agent::ToProto(&info->config->spec);
  }
  if (pipeline) {
    // The message takes ownership of the released pointer and frees it.
    out->set_allocated_pipeline(pipeline.release());
  } else {
    // Touching the field makes it present but empty, so readers find a pipeline body in each
    // returned message.
    out->mutable_pipeline();
  }

  if (info->estate_api != nullptr) {
    auto capability =
        estate::GetAttributeOrZero<estate::PipelineCapabilityAttribute>(info->estate_api);
    // An item without the capability, or whose capability has no enricher, gets the default origin
    // built from its project and resource ids.
    if (capability && capability->Enricher()) {
      capability->Enricher()->EnrichPipelineOrigin(*out);
    } else {
      auto* origin = out->mutable_default_();
      origin->set_project_id(info->estate_api->ProjectID());
      origin->set_origin_resource_id(info->estate_api->ResourceID());
    }
  }

  if (data != nullptr && data->source.table && !data->source.table->table_id.empty()) {
    out->set_table_id(data->source.table->table_id);
  }
  return out;
}

}  // namespace sentrel::ai::pipeline
