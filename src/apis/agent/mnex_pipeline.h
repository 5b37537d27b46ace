// The AI-pipeline kinds of the agent domain group: MNEXPipelineConfig, the
// desired configuration of one pipeline of the mnex extension in one
// database of an estate resource, and MNEXPipelineRecord, a status-only
// record of a pipeline as the extension reports it. The object's name is the
// pipeline's id towards the server. The agent creates and reconciles neither;
// objects the server sends are decoded typed (undeclared keys dropped) and
// applied. carried/apis/agent/mnex_pipeline_proto.h converts them into the
// AI-resource model.
//
// The text types (processing type, parse methods, image format, data format,
// distance operator, index type) hold the protocol's enumerator names
// ("MNEX_DISTANCE_OPERATOR_COSINE"), not the extension's own texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_codec.h"
#include "platform/kube/meta/condition.h"
#include "platform/kube/meta/object_meta.h"
#include "platform/kube/meta/scheme.h"
#include "platform/kube/meta/time.h"

namespace sentrel::apis::agent {

// MNEXPipelineConfigPhase, as the AI extension management tells them apart.
inline constexpr std::string_view kPipelinePhaseCreating = "Creating";
inline constexpr std::string_view kPipelinePhasePending = "Pending";
inline constexpr std::string_view kPipelinePhaseDeleting = "Deleting";
inline constexpr std::string_view kPipelinePhaseFailing = "Failing";

// Condition types that carry a configuration's apply and delete errors.
inline constexpr std::string_view kPipelineApplyCondition = "PipelineApply";
inline constexpr std::string_view kPipelineDeleteCondition = "PipelineDelete";

// The schema and table name are written even when empty, while the id and the two column names are
// left out. With just the first two set, the JSON is
// {"sourceSchema":"public","sourceTableName":"docs"}.
struct MNEXTableSource {
  // The source table on the platform's side; not part of the model messages.
  std::string table_id;
  std::string source_schema;
  std::string source_table_name;
  std::string source_data_column;
  std::string source_key_column;

  // Compares all members, table_id included, so two sources that differ just in that id are
  // unequal. A new member joins the comparison by itself, but it has to be added to kFields by
  // hand or it is neither read nor written.
  bool operator==(const MNEXTableSource&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"tableId", &MNEXTableSource::table_id, json::kOmitEmpty},
      json::Field{"sourceSchema", &MNEXTableSource::source_schema},
      json::Field{"sourceTableName", &MNEXTableSource::source_table_name},
      json::Field{"sourceDataColumn", &MNEXTableSource::source_data_column, json::kOmitEmpty},
      json::Field{"sourceKeyColumn", &MNEXTableSource::source_key_column, json::kOmitEmpty},
  };
};

// Both keys are written even when empty. There are no column names here, unlike in the table
// source.
struct MNEXVolumeSource {
  std::string source_schema;
  std::string source_volume_name;

  bool operator==(const MNEXVolumeSource&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"sourceSchema", &MNEXVolumeSource::source_schema},
      json::Field{"sourceVolumeName", &MNEXVolumeSource::source_volume_name},
  };
};

// The table wins when both are present.
struct MNEXPipelineSource {
  // Nothing in the type enforces a choice: an object may carry both members, or neither, and still
  // decode. Code that reads a source has to test table first, then volume, and be ready for
  // neither. With neither, the source is written as {}.
  std::optional<MNEXTableSource> table;
  std::optional<MNEXVolumeSource> volume;

  bool operator==(const MNEXPipelineSource&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"table", &MNEXPipelineSource::table, json::kOmitEmpty},
      json::Field{"volume", &MNEXPipelineSource::volume, json::kOmitEmpty},
  };
};

// Its keys have no "source" prefix: "schema" and "name" here against "sourceSchema" and
// "sourceTableName" in MNEXTableSource. JSON for one cannot be decoded as the other, because the
// unknown keys are dropped and the fields stay empty.
struct MNEXTableDestination {
  std::string schema;
  std::string name;
  std::string data_column;
  std::string key_column;

  bool operator==(const MNEXTableDestination&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"schema", &MNEXTableDestination::schema},
      json::Field{"name", &MNEXTableDestination::name},
      json::Field{"dataColumn", &MNEXTableDestination::data_column, json::kOmitEmpty},
      json::Field{"keyColumn", &MNEXTableDestination::key_column, json::kOmitEmpty},
  };
};

