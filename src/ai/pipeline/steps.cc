/*
 * Translates pipeline steps between protocol messages and the JSON options the extension stores,
 * and builds the SQL calls that create and update a pipeline. On the way out,
 * buildCreatePipelineQuery has pipelineStepsToSQLParams call WriteStepOptions for each step and
 * merges the resulting arguments with its own. On the way back, unmarshalPipelineSteps parses each
 * document and unmarshalSingleStep picks a decoder by the operation text. Both directions share
 * the operation constants and rely on the same JSON keys, so a new step kind or key has to be
 * added on both sides.
 */
#include "ai/pipeline/steps.h"

#include <fmt/format.h>

#include <map>
#include <optional>

#include "base/json_codec.h"
#include "base/json_parse.h"
#include "base/text.h"
#include "proto/enum_text.h"

namespace sentrel::ai::pipeline {

namespace pb = sentr::model;
using json::Json;

// A processing type without a row here makes updatePipelineSQLWithArgs throw instead of sending a
// guess.
const ProtoToWordMap<pb::MNEXPipelineProcessingType> processingTypeFromProtoMap = {
    {pb::MNEX_PIPELINE_PROCESSING_TYPE_DISABLED, "Disabled"},
    {pb::MNEX_PIPELINE_PROCESSING_TYPE_LIVE, "Live"},
    {pb::MNEX_PIPELINE_PROCESSING_TYPE_BACKGROUND, "Background"},
};
const WordToProtoMap<pb::MNEXPipelineProcessingType> processingTypeToProtoMap = {
    {"Disabled", pb::MNEX_PIPELINE_PROCESSING_TYPE_DISABLED},
    {"Live", pb::MNEX_PIPELINE_PROCESSING_TYPE_LIVE},
    {"Background", pb::MNEX_PIPELINE_PROCESSING_TYPE_BACKGROUND},
};
// The two directions are separate literals, so a new method needs a row in each. With a row only
// in this table, a step could be written but its stored document would fail in
// unmarshalParseHTMLStep.
const ProtoToWordMap<pb::MNEXHTMLParseMethod> htmlParseMethodProtoMap = {
    {pb::MNEX_HTML_PARSE_METHOD_STRUCTURED_PLAINTEXT, "StructuredPlaintext"},
    {pb::MNEX_HTML_PARSE_METHOD_STRUCTURED_MARKDOWN, "StructuredMarkdown"},
};
const WordToProtoMap<pb::MNEXHTMLParseMethod> dbToProtoHTMLParseMethodProtoMap = {
    {"StructuredPlaintext", pb::MNEX_HTML_PARSE_METHOD_STRUCTURED_PLAINTEXT},
    {"StructuredMarkdown", pb::MNEX_HTML_PARSE_METHOD_STRUCTURED_MARKDOWN},
};
const ProtoToWordMap<pb::MNEXPDFParseMethod> pdfParseMethodProtoMap = {
    {pb::MNEX_PDF_PARSE_METHOD_STRUCTURED, "Structured"},
};
const WordToProtoMap<pb::MNEXPDFParseMethod> dbToProtoPDFParseMethodProtoMap = {
    {"Structured", pb::MNEX_PDF_PARSE_METHOD_STRUCTURED},
};

namespace {

// Operation texts of the seven kinds.
constexpr const char* kOpChunk = "ChunkText";
constexpr const char* kOpSummarize = "SummarizeText";
constexpr const char* kOpParseHTML = "ParseHtml";
constexpr const char* kOpParsePDF = "ParsePdf";
constexpr const char* kOpPerformOCR = "PerformOcr";
constexpr const char* kOpKnowledgeBase = "KnowledgeBase";
constexpr const char* kOpPDFToImage = "PdfToImage";

// The text of `v`, or a failure "<what>: <enumerator name or number>".
template <typename E>
const std::string& WrittenText(const ProtoToWordMap<E>& table, E v, std::string_view what) {
  // The result refers to the table's own string, so the table must outlive it. The tables passed
  // in this file are namespace-scope constants, which is why no copy is made.
  auto it = table.find(v);
  if (it == table.end()) throw Error(fmt::format("{}: {}", what, proto::EnumText(v)));
  return it->second;
}

// The enumerator of a stored text, or a failure "<what>: <text>".
template <typename E>
E ReadEnum(const WordToProtoMap<E>& table, const std::string& text, std::string_view what) {
  // The whole text is the key: "structured" is not found beside "Structured" and gives
  // "unsupported PDF parse method: structured".
  auto it = table.find(text);
  if (it == table.end()) throw Error(fmt::format("{}: {}", what, text));
  return it->second;
}

// An unset field becomes JSON null while a field set to 0 stays 0, so the document keeps the two
// apart and the key is present either way.
Json NumberOrNull(bool set, uint32_t v) { return set ? Json(v) : Json(nullptr); }

// The options document of one step; sets its operation text.
Json WriteStepOptions(const pb::MNEXPipelineStep& step, std::string& operation) {
  // The keys written below must match those in the kFields lists of the decoding structs, since
  // nothing else ties the two sides together.
  Json o = Json::object();
  switch (step.step_case()) {
    case pb::MNEXPipelineStep::kChunk: {
      const pb::MNEXChunkStep& s = step.chunk();
      operation = kOpChunk;
      // With no maximum, a desired length of 200 and an overlap of 20, the options are
      // {"max_length": null, "desired_length": 200, "overlap_length": 20}.
      o["max_length"] = NumberOrNull(s.has_max_length(), s.max_length());
      o["desired_length"] = s.desired_length();
      o["overlap_length"] = s.overlap_length();
      break;
    }
    case pb::MNEXPipelineStep::kSummarize:
      operation = kOpSummarize;
      o["model"] = step.summarize().model_service_name();
      break;
    case pb::MNEXPipelineStep::kParseHtml:
      operation = kOpParseHTML;
      o["method"] = WrittenText(htmlParseMethodProtoMap, step.parse_html().method(),
                                "unsupported HTML parse method");
      break;
    case pb::MNEXPipelineStep::kParsePdf: {
      const pb::MNEXParsePDFStep& s = step.parse_pdf();
      operation = kOpParsePDF;
      // Unset and an explicit false both store false, so a step written without the flag reads
      // back with it set to false. The PDF-to-image options differ here: they store null for
      // unset.
      o["allow_partial_parsing"] = s.has_allow_partial_parse() && s.allow_partial_parse();
      o["method"] = WrittenText(pdfParseMethodProtoMap, s.method(), "unsupported PDF parse method");
      break;
    }
    case pb::MNEXPipelineStep::kPerformOcr:
      operation = kOpPerformOCR;
      o["model"] = step.perform_ocr().model_service_name();
      break;
    case pb::MNEXPipelineStep::kKnowledgeBase: {
      const pb::MNEXKnowledgeBaseStep& s = step.knowledge_base();
      operation = kOpKnowledgeBase;
      // Looked up before the branch below, so an unsupported format fails the step whether or not
      // it names an existing table.
      const std::string& format = WrittenText(PipelineDataFormatProtoMap, s.data_format(),
                                              "unsupported pipeline data format");
      // A name of spaces only counts as no name. extractKBTableName applies the same test, so
      // whenever from_kb is written the create call also carries a destination; change both
      // together.
      if (s.has_kb_table_name() && !Trim(s.kb_table_name(), " ").empty()) {
        // Into an existing knowledge base: the table travels as the create
        // call's destination.
        o["data_format"] = format;
        // Leaving the case here keeps the model, distance operator and index type out of the
        // options, even when the step has them set. The save flag after the switch is still
        // handled.
        o["from_kb"] = true;
        break;
      }
      o["model"] = s.model_service_name();
      o["data_format"] = format;
      // Unlike the data format, an operator without a text does not fail the step: its key is just
      // left out. The index type below follows the same rule.
      if (s.has_distance_operator()) {
        auto it = DistanceOperatorProtoMap.find(s.distance_operator());
        if (it != DistanceOperatorProtoMap.end()) o["distance_operator"] = it->second;
      }
      if (s.has_index_type()) {
        auto it = VectorIndexTypeProtoMap.find(s.index_type());
        if (it != VectorIndexTypeProtoMap.end()) o["index_type"] = it->second;
      }
      break;
    }
    case pb::MNEXPipelineStep::kPdfToImage: {
      const pb::MNEXPDFToImageStep& s = step.pdf_to_image();
      operation = kOpPDFToImage;
      o["dpi"] = NumberOrNull(s.has_dpi(), s.dpi());
      o["first_page"] = NumberOrNull(s.has_first_page(), s.first_page());
      o["last_page"] = NumberOrNull(s.has_last_page(), s.last_page());
      o["max_pages"] = NumberOrNull(s.has_max_pages(), s.max_pages());
      // Stores three states: true, false, and null for a field that was not set.
      o["render_annotations"] =
          s.has_render_annotations() ? Json(s.render_annotations()) : Json(nullptr);
      // The format is an object with the single member "type", not a plain text.
      // unmarshalPDFToImageStep looks that member up by name.
      o["format"] = {{"type", WrittenText(PipelinePDFToImageFormatProtoMap, s.format(),
                                          "unsupported PDF to image format")}};
      break;
    }
    case pb::MNEXPipelineStep::STEP_NOT_SET:
      throw Error("unsupported pipeline step type: <nil>");
  }
  // Catches a step kind that has no case above. It depends on the caller passing in an empty
  // string, as pipelineStepsToSQLParams does with a fresh one for each step.
  if (operation.empty()) throw Error("unsupported pipeline step type: <nil>");
  // Placed after the switch so that it applies to each kind. A flag set to false is written as
  // {"enabled": false}, while an unset flag adds no key.
  if (step.has_save_step_result()) {
    o["intermediate_destination"] = {{"enabled", step.save_step_result()}};
  }
  return o;
}

// The separator goes before every argument but the first, so "a" and "b" give "a,\nb", one
// argument gives itself and an empty list gives an empty string.
std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ",\n";
    out += args[i];
  }
  return out;
}

