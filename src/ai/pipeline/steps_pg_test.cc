// The create and update calls against the extension mimic, which logs every
// call with its arguments as it received them, and the steps read back from
// its pipelines view.
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/pipeline/kb_table.h"
#include "ai/pipeline/steps.h"
#include "db/errors.h"
#include "testing/ai/pg_fixture.h"
#include "testing/within.h"

namespace sentrel::ai::pipeline {
namespace {

namespace pb = sentr::model;
using ai::testing::MimicCluster;
using namespace std::chrono_literals;
using sentrel::testing::Within;

// The database is made once for the suite and nothing clears it between tests, so calls and
// pipelines pile up in it. Each case therefore uses a pipeline name of its own; a reused name
// would let Received find a row left by another case.
constexpr const char* kStepsDB = "pipeline_steps";

// Reads a protobuf text literal into a message of type M. The check is an EXPECT because an ASSERT
// needs a function returning void; on malformed text the test is marked failed, shows the text,
// and goes on with whatever was parsed.
template <typename M>
M StepsPgParse(const std::string& text) {
  M m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

// Statements are run as the agent under the pipeline role, while the call log is read as
// superuser. Received shows what went in, and StoredSteps shows what the extension's view gives
// back.
class PipelineStepsPgTest : public ::testing::Test {
 protected:
  // Runs once, before the first test. The docs table is the source most cases name, kb1 is the
  // existing knowledge-base table of one case, and t is the table that the quoting test tries to
  // have dropped.
  static void SetUpTestSuite() {
    MimicCluster& c = MimicCluster::Get();
    c.CreateDatabase(kStepsDB, "7.3.2");
    c.Superuser(kStepsDB)->Exec(Within(30s),
                                "CREATE TABLE public.docs (id int PRIMARY KEY, body text);"
                                "CREATE TABLE public.kb1 (id int PRIMARY KEY, embedding text);"
                                "CREATE TABLE public.t (id int);"
                                "GRANT SELECT, INSERT ON public.kb1 TO visual_pipeline_user");
  }

  // Runs the statement as the pipeline manager does: as the agent's login
  // role, in a transaction under the pipeline role.
  void Run(const NamedStatement& s) {
    // SET LOCAL lasts only until the transaction ends, so the role has to be taken inside the same
    // transaction that runs the statement.
    auto agent = MimicCluster::Get().Agent(kStepsDB, "pipeline steps test");
    db::TxOptions o;
    o.set_up = "SET LOCAL ROLE visual_pipeline_user";
    // The values travel beside the text: s.sql holds placeholders such as @name, and s.args holds
    // what they stand for.
    db::WithTx(
        Within(30s), *agent, [&](db::Tx& tx) { tx.Exec(Within(30s), s.sql, s.args); }, o);
  }

  // The arguments of the last call of `function` for pipeline `name`, as the
  // mimic received them; arguments it got as NULL (left out) are dropped.
  nlohmann::json Received(const std::string& function, const std::string& name) {
    // Aggregating over no rows gives SQL NULL, which leaves this empty and is returned as an empty
    // object. That keeps it apart from the JSON null returned when there was no call.
    std::optional<json::Json> args;
    try {
      // The filter drops only top-level nulls. A null inside an options object stays, so the unset
      // max_length of the first case still shows up as null within step_1_options.
      MimicCluster::Get()
          .Superuser(kStepsDB)
          ->QueryRow(Within(30s),
                     "SELECT (SELECT jsonb_object_agg(key, value) FROM jsonb_each(arguments) "
                     "        WHERE value <> 'null'::jsonb) "
                     "FROM mnex.pipeline_calls_fixture "
                     "WHERE function = $1 AND arguments->>'name' = $2 ORDER BY id DESC LIMIT 1",
                     {function, name})
          .Scan(args);
    } catch (const db::NoRowsError&) {
      return nullptr;  // no such call
    }
    // Going through text turns the project's JSON type into nlohmann's, whose objects compare
    // equal whatever the order of their keys. The expected documents can thus list their keys
    // freely.
    return args ? nlohmann::json::parse(args->dump()) : nlohmann::json::object();
  }

  // Returns one JSON document per step, in the form that unmarshalPipelineSteps takes. Unlike in
  // Received, a missing row is not caught here, so NoRowsError reaches the test and fails it.
  std::vector<std::string> StoredSteps(const std::string& name) {
    std::vector<std::string> steps;
    MimicCluster::Get()
        .Agent(kStepsDB, "pipeline steps test")
        ->QueryRow(Within(30s), "SELECT steps FROM mnex.pipelines_v6 WHERE name = $1", {name})
        .Scan(steps);
    return steps;
  }
};

// Checks the statement text and the received arguments separately. The text must match to the
// newline and hold placeholders alone, while the values must arrive with the right JSON types.
TEST_F(PipelineStepsPgTest, CreateAndUpdatePassTheirArgumentsAsBoundValues) {
  struct Case {
    std::string what;
    std::string config;
    std::string create_sql;  // empty: no create call
    std::string created;     // the arguments the mimic receives
    std::string update_sql;  // empty: no update call
    std::string updated;
    // When this is set, the loop takes the failing path and does not read the four SQL and
    // argument fields.
    std::string update_error;
  };
  // The part that every expected create call shares. Both column arguments are present even for a
  // volume source or an unset column, and then arrive as empty strings, not as nulls.
  const std::string kHead =
      "SELECT mnex.create_pipeline(name => @name,\nsource => @source,\n"
      "source_data_column => @source_data_column,\nsource_key_column => @source_key_column,\n";
  // Unset and zero differ: an interval of 0 is sent as the string "0", while an unset one is
  // missing from the text and the arguments. Likewise save_step_result false gives enabled false,
  // and unset gives no intermediate_destination. The table name ' kb1 ' is trimmed to kb1 and
  // becomes the destination, with from_kb replacing the model and operator; a name of blanks
  // counts as none, so the model is sent instead. The kb1 case has no update call because it sets
  // no processing type, which the update builder rejects.
  const std::vector<Case> cases = {
      {"three steps",
       R"(name: 'p3' table { source_schema: 'public' source_table_name: 'docs'
          source_data_column: 'body' source_key_column: 'id' }
          steps { chunk { desired_length: 200 overlap_length: 20 } save_step_result: false }
          steps { summarize { model_service_name: 'sum-1' model_service_id: 'ignored' } }
          steps { parse_html { method: MNEX_HTML_PARSE_METHOD_STRUCTURED_MARKDOWN } }
          processing_type: MNEX_PIPELINE_PROCESSING_TYPE_LIVE batch_size: 10
          background_sync_interval_seconds: 0)",
       kHead + "step_1 => @step_1,\nstep_1_options => @step_1_options,\n"
               "step_2 => @step_2,\nstep_2_options => @step_2_options,\n"
               "step_3 => @step_3,\nstep_3_options => @step_3_options)",
       R"({"name": "p3", "source": "public.docs", "source_data_column": "body",
           "source_key_column": "id", "step_1": "ChunkText",
           "step_1_options": {"max_length": null, "desired_length": 200, "overlap_length": 20,
                              "intermediate_destination": {"enabled": false}},
           "step_2": "SummarizeText", "step_2_options": {"model": "sum-1"},
           "step_3": "ParseHtml", "step_3_options": {"method": "StructuredMarkdown"}})",
       "SELECT mnex.update_pipeline(name => @name,\nauto_processing => @auto_processing,\n"
       "batch_size => @batch_size,\nbackground_sync_interval => @background_sync_interval)",
       R"({"name": "p3", "auto_processing": "Live", "batch_size": 10,
           "background_sync_interval": "0"})",
       ""},
      {"volume source, interval unset",
       R"(name: 'pv' volume { source_schema: 'ignored' source_volume_name: 'vol1' }
          steps { perform_ocr { model_service_name: 'ocr-1' } save_step_result: true }
          processing_type: MNEX_PIPELINE_PROCESSING_TYPE_BACKGROUND)",
       kHead + "step_1 => @step_1,\nstep_1_options => @step_1_options)",
       R"({"name": "pv", "source": "vol1", "source_data_column": "", "source_key_column": "",
           "step_1": "PerformOcr",
           "step_1_options": {"model": "ocr-1", "intermediate_destination": {"enabled": true}}})",
       "SELECT mnex.update_pipeline(name => @name,\nauto_processing => @auto_processing)",
       R"({"name": "pv", "auto_processing": "Background"})", ""},
      {"existing knowledge base",
       R"(name: 'pkb' table { source_schema: 'public' source_table_name: 'docs' }
          steps { knowledge_base { model_service_name: 'emb' data_format: MNEX_PIPELINE_DATA_FORMAT_TEXT
                  distance_operator: MNEX_DISTANCE_OPERATOR_L2 kb_table_name: ' kb1 ' } })",
       kHead + "destination => @destination,\nstep_1 => @step_1,\nstep_1_options => "
               "@step_1_options)",
       R"({"name": "pkb", "source": "public.docs", "source_data_column": "",
           "source_key_column": "", "destination": "kb1", "step_1": "KnowledgeBase",
           "step_1_options": {"data_format": "Text", "from_kb": true}})",
       "", "", ""},
      {"blank knowledge-base table, zero distance operator",
       R"(name: 'pnew' table { source_schema: 'public' source_table_name: 'docs' }
          steps { knowledge_base { model_service_name: 'emb' data_format: MNEX_PIPELINE_DATA_FORMAT_IMAGE
                  distance_operator: MNEX_DISTANCE_OPERATOR_UNKNOWN
                  index_type: MNEX_VECTOR_INDEX_TYPE_IVFFLAT kb_table_name: '   ' } }
          processing_type: MNEX_PIPELINE_PROCESSING_TYPE_DISABLED)",
       kHead + "step_1 => @step_1,\nstep_1_options => @step_1_options)",
       R"({"name": "pnew", "source": "public.docs", "source_data_column": "",
           "source_key_column": "", "step_1": "KnowledgeBase",
           "step_1_options": {"model": "emb", "data_format": "Image", "index_type": "ivfflat"}})",
       "SELECT mnex.update_pipeline(name => @name,\nauto_processing => @auto_processing)",
       R"({"name": "pnew", "auto_processing": "Disabled"})", ""},
      {"no processing type",
       R"(name: 'pnone' table { source_schema: 'public' source_table_name: 'docs' }
          steps { chunk {} } batch_size: 5)",
       "", "", "", "", "unsupported processing type: MNEX_PIPELINE_PROCESSING_TYPE_UNKNOWN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto config = StepsPgParse<pb::MNEXPipelineConfiguration>(c.config);
    // An unset processing type matters only to the update call, so the create builder must accept
    // the same configuration that the update builder refuses.
    if (!c.update_error.empty()) {
      // Both statements are built before anything is written.
      EXPECT_NO_THROW(buildCreatePipelineQuery(config));
      try {
        updatePipelineSQLWithArgs(config);
        ADD_FAILURE() << "the update call was built";
      } catch (const Error& e) {
        EXPECT_EQ(e.what(), c.update_error);
      }
      // A null result means that no row was logged under this name, as opposed to a call with few
      // arguments.
      EXPECT_TRUE(Received("create_pipeline", config.name()).is_null());
      EXPECT_TRUE(Received("update_pipeline", config.name()).is_null());
      continue;
    }
    NamedStatement create = buildCreatePipelineQuery(config);
    EXPECT_EQ(create.sql, c.create_sql);
    // A throw here leaves the whole test, later cases included, because the comparison below would
    // have no logged call to look at.
    ASSERT_NO_THROW(Run(create));
    EXPECT_EQ(Received("create_pipeline", config.name()), nlohmann::json::parse(c.created));
    if (!c.update_sql.empty()) {
      NamedStatement update = updatePipelineSQLWithArgs(config);
      EXPECT_EQ(update.sql, c.update_sql);
      ASSERT_NO_THROW(Run(update));
      EXPECT_EQ(Received("update_pipeline", config.name()), nlohmann::json::parse(c.updated));
    }
  }
}