struct MNEXVolumeDestination {
  std::string schema;
  std::string name;

  bool operator==(const MNEXVolumeDestination&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"schema", &MNEXVolumeDestination::schema},
      json::Field{"name", &MNEXVolumeDestination::name},
  };
};

// The table wins when both are present.
struct MNEXPipelineDestination {
  // As with the source, both or neither may be present, so a reader has to apply the order itself
  // and handle a destination without either.
  std::optional<MNEXTableDestination> table;
  std::optional<MNEXVolumeDestination> volume;

  bool operator==(const MNEXPipelineDestination&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"table", &MNEXPipelineDestination::table, json::kOmitEmpty},
      json::Field{"volume", &MNEXPipelineDestination::volume, json::kOmitEmpty},
  };
};

struct MNEXChunkStep {
  // Without kOmitEmpty an absent maximum is written as null, so the key is there either way.
  // Absent and 0 are different values here.
  std::optional<int64_t> max_length;
  // Plain integers, so a missing key leaves 0 and cannot be told from a 0 that was sent. The same
  // holds for the overlap.
  int64_t desired_length = 0;
  int64_t overlap_length = 0;

  bool operator==(const MNEXChunkStep&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"maxLength", &MNEXChunkStep::max_length},
      json::Field{"desiredLength", &MNEXChunkStep::desired_length},
      json::Field{"overlapLength", &MNEXChunkStep::overlap_length},
  };
};

struct MNEXSummarizeTextStep {
  // The service's name and id are both written, as "" when unset, so an empty text stands for a
  // missing value.
  std::string model_service_name;
  std::string model_service_id;

  bool operator==(const MNEXSummarizeTextStep&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"modelServiceName", &MNEXSummarizeTextStep::model_service_name},
      json::Field{"modelServiceId", &MNEXSummarizeTextStep::model_service_id},
  };
};

struct MNEXParseHTMLStep {
  // Holds an enumerator name as plain text. A name this program does not know still decodes here,
  // and it is for the conversion to deal with it.
  std::string html_parse_method;

  bool operator==(const MNEXParseHTMLStep&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"htmlParseMethod", &MNEXParseHTMLStep::html_parse_method},
  };
};

// The doubled P is the record's published name.
struct MNEXPParsePDFStep {
  // Has three states: absent, false and true. Absent is written as null, unlike render_annotations
  // in MNEXPDFToImageStep, whose key is left out.
  std::optional<bool> allow_partial_parse;
  std::string method;

  bool operator==(const MNEXPParsePDFStep&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"allowPartialParse", &MNEXPParsePDFStep::allow_partial_parse},
      json::Field{"method", &MNEXPParsePDFStep::method},
  };
};

// Has the same two fields as MNEXSummarizeTextStep. In the JSON the two are told apart by the key
// that holds them in MNEXPipelineStep, "performOcr" or "summarize", and not by their content.
struct MNEXPPerformOCRStep {
  std::string model_service_name;
  std::string model_service_id;

  bool operator==(const MNEXPPerformOCRStep&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"modelServiceName", &MNEXPPerformOCRStep::model_service_name},
      json::Field{"modelServiceId", &MNEXPPerformOCRStep::model_service_id},
  };
};

struct MNEXKnowledgeBaseStep {
  std::string model_service_name;
  std::string model_service_id;
  // Written even when empty, like the model service's name and id, while the three optional fields
  // after it are left out when absent.
  std::string data_format;
  // Optional, so a reader can tell "not given" from a given text. Check for a value before reading
  // it, as for index_type and kb_table_name.
  std::optional<std::string> distance_operator;
  std::optional<std::string> index_type;
  std::optional<std::string> kb_table_name;

  bool operator==(const MNEXKnowledgeBaseStep&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"modelServiceName", &MNEXKnowledgeBaseStep::model_service_name},
      json::Field{"modelServiceId", &MNEXKnowledgeBaseStep::model_service_id},
      json::Field{"dataFormat", &MNEXKnowledgeBaseStep::data_format},
      json::Field{"distanceOperator", &MNEXKnowledgeBaseStep::distance_operator, json::kOmitEmpty},
      json::Field{"indexType", &MNEXKnowledgeBaseStep::index_type, json::kOmitEmpty},
      json::Field{"kbTableName", &MNEXKnowledgeBaseStep::kb_table_name, json::kOmitEmpty},
  };
};