// The options of each kind as stored; keys not listed are ignored.
struct MNEXPipelineChunkStep {
  // Optional because the writer stores null when the step had no maximum; the two lengths below
  // are written as plain numbers.
  std::optional<uint32_t> max_length;
  uint32_t desired_length = 0;
  uint32_t overlap_length = 0;
  std::optional<IntermediateDestination> intermediate_destination;
  // Pairs each JSON key with the member json::Decode fills. The key texts are part of the stored
  // format, so a member can be renamed freely but a key cannot.
  static constexpr auto kFields = json::Fields{
      json::Field{"max_length", &MNEXPipelineChunkStep::max_length},
      json::Field{"desired_length", &MNEXPipelineChunkStep::desired_length},
      json::Field{"overlap_length", &MNEXPipelineChunkStep::overlap_length},
      json::Field{"intermediate_destination", &MNEXPipelineChunkStep::intermediate_destination},
  };
};

// The summarize and OCR steps store the same options.
struct MNEXPipelineModelStep {
  std::string model;
  std::optional<IntermediateDestination> intermediate_destination;
  static constexpr auto kFields = json::Fields{
      json::Field{"model", &MNEXPipelineModelStep::model},
      json::Field{"intermediate_destination", &MNEXPipelineModelStep::intermediate_destination},
  };
};
using MNEXPipelineSummarizeStep = MNEXPipelineModelStep;
using MNEXPipelinePerformOCRStep = MNEXPipelineModelStep;