// Sends eight steps through the create call, the mimic's pipelines view and the reader. Two of
// them are chunks, one with max_length and one without, so that both the set and the unset form
// make the round trip.
TEST_F(PipelineStepsPgTest, EveryKindOfStepReadsBackAsItsResponse) {
  auto config = StepsPgParse<pb::MNEXPipelineConfiguration>(R"(
      name: 'all_kinds' table { source_schema: 'public' source_table_name: 'docs' }
      steps { chunk { desired_length: 100 } }
      steps { chunk { max_length: 500 desired_length: 300 overlap_length: 30 }
              save_step_result: true }
      steps { summarize { model_service_name: 'sum' } save_step_result: false }
      steps { parse_html { method: MNEX_HTML_PARSE_METHOD_STRUCTURED_PLAINTEXT } }
      steps { parse_pdf { method: MNEX_PDF_PARSE_METHOD_STRUCTURED } }
      steps { perform_ocr { model_service_name: 'ocr' } }
      steps { pdf_to_image { dpi: 150 max_pages: 0 render_annotations: false
                             format: MNEX_PDF_TO_IMAGE_FORMAT_JPEG } }
      steps { knowledge_base { model_service_name: 'emb' data_format: MNEX_PIPELINE_DATA_FORMAT_TEXT
                               distance_operator: MNEX_DISTANCE_OPERATOR_COSINE
                               index_type: MNEX_VECTOR_INDEX_TYPE_VECTOR } })");
  ASSERT_NO_THROW(Run(buildCreatePipelineQuery(config)));
  // The view is read on a new connection after Run has returned, so the steps come from the stored
  // pipeline and not from the message built above.
  std::vector<pb::MNEXPipelineStepResponse> steps =
      unmarshalPipelineSteps(StoredSteps("all_kinds"));

  // An unset allow_partial_parse is written as false and reads back as an
  // explicit false; an unset max_length stays unset.
  const std::vector<std::string> want = {
      "chunk { desired_length: 100 }",
      "chunk { max_length: 500 desired_length: 300 overlap_length: 30 } save_step_result: true",
      "summarize { model_service_name: 'sum' } save_step_result: false",
      "parse_html { method: MNEX_HTML_PARSE_METHOD_STRUCTURED_PLAINTEXT }",
      "parse_pdf { allow_partial_parse: false method: MNEX_PDF_PARSE_METHOD_STRUCTURED }",
      "perform_ocr { model_service_name: 'ocr' }",
      "pdf_to_image { dpi: 150 max_pages: 0 render_annotations: false "
      "format: MNEX_PDF_TO_IMAGE_FORMAT_JPEG }",
      "knowledge_base { model_service_name: 'emb' data_format: MNEX_PIPELINE_DATA_FORMAT_TEXT "
      "distance_operator: MNEX_DISTANCE_OPERATOR_COSINE "
      "index_type: MNEX_VECTOR_INDEX_TYPE_VECTOR }",
  };
  // The loop below indexes steps by the size of want, so a shorter list has to end the test here.
  ASSERT_EQ(steps.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    auto expected = StepsPgParse<pb::MNEXPipelineStepResponse>(want[i]);
    // Equals, unlike Equivalent, tells a field set to its default from one left unset where the
    // field tracks presence. That is why parse_pdf must be expected with an explicit false. The
    // label adds one so that it matches the step_1, step_2 numbering of the SQL.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(steps[i], expected))
        << "step " << i + 1 << ": " << steps[i].ShortDebugString();
  }
  // States the two unset fields directly. For save_step_result three outcomes are possible, and
  // this list covers them all: unset in the first step, true in the second and false in the third.
  EXPECT_FALSE(steps[0].chunk().has_max_length());
  EXPECT_FALSE(steps[0].has_save_step_result());
}

