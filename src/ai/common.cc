/*
 * Converts the extension's stored words to protocol enumerations and back, and decodes the JSON
 * options of a knowledge-base step. The word tables are written out by hand and their reverses
 * derived from them at static initialisation, so a new word needs adding in one place. Decoding
 * does not check words against the tables; an unknown one fails only when `ToProto` looks it up.
 */
#include "ai/common.h"

#include <fmt/format.h>

#include "base/json_parse.h"

namespace sentrel::ai {

namespace pb = ::sentr::model;

const WordToProtoMap<pb::MNEXPipelineDataFormat> dbToProtoPipelineDataFormatProtoMap = {
    {"Text", pb::MNEX_PIPELINE_DATA_FORMAT_TEXT},
    {"Image", pb::MNEX_PIPELINE_DATA_FORMAT_IMAGE},
};
const WordToProtoMap<pb::MNEXDistanceOperator> dbToProtoDistanceOperatorMap = {
    {"L1", pb::MNEX_DISTANCE_OPERATOR_L1},
    {"L2", pb::MNEX_DISTANCE_OPERATOR_L2},
    {"InnerProduct", pb::MNEX_DISTANCE_OPERATOR_INNERPRODUCT},
    {"Cosine", pb::MNEX_DISTANCE_OPERATOR_COSINE},
};
const WordToProtoMap<pb::MNEXVectorIndexType> dbToProtoVectorIndexTypeProtoMap = {
    {"ivfflat", pb::MNEX_VECTOR_INDEX_TYPE_IVFFLAT},
    {"vector", pb::MNEX_VECTOR_INDEX_TYPE_VECTOR},
    {"disabled", pb::MNEX_VECTOR_INDEX_TYPE_DISABLED},
};
const WordToProtoMap<pb::MNEXPDFToImageFormat> dbToProtoPDFToImageFormatTypeFromProtoMap = {
    {"png", pb::MNEX_PDF_TO_IMAGE_FORMAT_PNG},
    {"jpeg", pb::MNEX_PDF_TO_IMAGE_FORMAT_JPEG},
};
// Has neither a reverse table nor a `ToProto` overload; callers look words up in it directly.
const WordToProtoMap<pb::MNEXVectorDataType> VectorDataTypeMap = {
    {"vector", pb::MNEX_VECTOR_DATA_TYPE_VECTOR},
    {"halfvec", pb::MNEX_VECTOR_DATA_TYPE_HALFVEC},
};

namespace {

template <typename V>
ProtoToWordMap<V> Reverse(const WordToProtoMap<V>& table) {
  ProtoToWordMap<V> out;
  // `emplace` keeps the first entry for a value. If two words shared one value, the alphabetically
  // first would win and the reverse table would be smaller than its source.
  for (const auto& [word, value] : table) out.emplace(value, word);
  return out;
}

template <typename V>
V Lookup(const WordToProtoMap<V>& table, std::string_view type, const std::string& word) {
  auto it = table.find(word);
  // `type` serves only the message: "cosine" as a distance operator gives "unknown
  // MNEXDistanceOperator: cosine".
  if (it == table.end()) throw Error(fmt::format("unknown {}: {}", type, word));
  return it->second;
}

}  // namespace

// Defined after the tables they reverse, in this unit, so they are built
// after them.
const ProtoToWordMap<pb::MNEXPipelineDataFormat> PipelineDataFormatProtoMap =
    Reverse(dbToProtoPipelineDataFormatProtoMap);
const ProtoToWordMap<pb::MNEXDistanceOperator> DistanceOperatorProtoMap =
    Reverse(dbToProtoDistanceOperatorMap);
const ProtoToWordMap<pb::MNEXVectorIndexType> VectorIndexTypeProtoMap =
    Reverse(dbToProtoVectorIndexTypeProtoMap);
const ProtoToWordMap<pb::MNEXPDFToImageFormat> PipelinePDFToImageFormatProtoMap =
    Reverse(dbToProtoPDFToImageFormatTypeFromProtoMap);

pb::MNEXPipelineDataFormat ToProto(const MNEXPipelineDataFormat& w) {
  return Lookup(dbToProtoPipelineDataFormatProtoMap, "MNEXPipelineDataFormat", w.value);
}
pb::MNEXDistanceOperator ToProto(const MNEXDistanceOperator& w) {
  return Lookup(dbToProtoDistanceOperatorMap, "MNEXDistanceOperator", w.value);
}
pb::MNEXVectorIndexType ToProto(const MNEXVectorIndexType& w) {
  return Lookup(dbToProtoVectorIndexTypeProtoMap, "MNEXVectorIndexType", w.value);
}
pb::MNEXPDFToImageFormat ToProto(const MNEXPipelinePDFToImageFormatType& w) {
  return Lookup(dbToProtoPDFToImageFormatTypeFromProtoMap, "MNEXPipelinePDFToImageFormatType",
                w.value);
}

MNEXPipelineKnowledgeBaseOptions UnmarshalKnowledgeBaseOptions(std::string_view text) {
  try {
    // Parsing and decoding share one `try`, so malformed text and a wrongly typed key fail with
    // the same prefix, each with its own cause.
    return json::Decode<MNEXPipelineKnowledgeBaseOptions>(json::Parse(text));
  } catch (...) {
    throw Wrap("failed to unmarshal KnowledgeBase options");
  }
}

std::optional<bool> GetSaveStepResult(const std::optional<IntermediateDestination>& d) {
  // Three outcomes stay distinct: true, false and not stated. A destination of `{}` counts as not
  // stated, not as false.
  if (!d) return std::nullopt;
  return d->enabled;
}

}  // namespace sentrel::ai