struct MNEXPipelineParseHTMLStep {
  std::string method;
  std::optional<IntermediateDestination> intermediate_destination;
  static constexpr auto kFields = json::Fields{
      json::Field{"method", &MNEXPipelineParseHTMLStep::method},
      json::Field{"intermediate_destination", &MNEXPipelineParseHTMLStep::intermediate_destination},
  };
};

struct MNEXPipelineParsePDFStep {
  std::optional<bool> allow_partial_parsing;
  std::string method;
  std::optional<IntermediateDestination> intermediate_destination;
  static constexpr auto kFields = json::Fields{
      json::Field{"allow_partial_parsing", &MNEXPipelineParsePDFStep::allow_partial_parsing},
      json::Field{"method", &MNEXPipelineParsePDFStep::method},
      json::Field{"intermediate_destination", &MNEXPipelineParsePDFStep::intermediate_destination},
  };
};

struct MNEXPipelinePDFToImageStep {
  std::optional<uint32_t> dpi, first_page, last_page, max_pages;
  std::optional<bool> render_annotations;
  // Kept as a whole map rather than one "type" text, so that a failure can show the complete
  // stored object.
  std::map<std::string, std::string> format;
  std::optional<IntermediateDestination> intermediate_destination;
  static constexpr auto kFields = json::Fields{
      json::Field{"dpi", &MNEXPipelinePDFToImageStep::dpi},
      json::Field{"first_page", &MNEXPipelinePDFToImageStep::first_page},
      json::Field{"last_page", &MNEXPipelinePDFToImageStep::last_page},
      json::Field{"max_pages", &MNEXPipelinePDFToImageStep::max_pages},
      json::Field{"render_annotations", &MNEXPipelinePDFToImageStep::render_annotations},
      json::Field{"format", &MNEXPipelinePDFToImageStep::format},
      json::Field{"intermediate_destination",
                  &MNEXPipelinePDFToImageStep::intermediate_destination},
  };
};

