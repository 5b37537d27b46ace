// The conversions of the AI-pipeline records into the AI-resource model.
#include "carried/apis/agent/mnex_pipeline_proto.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "testing/log_capture.h"

namespace sentrel::apis::agent {
namespace {

// A little of everything: the fixture most cases change one part of.
MNEXPipelineData MnexData() {
  MNEXPipelineData d;
  d.database_name = "docs";
  d.name = "manuals";
  d.source.table = MNEXTableSource{.table_id = "tbl-7",
                                   .source_schema = "public",
                                   .source_table_name = "manuals",
                                   .source_data_column = "body",
                                   .source_key_column = "id"};
  d.source.volume = MNEXVolumeSource{"files", "pdfs"};
  d.destination.table = MNEXTableDestination{"public", "chunks", "chunk", "id"};
  d.destination.volume = MNEXVolumeDestination{"files", "out"};
  MNEXPipelineStep chunk;
  chunk.chunk = MNEXChunkStep{.desired_length = 800, .overlap_length = 80};
  MNEXPipelineStep kb;
  kb.knowledge_base = MNEXKnowledgeBaseStep{.model_service_name = "embed",
                                            .model_service_id = "ms-2",
                                            .data_format = "MNEX_PIPELINE_DATA_FORMAT_TEXT",
                                            .index_type = "MNEX_VECTOR_INDEX_TYPE_IVFFLAT",
                                            .kb_table_name = "kb"};
  d.steps = {chunk, kb};
  d.processing_type = "MNEX_PIPELINE_PROCESSING_TYPE_BACKGROUND";
  d.batch_size = 50;
  d.background_sync_interval_seconds = 600;
  d.source_records = 1200;
  d.result_records = 9000;
  d.unprocessed_records = 3;
  d.pipeline_status = "HasErrors";
  d.error_message = "3 failed";
  return d;
}

constexpr const char* kMnexDataText = R"pb(
  database_name: "docs"
  name: "manuals"
  table {
    source_schema: "public"
    source_table_name: "manuals"
    source_data_column: "body"
    source_key_column: "id"
  }
  steps { chunk { desired_length: 800 overlap_length: 80 } }
  steps {
    knowledge_base {
      model_service_name: "embed"
      model_service_id: "ms-2"
      data_format: MNEX_PIPELINE_DATA_FORMAT_TEXT
      index_type: MNEX_VECTOR_INDEX_TYPE_IVFFLAT
      kb_table_name: "kb"
    }
  }
  processing_type: MNEX_PIPELINE_PROCESSING_TYPE_BACKGROUND
  batch_size: 50
  background_sync_interval_seconds: 600
  destination_table { schema: "public" name: "chunks" data_column: "chunk" key_column: "id" }
  source_records: 1200
  result_records: 9000
  unprocessed_records: 3
  pipeline_status: "HasErrors"
  error_message: "3 failed"
)pb";

MNEXPipelineConfigSpec MnexSpec(std::vector<MNEXPipelineStep> steps) {
  MNEXPipelineConfigSpec s;
  s.project_id = "proj-1";
  s.resource_id = "res-9";
  s.database_name = "docs";
  s.pipeline_name = "manuals";
  s.steps = std::move(steps);
  return s;
}

MNEXPipelineStep MnexStep(std::function<void(MNEXPipelineStep&)> fill) {
  MNEXPipelineStep s;
  fill(s);
  return s;
}

using MnexProto = std::unique_ptr<google::protobuf::Message>;

TEST(MnexPipelineConversionTest, Cases) {
  struct Case {
    const char* name;
    std::function<MnexProto()> convert;
    // Text format of the expected message; null: no message.
    const char* want;
    // Error-level entries expected in the log.
    int errors = 0;
  } cases[] = {
      {"pipeline data",
       [] {
         MNEXPipelineData d = MnexData();
         return MnexProto(ToProto(&d));
       },
       kMnexDataText},
      {"step without members skipped, the next kept",
       [] {
         MNEXPipelineConfigSpec s =
             MnexSpec({MNEXPipelineStep{}, MnexStep([](auto& st) { st.chunk = MNEXChunkStep{}; })});
         return MnexProto(ToProto(&s));
       },
       R"pb(database_name: "docs"
            name: "manuals"
            steps { chunk {} })pb",
       1},
      {"chunk over summarize",
       [] {
         MNEXPipelineStep st;
         st.chunk = MNEXChunkStep{.max_length = 0, .desired_length = 5};
         st.summarize = MNEXSummarizeTextStep{"sum", "ms-4"};
         st.save_step_result = false;
         return MnexProto(ToProto(&st));
       },
       R"pb(chunk { max_length: 0 desired_length: 5 }
            save_step_result: false)pb"},
      {"every other member, configuration flavour",
       [] {
         ::sentr::model::MNEXPipeline all;
         for (auto fill : std::vector<std::function<void(MNEXPipelineStep&)>>{
                  [](auto& st) {
                    st.summarize = MNEXSummarizeTextStep{"sum", "ms-4"};
                  },
                  [](auto& st) {
                    st.parse_html = MNEXParseHTMLStep{"MNEX_HTML_PARSE_METHOD_STRUCTURED_MARKDOWN"};
                  },
                  [](auto& st) {
                    st.parse_pdf = MNEXPParsePDFStep{true, "MNEX_PDF_PARSE_METHOD_STRUCTURED"};
                  },
                  [](auto& st) {
                    st.perform_ocr = MNEXPPerformOCRStep{"ocr", "ms-3"};
                  },
                  [](auto& st) {
                    st.knowledge_base =
                        MNEXKnowledgeBaseStep{.data_format = "TEXT", .distance_operator = "Cosine"};
                  },
                  [](auto& st) {
                    st.pdf_to_image = MNEXPDFToImageStep{.dpi = 150,
                                                         .max_pages = -1,
                                                         .render_annotations = false,
                                                         .format = "MNEX_PDF_TO_IMAGE_FORMAT_JPEG"};
                  },
                  [](auto&) {},
              }) {
           MNEXPipelineStep st = MnexStep(fill);
           if (auto converted = ToConfigProto(&st)) *all.add_steps() = *converted;
         }
         return MnexProto(std::make_unique<::sentr::model::MNEXPipeline>(all));
       },
       R"pb(
         steps { summarize { model_service_name: "sum" model_service_id: "ms-4" } }
         steps { parse_html { method: MNEX_HTML_PARSE_METHOD_STRUCTURED_MARKDOWN } }
         steps { parse_pdf { allow_partial_parse: true method: MNEX_PDF_PARSE_METHOD_STRUCTURED } }
         steps { perform_ocr { model_service_name: "ocr" model_service_id: "ms-3" } }
         steps { knowledge_base { distance_operator: MNEX_DISTANCE_OPERATOR_UNKNOWN } }
         steps {
           pdf_to_image {
             dpi: 150
             max_pages: 4294967295
             render_annotations: false
             format: MNEX_PDF_TO_IMAGE_FORMAT_JPEG
           }
         }
       )pb",
       1},
      {"processing type by its enumerator name",
       [] {
         MNEXPipelineConfigSpec s = MnexSpec({});
         s.processing_type = "MNEX_PIPELINE_PROCESSING_TYPE_LIVE";
         s.batch_size = 7;
         return MnexProto(ToProto(&s));
       },
       R"pb(database_name: "docs"
            name: "manuals"
            processing_type: MNEX_PIPELINE_PROCESSING_TYPE_LIVE
            batch_size: 7)pb"},
      {"batch size wraps, a negative count is a large unsigned one",
       [] {
         MNEXPipelineData d;
         d.batch_size = (int64_t{1} << 32) + 5;
         d.background_sync_interval_seconds = -1;
         d.source_records = -2;
         d.destination.volume = MNEXVolumeDestination{"files", "out"};
         d.source.volume = MNEXVolumeSource{"files", "pdfs"};
         return MnexProto(ToProto(&d));
       },
       R"pb(batch_size: 5
            background_sync_interval_seconds: 4294967295
            source_records: 18446744073709551614
            volume { source_schema: "files" source_volume_name: "pdfs" }
            destination_volume { schema: "files" name: "out" })pb"},
      {"absent spec",
       [] { return MnexProto(ToProto(static_cast<const MNEXPipelineConfigSpec*>(nullptr))); },
       nullptr},
      {"absent data",
       [] { return MnexProto(ToProto(static_cast<const MNEXPipelineData*>(nullptr))); }, nullptr},
      {"absent step",
       [] { return MnexProto(ToProto(static_cast<const MNEXPipelineStep*>(nullptr))); }, nullptr},
      {"absent configuration step",
       [] { return MnexProto(ToConfigProto(static_cast<const MNEXPipelineStep*>(nullptr))); },
       nullptr},
      {"absent table source",
       [] { return MnexProto(ToProto(static_cast<const MNEXTableSource*>(nullptr))); }, nullptr},
      {"absent table destination",
       [] { return MnexProto(ToProto(static_cast<const MNEXTableDestination*>(nullptr))); },
       nullptr},
      {"step without members alone",
       [] {
         MNEXPipelineStep st;
         st.save_step_result = true;
         return MnexProto(ToProto(&st));
       },
       nullptr, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sentrel::testing::LogCapture capture;
    MnexProto got = c.convert();
    int errors = 0;
    for (const auto& e : capture.Entries()) errors += e.value("level", "") == "error";
    EXPECT_EQ(errors, c.errors) << capture.Text();
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr);
      continue;
    }
    ASSERT_NE(got, nullptr);
    MnexProto want(got->New());
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.want, want.get()));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*got, *want))
        << "got:\n"
        << got->DebugString() << "want:\n"
        << want->DebugString();
  }
}