// Each value carries quotes or SQL comment marks that would change the statement if they were
// pasted into its text. They are followed through both calls, the log and the stored step.
TEST_F(PipelineStepsPgTest, QuotesAndSQLInValuesArriveUnchanged) {
  // Holds a double quote, which would end a quoted identifier, as well as a single quote, which
  // would end a string literal.
  const std::string table = "x\"'; DROP TABLE t; --";
  const std::string model = "m'\"); DROP TABLE t; --";
  pb::MNEXPipelineConfiguration config;
  config.set_name("p'; DROP TABLE t; --");
  config.mutable_table()->set_source_schema("public");
  config.mutable_table()->set_source_table_name(table);
  config.mutable_table()->set_source_data_column("body'--");
  config.add_steps()->mutable_summarize()->set_model_service_name(model);
  config.set_processing_type(pb::MNEX_PIPELINE_PROCESSING_TYPE_LIVE);

  NamedStatement create = buildCreatePipelineQuery(config);
  // The name, the table and the model all contain DROP, so finding it in the text would mean that
  // one of them was written there instead of being bound.
  EXPECT_EQ(create.sql.find("DROP"), std::string::npos);
  ASSERT_NO_THROW(Run(create));
  ASSERT_NO_THROW(Run(updatePipelineSQLWithArgs(config)));

  nlohmann::json got = Received("create_pipeline", config.name());
  // Schema and table are joined by a plain dot with no identifier quoting, so the double quote in
  // the table name arrives as it was given.
  EXPECT_EQ(got["source"], "public." + table);
  EXPECT_EQ(got["source_data_column"], "body'--");
  EXPECT_EQ(got["step_1_options"]["model"], model);
  EXPECT_EQ(Received("update_pipeline", config.name())["auto_processing"], "Live");
  auto steps = unmarshalPipelineSteps(StoredSteps(config.name()));
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].summarize().model_service_name(), model);

  // to_regclass gives NULL for a missing table instead of an error, hence the optional. For an
  // existing one the name is printed without its schema when that schema is on the search path, so
  // "t" is expected and not "public.t".
  std::optional<std::string> t;
  MimicCluster::Get()
      .Superuser(kStepsDB)
      ->QueryRow(Within(30s), "SELECT to_regclass('public.t')::text")
      .Scan(t);
  EXPECT_EQ(t, "t");
}

}  // namespace
}  // namespace sentrel::ai::pipeline