// The format object as the extension's peers print a map: "map[k:v k2:v2]",
// keys in order.
std::string FormatMapText(const std::map<std::string, std::string>& m) {
  // An object with quality "9" and type "gif" prints as "map[quality:9 type:gif]", and an empty
  // one as "map[]". The key order comes from std::map.
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

// Decodes the options of one kind; a document without options fails as an
// empty input would.
template <typename T>
T DecodeStepOptions(const Json* options, std::string_view operation_name) {
  try {
    // Thrown inside the try block so that a missing options member gets the same "failed to
    // unmarshal" prefix as options of the wrong shape.
    if (options == nullptr) throw Error("unexpected end of JSON input");
    return json::Decode<T>(*options);
  } catch (...) {
    // Wrap receives only the prefix, so it has to run inside the handler, where the exception it
    // adds to is still the current one.
    throw Wrap(fmt::format("failed to unmarshal {} step", operation_name));
  }
}

pb::MNEXPipelineStepResponse unmarshalChunkStep(const Json* options) {
  auto o = DecodeStepOptions<MNEXPipelineChunkStep>(options, kOpChunk);
  pb::MNEXPipelineStepResponse r;
  // Taking the mutable message marks the chunk member as present, so the response shows its kind
  // even if every length is 0.
  pb::MNEXChunkStep* s = r.mutable_chunk();
  if (o.max_length) s->set_max_length(*o.max_length);
  s->set_desired_length(o.desired_length);
  s->set_overlap_length(o.overlap_length);
  // The test asks whether a value exists, not whether it is true: a stored false still sets the
  // field, and no value leaves it unset. The other decoders end the same way.
  if (auto save = GetSaveStepResult(o.intermediate_destination)) r.set_save_step_result(*save);
  return r;
}

pb::MNEXPipelineStepResponse unmarshalSummarizeStep(const Json* options) {
  auto o = DecodeStepOptions<MNEXPipelineSummarizeStep>(options, kOpSummarize);
  pb::MNEXPipelineStepResponse r;
  r.mutable_summarize()->set_model_service_name(o.model);
  if (auto save = GetSaveStepResult(o.intermediate_destination)) r.set_save_step_result(*save);
  return r;
}

// The stored options look just like those of a summarize step, so only the operation text tells
// the two kinds apart.
pb::MNEXPipelineStepResponse unmarshalPerformOCRStep(const Json* options) {
  auto o = DecodeStepOptions<MNEXPipelinePerformOCRStep>(options, kOpPerformOCR);
  pb::MNEXPipelineStepResponse r;
  r.mutable_perform_ocr()->set_model_service_name(o.model);
  if (auto save = GetSaveStepResult(o.intermediate_destination)) r.set_save_step_result(*save);
  return r;
}

pb::MNEXPipelineStepResponse unmarshalParseHTMLStep(const Json* options) {
  auto o = DecodeStepOptions<MNEXPipelineParseHTMLStep>(options, kOpParseHTML);
  pb::MNEXPipelineStepResponse r;
  // This lookup runs after DecodeStepOptions has returned, so an unknown text surfaces as
  // "unsupported HTML parse method: ..." without the "failed to unmarshal" prefix.
  r.mutable_parse_html()->set_method(
      ReadEnum(dbToProtoHTMLParseMethodProtoMap, o.method, "unsupported HTML parse method"));
  if (auto save = GetSaveStepResult(o.intermediate_destination)) r.set_save_step_result(*save);
  return r;
}

pb::MNEXPipelineStepResponse unmarshalParsePDFStep(const Json* options) {
  auto o = DecodeStepOptions<MNEXPipelineParsePDFStep>(options, kOpParsePDF);
  pb::MNEXPipelineStepResponse r;
  pb::MNEXParsePDFStep* s = r.mutable_parse_pdf();
  // Copied only when the document holds a value, so options without this key leave the response
  // field unset rather than false.
  if (o.allow_partial_parsing) s->set_allow_partial_parse(*o.allow_partial_parsing);
  s->set_method(
      ReadEnum(dbToProtoPDFParseMethodProtoMap, o.method, "unsupported PDF parse method"));
  if (auto save = GetSaveStepResult(o.intermediate_destination)) r.set_save_step_result(*save);
  return r;
}

pb::MNEXPipelineStepResponse unmarshalKnowledgeBaseStep(const Json* options) {
  MNEXPipelineKnowledgeBaseOptions o;
  try {
    // This kind goes through UnmarshalKnowledgeBaseOptions, which takes text, so the parsed
    // options are printed again first. Missing options are passed as an empty text, and whatever
    // the call throws is wrapped below.
    o = UnmarshalKnowledgeBaseOptions(options == nullptr ? std::string() : options->dump());
  } catch (...) {
    throw Wrap("failed to unmarshal KnowledgeBase step");
  }
  pb::MNEXPipelineStepResponse r;
  pb::MNEXKnowledgeBaseStepResponse* s = r.mutable_knowledge_base();
  s->set_model_service_name(o.model);
  s->set_data_format(ReadEnum(dbToProtoPipelineDataFormatProtoMap, o.data_format.value,
                              "unsupported pipeline data format"));
  // The response still carries the two options the extension stores, though
  // the protocol marks them as going away.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (!o.distance_operator.value.empty()) {
    s->set_distance_operator(ReadEnum(dbToProtoDistanceOperatorMap, o.distance_operator.value,
                                      "unsupported distance operator"));
  }
  if (!o.vector_index_type.value.empty()) {
    s->set_index_type(ReadEnum(dbToProtoVectorIndexTypeProtoMap, o.vector_index_type.value,
                               "unsupported vector index type"));
  }
#pragma GCC diagnostic pop
  if (o.kb_table_name) s->set_kb_table_name(*o.kb_table_name);
  if (auto save = GetSaveStepResult(o.intermediate_destination)) r.set_save_step_result(*save);
  return r;
}