TEST(MnexPipelineConversionTest, UnknownStepLogLinesNameTheFlavour) {
  sentrel::testing::LogCapture capture;
  MNEXPipelineStep empty;
  EXPECT_EQ(ToProto(&empty), nullptr);
  EXPECT_EQ(ToConfigProto(&empty), nullptr);
  EXPECT_EQ(capture.Count("unknown pipeline step type MNEXPipelineStep, skipping step in proto "
                          "conversion"),
            1);
  EXPECT_EQ(capture.Count("unknown pipeline step type MNEXPipelineStep, skipping step in config "
                          "proto conversion"),
            1);
}

TEST(MnexPipelineConversionTest, EnumerationTextsAreTheEnumeratorNames) {
  const std::string live = "MNEX_PIPELINE_PROCESSING_TYPE_LIVE";
  const std::string other_enum = "MNEX_DISTANCE_OPERATOR_COSINE";
  for (const char* text : {"Live", "", "mnex_pipeline_processing_type_live"}) {
    const std::string t = text;
    EXPECT_EQ(ProcessingTypeToProto(&t), 0) << text;
  }
  EXPECT_EQ(ProcessingTypeToProto(nullptr), 0);
  EXPECT_EQ(ProcessingTypeToProto(&live), ::sentr::model::MNEX_PIPELINE_PROCESSING_TYPE_LIVE);
  // A name of another enumeration is no name of this one.
  EXPECT_EQ(ProcessingTypeToProto(&other_enum), 0);
  EXPECT_EQ(DistanceOperatorToProto(&other_enum), ::sentr::model::MNEX_DISTANCE_OPERATOR_COSINE);
  const std::string cosine = "Cosine";
  EXPECT_EQ(DistanceOperatorToProto(&cosine), 0);
}