// Its page keys are snake case, unlike every other key of these kinds.
struct MNEXPDFToImageStep {
  // An absent setting means that the object does not state one. No default is filled in here, so a
  // reader must not take a missing dpi or page number for 0.
  std::optional<int64_t> dpi;
  std::optional<int64_t> first_page;
  std::optional<int64_t> last_page;
  std::optional<int64_t> max_pages;
  std::optional<bool> render_annotations;
  // The one field of this step that is not optional, so its key is written even when the text is
  // empty.
  std::string format;

  bool operator==(const MNEXPDFToImageStep&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"dpi", &MNEXPDFToImageStep::dpi, json::kOmitEmpty},
      json::Field{"first_page", &MNEXPDFToImageStep::first_page, json::kOmitEmpty},
      json::Field{"last_page", &MNEXPDFToImageStep::last_page, json::kOmitEmpty},
      json::Field{"max_pages", &MNEXPDFToImageStep::max_pages, json::kOmitEmpty},
      json::Field{"render_annotations", &MNEXPDFToImageStep::render_annotations, json::kOmitEmpty},
      json::Field{"format", &MNEXPDFToImageStep::format},
  };
};

// One processing step: the first present member, in declaration order, is
// the step; a step without any is left out of the conversions.
struct MNEXPipelineStep {
  // The order of these members is a rule and not just layout. A step that carries both parse_html
  // and knowledge_base counts as an HTML parse, because parse_html is declared earlier. Moving a
  // member changes which step such an object stands for.
  std::optional<MNEXChunkStep> chunk;
  std::optional<MNEXSummarizeTextStep> summarize;
  std::optional<MNEXParseHTMLStep> parse_html;
  std::optional<MNEXPParsePDFStep> parse_pdf;
  std::optional<MNEXPPerformOCRStep> perform_ocr;
  std::optional<MNEXKnowledgeBaseStep> knowledge_base;
  std::optional<MNEXPDFToImageStep> pdf_to_image;
  // A flag that goes with the step and not one of the alternatives above. Absent is kept apart
  // from false.
  std::optional<bool> save_step_result;

  bool operator==(const MNEXPipelineStep&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"chunk", &MNEXPipelineStep::chunk, json::kOmitEmpty},
      json::Field{"summarize", &MNEXPipelineStep::summarize, json::kOmitEmpty},
      json::Field{"parseHtml", &MNEXPipelineStep::parse_html, json::kOmitEmpty},
      json::Field{"parsePdf", &MNEXPipelineStep::parse_pdf, json::kOmitEmpty},
      json::Field{"performOcr", &MNEXPipelineStep::perform_ocr, json::kOmitEmpty},
      json::Field{"knowledgeBase", &MNEXPipelineStep::knowledge_base, json::kOmitEmpty},
      json::Field{"pdfToImage", &MNEXPipelineStep::pdf_to_image, json::kOmitEmpty},
      json::Field{"saveStepResult", &MNEXPipelineStep::save_step_result, json::kOmitEmpty},
  };
};

// The ids, the names, the source and the steps are written in any case. The three tuning values at
// the end are left out when absent, which keeps "not set" apart from a set value.
struct MNEXPipelineConfigSpec {
  std::string project_id;
  std::string resource_id;
  std::string database_name;
  // A separate value from metadata.name, which is the pipeline's id towards the server. The two
  // must not be used in place of each other.
  std::string pipeline_name;
  // Not optional, so the key is written as {} when neither a table nor a volume is given.
  MNEXPipelineSource source;
  // Written as null when absent.
  std::optional<std::vector<MNEXPipelineStep>> steps;
  // Optional here but plain text in MNEXPipelineData, where a missing value is "". Comparing the
  // wanted type with the reported one has to allow for that.
  std::optional<std::string> processing_type;
  // 32 bits and unsigned, while MNEXPipelineData reports the same setting as int64_t. A reported
  // value has to be range-checked before it is copied here: 4294967296 would turn into 0. The sync
  // interval below has the same difference.
  std::optional<uint32_t> batch_size;
  std::optional<uint32_t> background_sync_interval_seconds;

