// The AI-pipeline kinds: golden JSON through the shared scheme, and copies.
#include "apis/agent/mnex_pipeline.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "apis/agent/register.h"
#include "apis/shared_scheme.h"
#include "config/domains.h"

namespace sentrel::apis::agent {

namespace meta = platform::kube::meta;
namespace {

using json::Json;

// Reads a whole file from the directory the SENTREL_APIS_AGENT_TESTDATA macro names. A file that
// can't be opened records a non-fatal failure with its name and yields an empty string, so the
// calling test still runs on with that text.
std::string MnexTestdata(const std::string& name) {
  std::ifstream in(std::string(SENTREL_APIS_AGENT_TESTDATA) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(MnexPipelineKindsTest, RealisticObjectsReencodeToTheirGoldenText) {
  meta::Scheme scheme;
  AddSharedKinds(scheme);
  for (const char* name : {"mnex_pipeline_config", "mnex_pipeline_record"}) {
    SCOPED_TRACE(name);
    meta::TypedObject o = scheme.Decode(MnexTestdata(std::string(name) + ".json"));
    const std::string golden = MnexTestdata(std::string(name) + ".golden.json");
    // The comparison is on text, so key order and indentation count as well as values. dump(2)
    // ends without a newline, hence the one added to match the end of the golden file.
    EXPECT_EQ(scheme.ToJson(o).dump(2) + "\n", golden);
    // The golden text must also decode and encode back to itself, which shows that a second pass
    // changes nothing.
    EXPECT_EQ(scheme.ToJson(scheme.Decode(golden)).dump(2) + "\n", golden);
  }
}

// Pins what is written for fields the input never set: a config's steps and a list's items come
// out as null and its source as {}, while a record's spec shrinks to {}.
TEST(MnexPipelineKindsTest, EmptyObjects) {
  meta::Scheme scheme;
  AddSharedKinds(scheme);
  const std::string v1 = std::string(config::kAgentDomain) + "/v1";
  struct Case {
    std::string kind;
    std::string encoded;
  } cases[] = {
      {"MNEXPipelineConfig",
       R"({"kind":"MNEXPipelineConfig","apiVersion":")" + v1 +
           R"(","metadata":{"creationTimestamp":null},"spec":{"projectId":"","resourceId":"",)"
           R"("databaseName":"","pipelineName":"","source":{},"steps":null},)"
           R"("status":{"phase":"","observedGeneration":0}})"},
      {"MNEXPipelineConfigList", R"({"kind":"MNEXPipelineConfigList","apiVersion":")" + v1 +
                                     R"(","metadata":{},"items":null})"},
      {"MNEXPipelineRecord", R"({"kind":"MNEXPipelineRecord","apiVersion":")" + v1 +
                                 R"(","metadata":{"creationTimestamp":null},"spec":{},)"
                                 R"("status":{"projectId":"","resourceId":""}})"},
      {"MNEXPipelineRecordList", R"({"kind":"MNEXPipelineRecordList","apiVersion":")" + v1 +
                                     R"(","metadata":{},"items":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Json in = {{"apiVersion", v1}, {"kind", c.kind}};
    EXPECT_EQ(scheme.ToJson(scheme.FromJson(in)).dump(), c.encoded);
  }
}

// A copied config must own its steps and the chunk inside each step. If either were held through a
// shared pointer, the writes of 7 and false through the copy would show up in the original, which
// must still read 100 and true.
TEST(MnexPipelineKindsTest, CopiesShareNothing) {
  MNEXPipelineConfig config;
  config.spec.steps = std::vector<MNEXPipelineStep>(1);
  MNEXPipelineStep& step = config.spec.steps->front();
  step.chunk = MNEXChunkStep{.max_length = 100};
  step.save_step_result = true;
  // The copy is taken after the step is filled in, because step refers into config and later
  // writes through it would not reach the copy.
  MNEXPipelineConfig copy = config;
  copy.spec.steps->front().chunk->max_length = 7;
  copy.spec.steps->front().save_step_result = false;
  EXPECT_EQ(config.spec.steps->front().chunk->max_length, 100);
  EXPECT_EQ(config.spec.steps->front().save_step_result, true);
}

}  // namespace
}  // namespace sentrel::apis::agent