// The response's options and top_k are marked as going away; still read here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
TEST(MnexPipelineConversionTest, KnowledgeBaseOptionalFieldsAndNoTopK) {
  MNEXPipelineStep st;
  st.knowledge_base = MNEXKnowledgeBaseStep{.distance_operator = "Cosine"};
  auto response = ToProto(&st);
  ASSERT_TRUE(response && response->has_knowledge_base());
  EXPECT_TRUE(response->knowledge_base().has_distance_operator());
  EXPECT_EQ(response->knowledge_base().distance_operator(), 0);
  EXPECT_FALSE(response->knowledge_base().has_index_type());
  EXPECT_FALSE(response->knowledge_base().has_top_k());
  EXPECT_FALSE(response->knowledge_base().has_kb_table_name());

  st.knowledge_base->distance_operator.reset();
  auto config = ToConfigProto(&st);
  ASSERT_TRUE(config && config->has_knowledge_base());
  EXPECT_FALSE(config->knowledge_base().has_distance_operator());
  EXPECT_FALSE(config->knowledge_base().has_top_k());
}
#pragma GCC diagnostic pop

TEST(MnexPipelineConversionTest, TableWinsAndItsIdIsCarriedNowhere) {
  MNEXPipelineData d = MnexData();
  auto response = ToProto(&d);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->source_case(), ::sentr::model::MNEXPipelineResponse::kTable);
  EXPECT_EQ(response->destination_case(), ::sentr::model::MNEXPipelineResponse::kDestinationTable);
  EXPECT_EQ(response->DebugString().find("tbl-7"), std::string::npos);
  auto table = ToProto(&*d.source.table);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->DebugString().find("tbl-7"), std::string::npos);
  EXPECT_EQ(table->source_table_name(), "manuals");
  auto dest = ToProto(&*d.destination.table);
  ASSERT_NE(dest, nullptr);
  EXPECT_EQ(dest->name(), "chunks");
}

TEST(MnexPipelineConversionTest, ConfigSpecFromRecordStatus) {
  MNEXPipelineRecordStatus status;
  status.project_id = "proj-1";
  status.resource_id = "res-9";
  // Without data: only the two ids.
  MNEXPipelineConfigSpec ids_only;
  ids_only.project_id = "proj-1";
  ids_only.resource_id = "res-9";
  EXPECT_EQ(ToConfigSpec(status), ids_only);

  status.pipeline = MnexData();
  status.pipeline->batch_size = 0;
  status.pipeline->processing_type = "";
  MNEXPipelineConfigSpec spec = ToConfigSpec(status);
  EXPECT_EQ(spec.project_id, "proj-1");
  EXPECT_EQ(spec.pipeline_name, "manuals");
  EXPECT_EQ(spec.source, status.pipeline->source);
  EXPECT_EQ(spec.steps, status.pipeline->steps);
  EXPECT_EQ(spec.batch_size, std::optional<uint32_t>(0));
  EXPECT_EQ(spec.processing_type, std::optional<std::string>(""));
  EXPECT_EQ(spec.background_sync_interval_seconds, std::optional<uint32_t>(600));

  // Round trip: the data's response without destination and counts.
  status.pipeline = MnexData();
  const MNEXPipelineConfigSpec rebuilt = ToConfigSpec(status);
  auto from_spec = ToProto(&rebuilt);
  auto from_data = ToProto(&*status.pipeline);
  ASSERT_TRUE(from_spec && from_data);
  from_data->clear_destination();
  from_data->clear_source_records();
  from_data->clear_result_records();
  from_data->clear_unprocessed_records();
  from_data->clear_pipeline_status();
  from_data->clear_error_message();
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*from_spec, *from_data))
      << from_spec->DebugString() << "\n"
      << from_data->DebugString();
}

}  // namespace
}  // namespace sentrel::apis::agent