  bool operator==(const MNEXPipelineConfigSpec&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"projectId", &MNEXPipelineConfigSpec::project_id},
      json::Field{"resourceId", &MNEXPipelineConfigSpec::resource_id},
      json::Field{"databaseName", &MNEXPipelineConfigSpec::database_name},
      json::Field{"pipelineName", &MNEXPipelineConfigSpec::pipeline_name},
      json::Field{"source", &MNEXPipelineConfigSpec::source},
      json::Field{"steps", &MNEXPipelineConfigSpec::steps},
      json::Field{"processingType", &MNEXPipelineConfigSpec::processing_type, json::kOmitEmpty},
      json::Field{"batchSize", &MNEXPipelineConfigSpec::batch_size, json::kOmitEmpty},
      json::Field{"backgroundSyncIntervalSeconds",
                  &MNEXPipelineConfigSpec::background_sync_interval_seconds, json::kOmitEmpty},
  };
};

struct MNEXPipelineConfigStatus {
  // Plain text, so a phase other than the four kPipelinePhase values decodes as well. Code that
  // branches on it needs a path for unknown and empty texts.
  std::string phase;
  // By the Kubernetes convention this is the metadata.generation that the status describes. A
  // smaller number than the object's generation means that the status is about an earlier spec. It
  // is 0 when nothing has been reported, and is written even then.
  int64_t observed_generation = 0;
  // A plain vector with kOmitEmpty: an empty list is left out of the JSON, so "no conditions" and
  // "key missing" are the same thing after decoding.
  std::vector<platform::kube::meta::Condition> conditions;

  bool operator==(const MNEXPipelineConfigStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"phase", &MNEXPipelineConfigStatus::phase},
      json::Field{"observedGeneration", &MNEXPipelineConfigStatus::observed_generation},
      json::Field{"conditions", &MNEXPipelineConfigStatus::conditions, json::kOmitEmpty},
  };
};

// The inline type_meta puts apiVersion and kind at the top level, next to metadata, instead of
// under a key of their own. That is why its field name is the empty string.
struct MNEXPipelineConfig {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  MNEXPipelineConfigSpec spec;
  MNEXPipelineConfigStatus status;

  bool operator==(const MNEXPipelineConfig&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &MNEXPipelineConfig::type_meta, json::kInline},
      json::Field{"metadata", &MNEXPipelineConfig::metadata, json::kOmitEmpty},
      json::Field{"spec", &MNEXPipelineConfig::spec, json::kOmitEmpty},
      json::Field{"status", &MNEXPipelineConfig::status, json::kOmitEmpty},
  };
};

struct MNEXPipelineConfigList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  // Keeps an absent list apart from an empty one: absent is written as null, empty as []. Check
  // for a value before iterating.
  std::optional<std::vector<MNEXPipelineConfig>> items;

  bool operator==(const MNEXPipelineConfigList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &MNEXPipelineConfigList::type_meta, json::kInline},
      json::Field{"metadata", &MNEXPipelineConfigList::metadata, json::kOmitEmpty},
      json::Field{"items", &MNEXPipelineConfigList::items},
  };
};

// The pipeline as the extension reports it.
struct MNEXPipelineData {
  std::string database_name;
  std::string name;
  MNEXPipelineSource source;
  MNEXPipelineDestination destination;
  // Follows the same rule as the steps of the configuration: null when absent, and [] when present
  // but empty.
  std::optional<std::vector<MNEXPipelineStep>> steps;
  std::string processing_type;
  // The batch size, the interval and the record counts are plain numbers, so a value missing from
  // the JSON reads as 0 and looks just like a reported 0.
  int64_t batch_size = 0;
  int64_t background_sync_interval_seconds = 0;
  int64_t source_records = 0;
  int64_t result_records = 0;
  // Carried as its own number. Nothing here derives it from the source and result counts or checks
  // it against them.
  int64_t unprocessed_records = 0;
  // "Processing", "UpToDate", "Stale", "NoResults", "Failed", "HasErrors",
  // "PartialErrors", "BlockingErrors": carried as text.
  std::string pipeline_status;
  // Left out when empty, whereas pipeline_status is written in any case. A missing key therefore
  // reads as an empty message.
  std::string error_message;