pb::MNEXPipelineStepResponse unmarshalPDFToImageStep(const Json* options) {
  // This name goes only into the failure text and differs in case from kOpPDFToImage; using the
  // constant here would change the message.
  auto o = DecodeStepOptions<MNEXPipelinePDFToImageStep>(options, "PDFToImage");
  pb::MNEXPipelineStepResponse r;
  pb::MNEXPDFToImageStep* s = r.mutable_pdf_to_image();
  if (o.dpi) s->set_dpi(*o.dpi);
  if (o.first_page) s->set_first_page(*o.first_page);
  if (o.last_page) s->set_last_page(*o.last_page);
  if (o.max_pages) s->set_max_pages(*o.max_pages);
  if (o.render_annotations) s->set_render_annotations(*o.render_annotations);
  auto type = o.format.find("type");
  // A missing "type" is mapped to the table's end iterator, so the one check below covers both a
  // missing and an unknown type. Without any member in the object the message ends in "map[]".
  auto format = type == o.format.end()
                    ? dbToProtoPDFToImageFormatTypeFromProtoMap.end()
                    : dbToProtoPDFToImageFormatTypeFromProtoMap.find(type->second);
  if (format == dbToProtoPDFToImageFormatTypeFromProtoMap.end()) {
    throw Error(fmt::format("unsupported PDF to image format: {}", FormatMapText(o.format)));
  }
  s->set_format(format->second);
  if (auto save = GetSaveStepResult(o.intermediate_destination)) r.set_save_step_result(*save);
  return r;
}

