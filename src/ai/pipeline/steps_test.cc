/*
 * Checks, without a database, how pipeline steps are turned into SQL parameters and how stored
 * step documents are read back. Most cases are failures and compare the exact error text, since
 * that text is what a caller gets to see. Two helpers turn a thrown exception into its message and
 * success into an empty string, which lets the failures sit in plain tables. The remaining tests
 * cover options that are left out, and lists that mix readable and unreadable steps.
 */
#include "ai/pipeline/steps.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sentrel::ai::pipeline {
namespace {

namespace pb = sentr::model;

// A configuration that does not parse marks the test failed and shows its text, but the partly
// filled message is still returned and used.
pb::MNEXPipelineConfiguration StepsTestConfig(const std::string& text) {
  pb::MNEXPipelineConfiguration c;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &c)) << text;
  return c;
}

// Calls the update builder or the create builder and returns the message of what it throws. An
// empty result means nothing was thrown, so a case that stops failing shows up as a mismatch with
// its expected text.
std::string BuildError(const pb::MNEXPipelineConfiguration& c, bool update) {
  try {
    if (update) {
      updatePipelineSQLWithArgs(c);
    } else {
      buildCreatePipelineQuery(c);
    }
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Errors from converting steps carry a prefix naming that stage, while errors about the source or
// the processing type stand alone.
TEST(PipelineStepsTest, WritingFailsWithTheKindsText) {
  struct Case {
    std::string config;
    bool update;
    std::string error;
  };
  // An empty volume {} is enough to count as a source, which lets the later cases reach the step
  // conversion. A step without a kind is reported as <nil>, even if save_step_result is set. An
  // enum value without a name is printed as its number, such as 7 or 9, while zero is printed by
  // its name. In the case with two steps the chunk converts and the second step fails the call.
  const std::vector<Case> cases = {
      {"name: 'p' steps { chunk {} }", false, "unsupported source type <nil>"},
      {"name: 'p' volume { source_volume_name: 'v' } steps {}", false,
       "failed to convert pipeline steps to SQL params: unsupported pipeline step type: <nil>"},
      {"name: 'p' volume {} steps { save_step_result: true }", false,
       "failed to convert pipeline steps to SQL params: unsupported pipeline step type: <nil>"},
      {"name: 'p' volume {} steps { parse_html {} }", false,
       "failed to convert pipeline steps to SQL params: unsupported HTML parse method: "
       "MNEX_HTML_PARSE_METHOD_UNKNOWN"},
      {"name: 'p' volume {} steps { parse_pdf { allow_partial_parse: true } }", false,
       "failed to convert pipeline steps to SQL params: unsupported PDF parse method: "
       "MNEX_PDF_PARSE_METHOD_UNKNOWN"},
      {"name: 'p' volume {} steps { parse_pdf { method: 7 } }", false,
       "failed to convert pipeline steps to SQL params: unsupported PDF parse method: 7"},
      {"name: 'p' volume {} steps { knowledge_base { kb_table_name: 'kb' } }", false,
       "failed to convert pipeline steps to SQL params: unsupported pipeline data format: "
       "MNEX_PIPELINE_DATA_FORMAT_UNKNOWN"},
      {"name: 'p' volume {} steps { chunk {} } steps { pdf_to_image { dpi: 90 } }", false,
       "failed to convert pipeline steps to SQL params: unsupported PDF to image format: "
       "MNEX_PDF_TO_IMAGE_FORMAT_UNKNOWN"},
      {"name: 'p'", true, "unsupported processing type: MNEX_PIPELINE_PROCESSING_TYPE_UNKNOWN"},
      {"name: 'p' processing_type: MNEX_PIPELINE_PROCESSING_TYPE_UNKNOWN", true,
       "unsupported processing type: MNEX_PIPELINE_PROCESSING_TYPE_UNKNOWN"},
      {"name: 'p' processing_type: 9", true, "unsupported processing type: 9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildError(StepsTestConfig(c.config), c.update), c.error) << c.config;
  }
}

TEST(PipelineStepsTest, KnowledgeBaseOptionsAreSkippedWhenTheyHaveNoText) {
  // An unnamed distance operator and index type are left out rather than
  // failing the step.
  StepSQLParams p = pipelineStepsToSQLParams(
      StepsTestConfig("steps { knowledge_base { model_service_name: 'm' data_format: "
                      "MNEX_PIPELINE_DATA_FORMAT_IMAGE distance_operator: 42 index_type: "
                      "MNEX_VECTOR_INDEX_TYPE_UNKNOWN } }")
          .steps());
  // The argument texts come in step order, each option argument right after its step; the values
  // are kept apart in p.named under the placeholder's name.
  EXPECT_EQ(p.args,
            (std::vector<std::string>{"step_1 => @step_1", "step_1_options => @step_1_options"}));
  // Compares serialised text, so the order of the keys counts here: model comes before
  // data_format.
  EXPECT_EQ(std::get<json::Json>(p.named.at("step_1_options").get()).dump(),
            R"({"model":"m","data_format":"Image"})");
}

// Reads the document as a list of one step and returns the error text, or an empty string if it
// was readable.
std::string ReadError(const std::string& document) {
  try {
    unmarshalPipelineSteps({document});
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(PipelineStepsTest, StoredDocumentsThatFailNameTheirProblem) {
  // With `prefix`, the error is that text followed by the decoder's words.
  struct Case {
    std::string document;
    std::string error;
    bool prefix = false;
  };
  // Names are matched with their exact case, so chunktext, cosine and HNSW are refused, and a
  // missing operation reads as an empty name. An unknown image format is printed as a map sorted
  // by key: {"z", "kind"} comes out as map[kind:png z:1], and a missing format as map[]. Note that
  // the operation is spelled PdfToImage but its error says PDFToImage.
  const std::vector<Case> cases = {
      {R"({"operation": "Translate", "options": {}})", "unsupported step type: Translate"},
      {R"({"operation": "chunktext", "options": {}})", "unsupported step type: chunktext"},
      {R"({"options": {}})", "unsupported step type: "},
      {R"({"operation": "ChunkText"})",
       "failed to unmarshal ChunkText step: unexpected end of JSON input"},
      {R"({"operation": "PdfToImage"})",
       "failed to unmarshal PDFToImage step: unexpected end of JSON input"},
      {R"({"operation": "KnowledgeBase"})",
       "failed to unmarshal KnowledgeBase step: failed to unmarshal KnowledgeBase options: ", true},
      {R"({"operation": "PdfToImage", "options": {"format": {"type": "gif"}}})",
       "unsupported PDF to image format: map[type:gif]"},
      {R"({"operation": "PdfToImage", "options": {"format": {"z": "1", "kind": "png"}}})",
       "unsupported PDF to image format: map[kind:png z:1]"},
      {R"({"operation": "PdfToImage", "options": {"dpi": 72}})",
       "unsupported PDF to image format: map[]"},
      {R"({"operation": "ParseHtml", "options": {"method": "structuredmarkdown"}})",
       "unsupported HTML parse method: structuredmarkdown"},
      {R"({"operation": "ParsePdf", "options": {"method": "Fast"}})",
       "unsupported PDF parse method: Fast"},
      {R"({"operation": "KnowledgeBase", "options": {"data_format": "text"}})",
       "unsupported pipeline data format: text"},
      {R"({"operation": "KnowledgeBase", "options": {"data_format": "Text",
           "distance_operator": "cosine"}})",
       "unsupported distance operator: cosine"},
      {R"({"operation": "KnowledgeBase", "options": {"data_format": "Text",
           "index_type": "HNSW"}})",
       "unsupported vector index type: HNSW"},
      {R"({"operation": "ChunkText", "options": {"max_length": "10"}})",
       "failed to unmarshal ChunkText step: ", true},
      {R"({"operation": "SummarizeText", "options": []})",
       "failed to unmarshal SummarizeText step: ", true},
      {R"(["ChunkText"])", "failed to unmarshal step: ", true},
      {R"({"operation": 3, "options": {}})", "failed to unmarshal step: ", true},
      {"not json", "failed to unmarshal step: ", true},
  };
  for (const Case& c : cases) {
    std::string error = ReadError(c.document);
    if (c.prefix) {
      // substr shortens without throwing when the error is shorter than the prefix, so such an
      // error simply fails the comparison. The size check then makes sure that the decoder added
      // some words of its own.
      EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.document;
      EXPECT_GT(error.size(), c.error.size()) << c.document;
    } else {
      EXPECT_EQ(error, c.error) << c.document;
    }
  }
}

// The first document is readable and the second is not, and the caller gets an exception, not a
// list of one.
TEST(PipelineStepsTest, OneUnreadableStepFailsTheWholeList) {
  EXPECT_THROW(unmarshalPipelineSteps({R"({"operation": "SummarizeText", "options": {}})",
                                       R"({"operation": "Nope", "options": {}})"}),
               Error);
  // Null options read as empty ones; unknown keys are ignored.
  auto steps = unmarshalPipelineSteps(
      {R"({"operation": "SummarizeText", "options": null})",
       R"({"operation": "PerformOcr", "options": {"model": "ocr", "extra": [1, 2]}})"});
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_TRUE(steps[0].has_summarize());
  // Without an intermediate_destination in the options the field stays unset, which is not the
  // same as false.
  EXPECT_FALSE(steps[0].has_save_step_result());
  EXPECT_EQ(steps[1].perform_ocr().model_service_name(), "ocr");
}

}  // namespace
}  // namespace sentrel::ai::pipeline
