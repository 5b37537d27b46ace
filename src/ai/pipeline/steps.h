// The step documents of the AI extension's pipelines, and the calls that
// create and update a pipeline.
//
// The extension keeps each step of a pipeline as a small JSON document,
// {"operation": <text>, "options": {...}}. The agent writes it from the
// server's protocol steps as named arguments of `mnex.create_pipeline`
// (step_1 => @step_1, step_1_options => @step_1_options, ...) and reads it
// back from the pipelines view into protocol step responses. The extension
// names enumerated values by text ("ChunkText", "StructuredMarkdown",
// "Cosine"); texts compare exactly, letter case included, and the zero
// enumerator of every enumeration has none.
//
// The statements carry only the fixed argument names; every value from the
// configuration is a bound parameter (texts as text, numbers as unsigned
// 32-bit values, options as JSON documents), so names and options holding
// quotes or SQL reach the extension unchanged. A builder that fails returns
// nothing, so nothing is written.
//
// Pure functions over their arguments; safe from any thread.
#pragma once

#include <google/protobuf/repeated_field.h>

#include <string>
#include <vector>

#include "ai/common.h"
#include "db/args.h"
#include "sentr/model/mnex_resource.pb.h"

namespace sentrel::ai::pipeline {

// The extension's texts of the processing type, the HTML and the PDF parse
// methods: protocol value to text and back. Constant after static
// initialisation.
extern const ProtoToWordMap<sentr::model::MNEXPipelineProcessingType> processingTypeFromProtoMap;
extern const WordToProtoMap<sentr::model::MNEXPipelineProcessingType> processingTypeToProtoMap;
extern const ProtoToWordMap<sentr::model::MNEXHTMLParseMethod> htmlParseMethodProtoMap;
extern const WordToProtoMap<sentr::model::MNEXHTMLParseMethod> dbToProtoHTMLParseMethodProtoMap;
extern const ProtoToWordMap<sentr::model::MNEXPDFParseMethod> pdfParseMethodProtoMap;
extern const WordToProtoMap<sentr::model::MNEXPDFParseMethod> dbToProtoPDFParseMethodProtoMap;

// The step arguments of a create call: two argument texts per step, in step
// order ("step_1 => @step_1", "step_1_options => @step_1_options", ...), and
// their values (the operation text, the options document).
struct StepSQLParams {
  std::vector<std::string> args;
  db::NamedArgs named;
};

// Throws Error "unsupported pipeline step type: <nil>" for a step of no kind,
// or, for an enumerator without text (shown by name, or by number when it
// has none), "unsupported HTML parse method: %v", "unsupported PDF parse
// method: %v", "unsupported pipeline data format: %v" or "unsupported PDF to
// image format: %v".
StepSQLParams pipelineStepsToSQLParams(
    const google::protobuf::RepeatedPtrField<sentr::model::MNEXPipelineStep>& steps);

// A statement with named arguments (@name) and their values.
struct NamedStatement {
  std::string sql;
  db::NamedArgs args;
};

// "SELECT mnex.create_pipeline(name => @name, source => @source, ...)", the
// arguments joined by ",\n". A table source passes "schema.table", a volume
// source its name alone and empty column texts; a knowledge-base step that
// names a table adds `destination`. Throws Error "unsupported source type
// <nil>" without a source, or "failed to convert pipeline steps to SQL
// params: <cause>".
NamedStatement buildCreatePipelineQuery(const sentr::model::MNEXPipelineConfiguration& config);

// "SELECT mnex.update_pipeline(name => @name, auto_processing =>
// @auto_processing[, batch_size => @batch_size][, background_sync_interval =>
// @background_sync_interval])"; the interval is the number of seconds as
// decimal text, and the optional arguments are left out when unset. Throws
// Error "unsupported processing type: %v" when the processing type is unset
// (shown as MNEX_PIPELINE_PROCESSING_TYPE_UNKNOWN) or has no text.
NamedStatement updatePipelineSQLWithArgs(const sentr::model::MNEXPipelineConfiguration& config);

// Reads stored step documents, in order, into responses. The first document
// that cannot be read throws; its text names the document's operation:
// "failed to unmarshal step: <cause>", "unsupported step type: <text>",
// "failed to unmarshal <operation> step: <cause>" (PDFToImage for
// "PdfToImage"), or "unsupported <what>: %v" for a text that maps to no
// enumerator (the format of a PDF-to-image step shown as its whole object,
// "map[type:gif]").
std::vector<sentr::model::MNEXPipelineStepResponse> unmarshalPipelineSteps(
    const std::vector<std::string>& documents);

// The `kb_table_name` of the first knowledge-base step whose name is not
// empty once spaces are trimmed from both ends, trimmed; empty when no step
// names one.
std::string extractKBTableName(const sentr::model::MNEXPipelineConfiguration& config);

}  // namespace sentrel::ai::pipeline