// Selects the decoder by exact text. A document whose operation was missing or null arrives with
// an empty string, matches no branch and ends in the final throw.
pb::MNEXPipelineStepResponse unmarshalSingleStep(const std::string& operation,
                                                 const Json* options) {
  if (operation == kOpChunk) return unmarshalChunkStep(options);
  if (operation == kOpSummarize) return unmarshalSummarizeStep(options);
  if (operation == kOpParseHTML) return unmarshalParseHTMLStep(options);
  if (operation == kOpParsePDF) return unmarshalParsePDFStep(options);
  if (operation == kOpPerformOCR) return unmarshalPerformOCRStep(options);
  if (operation == kOpKnowledgeBase) return unmarshalKnowledgeBaseStep(options);
  if (operation == kOpPDFToImage) return unmarshalPDFToImageStep(options);
  throw Error(fmt::format("unsupported step type: {}", operation));
}

}  // namespace

StepSQLParams pipelineStepsToSQLParams(
    const google::protobuf::RepeatedPtrField<pb::MNEXPipelineStep>& steps) {
  StepSQLParams out;
  int n = 0;
  for (const pb::MNEXPipelineStep& step : steps) {
    // Numbering starts at 1 and follows list order: the second step yields "step_2 => @step_2" and
    // "step_2_options => @step_2_options". The counter also keeps the names unique, which matters
    // because emplace would keep an earlier value under a repeated name.
    ++n;
    std::string operation;
    Json options = WriteStepOptions(step, operation);
    std::string name = fmt::format("step_{}", n);
    std::string options_name = fmt::format("step_{}_options", n);
    out.args.push_back(fmt::format("{0} => @{0}", name));
    out.args.push_back(fmt::format("{0} => @{0}", options_name));
    out.named.emplace(name, std::move(operation));
    out.named.emplace(options_name, db::Value::FromJson(std::move(options)));
  }
  return out;
}

NamedStatement buildCreatePipelineQuery(const pb::MNEXPipelineConfiguration& config) {
  // A volume source leaves both column texts empty, yet they are still bound, so the call has the
  // same four leading arguments for either source.
  std::string source, data_column, key_column;
  switch (config.source_case()) {
    case pb::MNEXPipelineConfiguration::kTable:
      source = config.table().source_schema() + "." + config.table().source_table_name();
      data_column = config.table().source_data_column();
      key_column = config.table().source_key_column();
      break;
    case pb::MNEXPipelineConfiguration::kVolume:
      source = config.volume().source_volume_name();
      break;
    case pb::MNEXPipelineConfiguration::SOURCE_NOT_SET:
      throw Error("unsupported source type <nil>");
  }
  StepSQLParams steps;
  try {
    // Any unsupported step aborts the whole build here, before a statement exists; no partial list
    // of steps is passed on.
    steps = pipelineStepsToSQLParams(config.steps());
  } catch (...) {
    throw Wrap("failed to convert pipeline steps to SQL params");
  }
  std::vector<std::string> args = {
      "name => @name",
      "source => @source",
      "source_data_column => @source_data_column",
      "source_key_column => @source_key_column",
  };
  NamedStatement out;
  // Only the values are moved out of steps. Its argument texts are still needed further down, so
  // the struct as a whole must not be moved here.
  out.args = std::move(steps.named);
  out.args.insert_or_assign("name", config.name());
  out.args.insert_or_assign("source", std::move(source));
  out.args.insert_or_assign("source_data_column", std::move(data_column));
  out.args.insert_or_assign("source_key_column", std::move(key_column));
  // Without a named table the argument is left out altogether rather than bound as an empty text.
  // The argument text and its value are added together, so that each @name in the statement has a
  // value.
  if (std::string destination = extractKBTableName(config); !destination.empty()) {
    args.push_back("destination => @destination");
    out.args.insert_or_assign("destination", std::move(destination));
  }
  args.insert(args.end(), steps.args.begin(), steps.args.end());
  // The joined text holds only argument names fixed by this code. Configured names and options
  // stay in out.args and never become part of the SQL.
  out.sql = fmt::format("SELECT mnex.create_pipeline({})", JoinArgs(args));
  return out;
}