  bool operator==(const MNEXPipelineData&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"databaseName", &MNEXPipelineData::database_name},
      json::Field{"name", &MNEXPipelineData::name},
      json::Field{"source", &MNEXPipelineData::source},
      json::Field{"destination", &MNEXPipelineData::destination},
      json::Field{"steps", &MNEXPipelineData::steps},
      json::Field{"processingType", &MNEXPipelineData::processing_type},
      json::Field{"batchSize", &MNEXPipelineData::batch_size},
      json::Field{"backgroundSyncIntervalSeconds",
                  &MNEXPipelineData::background_sync_interval_seconds},
      json::Field{"sourceRecords", &MNEXPipelineData::source_records},
      json::Field{"resultRecords", &MNEXPipelineData::result_records},
      json::Field{"unprocessedRecords", &MNEXPipelineData::unprocessed_records},
      json::Field{"pipelineStatus", &MNEXPipelineData::pipeline_status},
      json::Field{"errorMessage", &MNEXPipelineData::error_message, json::kOmitEmpty},
  };
};

// No fields; written as {}.
struct MNEXPipelineRecordSpec {
  // With no members to compare, any two of these are equal, so the spec never makes two records
  // differ.
  bool operator==(const MNEXPipelineRecordSpec&) const = default;
  // With no declared fields, whatever keys a received spec holds are dropped on decoding and do
  // not come back when the record is written.
  static constexpr auto kFields = json::Fields{};
};

struct MNEXPipelineRecordStatus {
  // The project and resource ids stand in the status, as the spec has no fields to hold them. Code
  // that handles both kinds has to look in spec for a configuration and in status for a record.
  std::string project_id;
  std::string resource_id;
  // The key is spelled with a lower-case l.
  std::optional<platform::kube::meta::Time> wyllast_synced;
  // May be absent while the ids and conditions are present, so test it before reading the
  // pipeline's data. When absent, its key is left out.
  std::optional<MNEXPipelineData> pipeline;
  std::vector<platform::kube::meta::Condition> conditions;

  bool operator==(const MNEXPipelineRecordStatus&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"projectId", &MNEXPipelineRecordStatus::project_id},
      json::Field{"resourceId", &MNEXPipelineRecordStatus::resource_id},
      json::Field{"wyllastSynced", &MNEXPipelineRecordStatus::wyllast_synced, json::kOmitEmpty},
      json::Field{"pipeline", &MNEXPipelineRecordStatus::pipeline, json::kOmitEmpty},
      json::Field{"conditions", &MNEXPipelineRecordStatus::conditions, json::kOmitEmpty},
  };
};

struct MNEXPipelineRecord {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ObjectMeta metadata;
  // kOmitEmpty does not drop a plain struct, not even one without fields, so the key is still
  // written, as "spec":{}. An optional member would be needed to leave it out.
  MNEXPipelineRecordSpec spec;
  MNEXPipelineRecordStatus status;

  bool operator==(const MNEXPipelineRecord&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &MNEXPipelineRecord::type_meta, json::kInline},
      json::Field{"metadata", &MNEXPipelineRecord::metadata, json::kOmitEmpty},
      json::Field{"spec", &MNEXPipelineRecord::spec, json::kOmitEmpty},
      json::Field{"status", &MNEXPipelineRecord::status, json::kOmitEmpty},
  };
};

struct MNEXPipelineRecordList {
  platform::kube::meta::TypeMeta type_meta;
  platform::kube::meta::ListMeta metadata;
  // Null when absent, as in MNEXPipelineConfigList.
  std::optional<std::vector<MNEXPipelineRecord>> items;

  bool operator==(const MNEXPipelineRecordList&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"", &MNEXPipelineRecordList::type_meta, json::kInline},
      json::Field{"metadata", &MNEXPipelineRecordList::metadata, json::kOmitEmpty},
      json::Field{"items", &MNEXPipelineRecordList::items},
  };
};

// An object type and its list type each need a declaration of their own, so a new kind adds two
// lines here.
SENTREL_DECLARE_KIND_CODEC(MNEXPipelineConfig);
SENTREL_DECLARE_KIND_CODEC(MNEXPipelineConfigList);
SENTREL_DECLARE_KIND_CODEC(MNEXPipelineRecord);
SENTREL_DECLARE_KIND_CODEC(MNEXPipelineRecordList);

}  // namespace sentrel::apis::agent
