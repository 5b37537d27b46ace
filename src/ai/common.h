// The words the AI extension stores for pipeline and knowledge-base settings
// ("Text", "Cosine", "ivfflat", ...), their fixed tables to and from the
// protocol's enumerations, and the options of a knowledge-base step as the
// extension keeps them in JSON.
//
// A word is kept as the extension wrote it, so that one this agent does not
// know survives until something converts it; `ToProto` is where it fails.
// Words match exactly, letter case included. The tables are constant after
// static initialisation and read from any thread without a lock; no table
// holds an enumeration's value 0.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json_codec.h"
#include "sentr/model/mnex_resource.pb.h"

namespace sentrel::ai {

// One of the extension's text types; `Tag` only keeps the types apart.
template <typename Tag>
struct Word {
  std::string value;
  Word() = default;
  Word(std::string v) : value(std::move(v)) {}  // NOLINT: a word is its text
  Word(const char* v) : value(v) {}             // NOLINT
  bool operator==(const Word&) const = default;
};

struct PipelineDataFormatTag {};
struct DistanceOperatorTag {};
struct VectorIndexTypeTag {};
struct PDFToImageFormatTypeTag {};
struct VectorDataTypeTag {};

using MNEXPipelineDataFormat = Word<PipelineDataFormatTag>;              // "Text", "Image"
using MNEXDistanceOperator = Word<DistanceOperatorTag>;                  // "L1", "L2", ...
using MNEXVectorIndexType = Word<VectorIndexTypeTag>;                    // "ivfflat", ...
using MNEXPipelinePDFToImageFormatType = Word<PDFToImageFormatTypeTag>;  // "png", "jpeg"
using MNEXVectorDataType = Word<VectorDataTypeTag>;                      // "vector", "halfvec"

template <typename V>
using WordToProtoMap = std::map<std::string, V, std::less<>>;
template <typename V>
using ProtoToWordMap = std::map<V, std::string>;

// Word to protocol value.
extern const WordToProtoMap<sentr::model::MNEXPipelineDataFormat>
    dbToProtoPipelineDataFormatProtoMap;
extern const WordToProtoMap<sentr::model::MNEXDistanceOperator> dbToProtoDistanceOperatorMap;
extern const WordToProtoMap<sentr::model::MNEXVectorIndexType> dbToProtoVectorIndexTypeProtoMap;
extern const WordToProtoMap<sentr::model::MNEXPDFToImageFormat>
    dbToProtoPDFToImageFormatTypeFromProtoMap;
extern const WordToProtoMap<sentr::model::MNEXVectorDataType> VectorDataTypeMap;

// Protocol value to word: the exact reverses of the first four tables.
extern const ProtoToWordMap<sentr::model::MNEXPipelineDataFormat> PipelineDataFormatProtoMap;
extern const ProtoToWordMap<sentr::model::MNEXDistanceOperator> DistanceOperatorProtoMap;
extern const ProtoToWordMap<sentr::model::MNEXVectorIndexType> VectorIndexTypeProtoMap;
extern const ProtoToWordMap<sentr::model::MNEXPDFToImageFormat> PipelinePDFToImageFormatProtoMap;

// The protocol value of a word; throws Error "unknown <type>: <word>" (the
// type's name as above) when the table lacks it, the empty word included.
sentr::model::MNEXPipelineDataFormat ToProto(const MNEXPipelineDataFormat& w);
sentr::model::MNEXDistanceOperator ToProto(const MNEXDistanceOperator& w);
sentr::model::MNEXVectorIndexType ToProto(const MNEXVectorIndexType& w);
sentr::model::MNEXPDFToImageFormat ToProto(const MNEXPipelinePDFToImageFormatType& w);

// Whether a knowledge-base step keeps its intermediate result.
struct IntermediateDestination {
  std::optional<bool> enabled;
  bool operator==(const IntermediateDestination&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"enabled", &IntermediateDestination::enabled, json::kOmitEmpty},
  };
};

// The options of a knowledge-base step, as stored by the extension.
struct MNEXPipelineKnowledgeBaseOptions {
  std::string model;
  MNEXPipelineDataFormat data_format;
  MNEXDistanceOperator distance_operator;
  MNEXVectorIndexType vector_index_type;
  std::optional<IntermediateDestination> intermediate_destination;
  std::optional<std::string> kb_table_name;
  bool operator==(const MNEXPipelineKnowledgeBaseOptions&) const = default;
  static constexpr auto kFields = json::Fields{
      json::Field{"model", &MNEXPipelineKnowledgeBaseOptions::model},
      json::Field{"data_format", &MNEXPipelineKnowledgeBaseOptions::data_format},
      json::Field{"distance_operator", &MNEXPipelineKnowledgeBaseOptions::distance_operator},
      json::Field{"index_type", &MNEXPipelineKnowledgeBaseOptions::vector_index_type},
      json::Field{"intermediate_destination",
                  &MNEXPipelineKnowledgeBaseOptions::intermediate_destination, json::kOmitEmpty},
      json::Field{"kb_table_name", &MNEXPipelineKnowledgeBaseOptions::kb_table_name,
                  json::kOmitEmpty},
  };
};

// Decodes the stored options. Unknown keys are ignored, missing ones leave
// empty words and absent optionals, JSON null gives empty options. Throws
// Error "failed to unmarshal KnowledgeBase options: <cause>" for text that is
// not JSON, a value other than an object or null, or a key of the wrong type.
MNEXPipelineKnowledgeBaseOptions UnmarshalKnowledgeBaseOptions(std::string_view text);

// The destination's `enabled`; absent when the destination or the flag is.
std::optional<bool> GetSaveStepResult(const std::optional<IntermediateDestination>& d);

}  // namespace sentrel::ai

namespace sentrel::json {

// A word is encoded and decoded as its text.
template <typename Tag>
struct Codec<ai::Word<Tag>> {
  static Json Encode(const ai::Word<Tag>& w) { return w.value; }
  static bool IsEmpty(const ai::Word<Tag>& w) { return w.value.empty(); }
  static void Decode(const Json& j, ai::Word<Tag>& out, const DecodeOptions& o,
                     const internal::Path& p) {
    Codec<std::string>::Decode(j, out.value, o, p);
  }
};

}  // namespace sentrel::json