NamedStatement updatePipelineSQLWithArgs(const pb::MNEXPipelineConfiguration& config) {
  // Checked first because reading an unset enum field would just give its default value. A field
  // that is set but has no text fails in WrittenText below instead.
  if (!config.has_processing_type()) {
    throw Error("unsupported processing type: MNEX_PIPELINE_PROCESSING_TYPE_UNKNOWN");
  }
  NamedStatement out;
  std::vector<std::string> args = {"name => @name", "auto_processing => @auto_processing"};
  out.args.emplace("name", config.name());
  out.args.emplace("auto_processing",
                   WrittenText(processingTypeFromProtoMap, config.processing_type(),
                               "unsupported processing type"));
  // Presence decides, not the value: a batch size explicitly set to 0 is still sent, while an
  // unset one leaves the argument out.
  if (config.has_batch_size()) {
    args.push_back("batch_size => @batch_size");
    out.args.emplace("batch_size", config.batch_size());
  }
  if (config.has_background_sync_interval_seconds()) {
    args.push_back("background_sync_interval => @background_sync_interval");
    // Bound as text, unlike the batch size: an interval of 30 seconds is sent as "30".
    out.args.emplace("background_sync_interval",
                     std::to_string(config.background_sync_interval_seconds()));
  }
  out.sql = fmt::format("SELECT mnex.update_pipeline({})", JoinArgs(args));
  return out;
}

std::vector<pb::MNEXPipelineStepResponse> unmarshalPipelineSteps(
    const std::vector<std::string>& documents) {
  // Responses gathered so far are dropped if a later document throws, so the caller gets either
  // one response per document or none.
  std::vector<pb::MNEXPipelineStepResponse> out;
  out.reserve(documents.size());
  for (const std::string& text : documents) {
    // genericStep: {"operation": text, "options": any JSON}.
    Json doc;
    std::string operation;
    try {
      doc = json::Parse(text);
      // Stops valid JSON of another type, such as [] or 3, before the member lookups, so that it
      // is reported as an unreadable step and not as an unsupported step type.
      if (!doc.is_object()) throw Error("a step document must be a JSON object");
      auto op = doc.find("operation");
      // A missing or null operation is let through with an empty text and fails in
      // unmarshalSingleStep; only a value of another type fails here.
      if (op != doc.end() && !op->is_null()) {
        if (!op->is_string()) throw Error("\"operation\" must be a text");
        operation = op->get<std::string>();
      }
    } catch (...) {
      throw Wrap("failed to unmarshal step");
    }
    auto options = doc.find("options");
    // The pointer refers into doc, which lives until the end of this iteration, and decoders
    // return their own messages. A null pointer means the key is missing; an explicit JSON null is
    // passed on as a value. The call stands outside the try block, so decoder failures do not also
    // get the "failed to unmarshal step" prefix.
    out.push_back(unmarshalSingleStep(operation, options == doc.end() ? nullptr : &*options));
  }
  return out;
}

std::string extractKBTableName(const pb::MNEXPipelineConfiguration& config) {
  for (const pb::MNEXPipelineStep& step : config.steps()) {
    if (!step.has_knowledge_base() || !step.knowledge_base().has_kb_table_name()) continue;
    // The view points into the configuration's own string, so the result is copied on return. For
    // steps named "", "  " and " kb1 " the first two are passed over and "kb1" is returned.
    std::string_view name = Trim(step.knowledge_base().kb_table_name(), " ");
    if (!name.empty()) return std::string(name);
  }
  return "";
}

}  // namespace sentrel::ai::pipeline
