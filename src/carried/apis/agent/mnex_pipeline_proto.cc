#include "carried/apis/agent/mnex_pipeline_proto.h"

#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <string_view>

#include "log/log.h"

namespace sentrel::apis::agent {

namespace {

// The number of enumerator `text` of `e`; 0 for no text or an unknown one.
// The generated descriptors are built once and only read afterwards.
int MnexEnumNumber(const google::protobuf::EnumDescriptor* e, const std::string* text) {
  if (text == nullptr || text->empty()) return 0;
  const google::protobuf::EnumValueDescriptor* v = e->FindValueByName(*text);
  return v == nullptr ? 0 : v->number();
}

uint32_t MnexLow32(int64_t v) { return static_cast<uint32_t>(static_cast<uint64_t>(v)); }
uint64_t MnexBits64(int64_t v) { return static_cast<uint64_t>(v); }

template <typename T>
const T* MnexPtr(const std::optional<T>& v) {
  return v ? &*v : nullptr;
}

::sentr::model::MNEXPDFToImageStep MnexBuildPDFToImage(const MNEXPDFToImageStep& s) {
  ::sentr::model::MNEXPDFToImageStep out;
  if (s.dpi) out.set_dpi(MnexLow32(*s.dpi));
  if (s.first_page) out.set_first_page(MnexLow32(*s.first_page));
  if (s.last_page) out.set_last_page(MnexLow32(*s.last_page));
  if (s.max_pages) out.set_max_pages(MnexLow32(*s.max_pages));
  if (s.render_annotations) out.set_render_annotations(*s.render_annotations);
  out.set_format(PDFToImageFormatToProto(&s.format));
  return out;
}

// Fills a knowledge-base message of either flavour (the two share fields).
template <typename KB>
void MnexFillKnowledgeBase(const MNEXKnowledgeBaseStep& s, KB& out) {
  out.set_model_service_name(s.model_service_name);
  out.set_model_service_id(s.model_service_id);
  out.set_data_format(DataFormatToProto(&s.data_format));
  if (s.kb_table_name) out.set_kb_table_name(*s.kb_table_name);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // Present texts give a present value, 0 when unrecognised; top_k has no
  // counterpart in the record. The response still carries the two options,
  // though the protocol marks them as going away.
  if (s.distance_operator) {
    out.set_distance_operator(DistanceOperatorToProto(&*s.distance_operator));
  }
  if (s.index_type) out.set_index_type(VectorIndexTypeToProto(&*s.index_type));
#pragma GCC diagnostic pop
}

// The step conversion of both flavours; false when the step has no member.
template <typename Msg>
bool MnexFillStep(const MNEXPipelineStep& s, Msg& out, std::string_view flavour) {
  if (s.save_step_result) out.set_save_step_result(*s.save_step_result);
  if (s.chunk) {
    ::sentr::model::MNEXChunkStep* c = out.mutable_chunk();
    c->set_desired_length(MnexLow32(s.chunk->desired_length));
    c->set_overlap_length(MnexLow32(s.chunk->overlap_length));
    if (s.chunk->max_length) c->set_max_length(MnexLow32(*s.chunk->max_length));
  } else if (s.summarize) {
    ::sentr::model::MNEXSummarizeTextStep* m = out.mutable_summarize();
    m->set_model_service_name(s.summarize->model_service_name);
    m->set_model_service_id(s.summarize->model_service_id);
  } else if (s.parse_html) {
    out.mutable_parse_html()->set_method(HTMLParseMethodToProto(&s.parse_html->html_parse_method));
  } else if (s.parse_pdf) {
    ::sentr::model::MNEXParsePDFStep* p = out.mutable_parse_pdf();
    if (s.parse_pdf->allow_partial_parse) {
      p->set_allow_partial_parse(*s.parse_pdf->allow_partial_parse);
    }
    p->set_method(PDFParseMethodToProto(&s.parse_pdf->method));
  } else if (s.perform_ocr) {
    ::sentr::model::MNEXPerformOCRStep* o = out.mutable_perform_ocr();
    o->set_model_service_name(s.perform_ocr->model_service_name);
    o->set_model_service_id(s.perform_ocr->model_service_id);
  } else if (s.knowledge_base) {
    MnexFillKnowledgeBase(*s.knowledge_base, *out.mutable_knowledge_base());
  } else if (s.pdf_to_image) {
    *out.mutable_pdf_to_image() = MnexBuildPDFToImage(*s.pdf_to_image);
  } else {
    log::Error().Msgf("unknown pipeline step type MNEXPipelineStep, skipping step in {}conversion",
                      flavour);
    return false;
  }
  return true;
}

void MnexFillSource(const MNEXPipelineSource& source, ::sentr::model::MNEXPipelineResponse& out) {
  if (source.table) {
    out.set_allocated_table(ToProto(&*source.table).release());
  } else if (source.volume) {
    ::sentr::model::MNEXVolumeSource* v = out.mutable_volume();
    v->set_source_schema(source.volume->source_schema);
    v->set_source_volume_name(source.volume->source_volume_name);
  }
}

void MnexFillSteps(const std::optional<std::vector<MNEXPipelineStep>>& steps,
                   ::sentr::model::MNEXPipelineResponse& out) {
  if (!steps) return;
  out.mutable_steps()->Reserve(static_cast<int>(steps->size()));
  for (const MNEXPipelineStep& step : *steps) {
    ::sentr::model::MNEXPipelineStepResponse converted;
    if (MnexFillStep(step, converted, "proto ")) *out.add_steps() = std::move(converted);
  }
}

}  // namespace

::sentr::model::MNEXPipelineProcessingType ProcessingTypeToProto(const std::string* text) {
  return static_cast<::sentr::model::MNEXPipelineProcessingType>(
      MnexEnumNumber(::sentr::model::MNEXPipelineProcessingType_descriptor(), text));
}
::sentr::model::MNEXHTMLParseMethod HTMLParseMethodToProto(const std::string* text) {
  return static_cast<::sentr::model::MNEXHTMLParseMethod>(
      MnexEnumNumber(::sentr::model::MNEXHTMLParseMethod_descriptor(), text));
}
::sentr::model::MNEXPDFParseMethod PDFParseMethodToProto(const std::string* text) {
  return static_cast<::sentr::model::MNEXPDFParseMethod>(
      MnexEnumNumber(::sentr::model::MNEXPDFParseMethod_descriptor(), text));
}
::sentr::model::MNEXPDFToImageFormat PDFToImageFormatToProto(const std::string* text) {
  return static_cast<::sentr::model::MNEXPDFToImageFormat>(
      MnexEnumNumber(::sentr::model::MNEXPDFToImageFormat_descriptor(), text));
}
::sentr::model::MNEXDistanceOperator DistanceOperatorToProto(const std::string* text) {
  return static_cast<::sentr::model::MNEXDistanceOperator>(
      MnexEnumNumber(::sentr::model::MNEXDistanceOperator_descriptor(), text));
}
::sentr::model::MNEXVectorIndexType VectorIndexTypeToProto(const std::string* text) {
  return static_cast<::sentr::model::MNEXVectorIndexType>(
      MnexEnumNumber(::sentr::model::MNEXVectorIndexType_descriptor(), text));
}
::sentr::model::MNEXPipelineDataFormat DataFormatToProto(const std::string* text) {
  return static_cast<::sentr::model::MNEXPipelineDataFormat>(
      MnexEnumNumber(::sentr::model::MNEXPipelineDataFormat_descriptor(), text));
}

std::unique_ptr<::sentr::model::MNEXTableSource> ToProto(const MNEXTableSource* source) {
  if (source == nullptr) return nullptr;
  auto out = std::make_unique<::sentr::model::MNEXTableSource>();
  out->set_source_schema(source->source_schema);
  out->set_source_table_name(source->source_table_name);
  out->set_source_data_column(source->source_data_column);
  out->set_source_key_column(source->source_key_column);
  return out;
}

std::unique_ptr<::sentr::model::MNEXTableDestination> ToProto(const MNEXTableDestination* dest) {
  if (dest == nullptr) return nullptr;
  auto out = std::make_unique<::sentr::model::MNEXTableDestination>();
  out->set_schema(dest->schema);
  out->set_name(dest->name);
  out->set_data_column(dest->data_column);
  out->set_key_column(dest->key_column);
  return out;
}

std::unique_ptr<::sentr::model::MNEXPipelineStepResponse> ToProto(const MNEXPipelineStep* step) {
  if (step == nullptr) return nullptr;
  auto out = std::make_unique<::sentr::model::MNEXPipelineStepResponse>();
  if (!MnexFillStep(*step, *out, "proto ")) return nullptr;
  return out;
}

std::unique_ptr<::sentr::model::MNEXPipelineStep> ToConfigProto(const MNEXPipelineStep* step) {
  if (step == nullptr) return nullptr;
  auto out = std::make_unique<::sentr::model::MNEXPipelineStep>();
  if (!MnexFillStep(*step, *out, "config proto ")) return nullptr;
  return out;
}

std::unique_ptr<::sentr::model::MNEXPipelineResponse> ToProto(const MNEXPipelineConfigSpec* spec) {
  if (spec == nullptr) return nullptr;
  auto out = std::make_unique<::sentr::model::MNEXPipelineResponse>();
  out->set_database_name(spec->database_name);
  out->set_name(spec->pipeline_name);
  MnexFillSteps(spec->steps, *out);
  out->set_processing_type(ProcessingTypeToProto(MnexPtr(spec->processing_type)));
  out->set_batch_size(spec->batch_size.value_or(0));
  out->set_background_sync_interval_seconds(spec->background_sync_interval_seconds.value_or(0));
  MnexFillSource(spec->source, *out);
  return out;
}

std::unique_ptr<::sentr::model::MNEXPipelineResponse> ToProto(const MNEXPipelineData* data) {
  if (data == nullptr) return nullptr;
  auto out = std::make_unique<::sentr::model::MNEXPipelineResponse>();
  out->set_database_name(data->database_name);
  out->set_name(data->name);
  MnexFillSteps(data->steps, *out);
  out->set_processing_type(ProcessingTypeToProto(&data->processing_type));
  out->set_batch_size(MnexLow32(data->batch_size));
  out->set_background_sync_interval_seconds(MnexLow32(data->background_sync_interval_seconds));
  out->set_source_records(MnexBits64(data->source_records));
  out->set_result_records(MnexBits64(data->result_records));
  out->set_unprocessed_records(MnexBits64(data->unprocessed_records));
  out->set_pipeline_status(data->pipeline_status);
  out->set_error_message(data->error_message);
  if (data->destination.table) {
    out->set_allocated_destination_table(ToProto(&*data->destination.table).release());
  } else if (data->destination.volume) {
    ::sentr::model::MNEXVolumeDestination* v = out->mutable_destination_volume();
    v->set_schema(data->destination.volume->schema);
    v->set_name(data->destination.volume->name);
  }
  MnexFillSource(data->source, *out);
  return out;
}

MNEXPipelineConfigSpec ToConfigSpec(const MNEXPipelineRecordStatus& status) {
  MNEXPipelineConfigSpec spec;
  spec.project_id = status.project_id;
  spec.resource_id = status.resource_id;
  if (!status.pipeline) return spec;
  const MNEXPipelineData& data = *status.pipeline;
  spec.database_name = data.database_name;
  spec.pipeline_name = data.name;
  spec.source = data.source;
  spec.steps = data.steps;
  spec.processing_type = data.processing_type;
  spec.batch_size = MnexLow32(data.batch_size);
  spec.background_sync_interval_seconds = MnexLow32(data.background_sync_interval_seconds);
  return spec;
}

}  // namespace sentrel::apis::agent
