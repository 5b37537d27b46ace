/*
 * Tests the word tables and the decoding of knowledge-base options. The tables are checked through
 * `ToProto` in both directions, and its failures by their exact text. The decoding tests cover
 * absent, null, unknown and malformed input, and keep a missing destination apart from an empty
 * one.
 */
#include "ai/common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sentrel::ai {
namespace {

namespace pb = ::sentr::model;
using ::testing::HasSubstr;

// `Word` appears in no parameter, so each call must name it; it selects the `ToProto` overload.
// `V` is deduced from the tables.
template <typename Word, typename V>
void ExpectRoundTrips(const ProtoToWordMap<V>& reverse, const WordToProtoMap<V>& forward) {
  // Equal sizes show that no word was lost to another with the same value; the loop then proves
  // that each remaining pair converts back.
  EXPECT_EQ(reverse.size(), forward.size());
  for (const auto& [value, word] : reverse) {
    EXPECT_EQ(ToProto(Word(word)), value) << word;
    // Value 0 must stay out of the tables, so that an unset protocol field cannot pass for a known
    // word.
    EXPECT_NE(value, 0) << word;
  }
}

TEST(WordsTest, EveryReverseEntryConvertsBack) {
  ExpectRoundTrips<MNEXPipelineDataFormat>(PipelineDataFormatProtoMap,
                                           dbToProtoPipelineDataFormatProtoMap);
  ExpectRoundTrips<MNEXDistanceOperator>(DistanceOperatorProtoMap, dbToProtoDistanceOperatorMap);
  ExpectRoundTrips<MNEXVectorIndexType>(VectorIndexTypeProtoMap, dbToProtoVectorIndexTypeProtoMap);
  ExpectRoundTrips<MNEXPipelinePDFToImageFormatType>(PipelinePDFToImageFormatProtoMap,
                                                     dbToProtoPDFToImageFormatTypeFromProtoMap);
  EXPECT_EQ(DistanceOperatorProtoMap.at(pb::MNEX_DISTANCE_OPERATOR_L1), "L1");
  EXPECT_EQ(ToProto(MNEXDistanceOperator("Cosine")), pb::MNEX_DISTANCE_OPERATOR_COSINE);
  EXPECT_FALSE(VectorIndexTypeProtoMap.contains(pb::MNEX_VECTOR_INDEX_TYPE_UNKNOWN));
  EXPECT_EQ(VectorDataTypeMap.at("halfvec"), pb::MNEX_VECTOR_DATA_TYPE_HALFVEC);
}

TEST(WordsTest, UnknownWordsFailWithTheirType) {
  struct Case {
    std::function<void()> convert;
    std::string error;
  };
  // Most of these differ from a known word only in letter case, such as "cosine" for "Cosine", and
  // must fail all the same.
  const Case cases[] = {
      {[] { ToProto(MNEXDistanceOperator("cosine")); }, "unknown MNEXDistanceOperator: cosine"},
      {[] { ToProto(MNEXDistanceOperator("")); }, "unknown MNEXDistanceOperator: "},
      {[] { ToProto(MNEXPipelineDataFormat("text")); }, "unknown MNEXPipelineDataFormat: text"},
      {[] { ToProto(MNEXVectorIndexType("hnsw")); }, "unknown MNEXVectorIndexType: hnsw"},
      {[] { ToProto(MNEXPipelinePDFToImageFormatType("PNG")); },
       "unknown MNEXPipelinePDFToImageFormatType: PNG"},
  };
  for (const Case& c : cases) {
    try {
      c.convert();
      ADD_FAILURE() << "no error for " << c.error;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(KnowledgeBaseOptionsTest, Unmarshal) {
  MNEXPipelineKnowledgeBaseOptions only_model = UnmarshalKnowledgeBaseOptions(R"({"model":"m1"})");
  EXPECT_EQ(only_model, (MNEXPipelineKnowledgeBaseOptions{.model = "m1"}));
  EXPECT_FALSE(only_model.intermediate_destination.has_value());
  EXPECT_FALSE(only_model.kb_table_name.has_value());

  EXPECT_EQ(UnmarshalKnowledgeBaseOptions("null"), MNEXPipelineKnowledgeBaseOptions{});

  // The key "other" belongs to no field and must be skipped without an error.
  auto full = UnmarshalKnowledgeBaseOptions(
      R"({"model":"m","data_format":"Image","distance_operator":"L2","index_type":"vector",)"
      R"("intermediate_destination":{"enabled":true},"kb_table_name":"kb","other":[1]})");
  EXPECT_EQ(full.data_format.value, "Image");
  EXPECT_EQ(full.distance_operator.value, "L2");
  EXPECT_EQ(full.vector_index_type.value, "vector");
  EXPECT_EQ(GetSaveStepResult(full.intermediate_destination), true);
  EXPECT_EQ(full.kb_table_name, "kb");

  auto empty_destination =
      UnmarshalKnowledgeBaseOptions(R"({"model":"m","intermediate_destination":{}})");
  // An empty object still creates the destination; only its flag is absent. `GetSaveStepResult`
  // gives the same answer for this and for no destination at all.
  ASSERT_TRUE(empty_destination.intermediate_destination.has_value());
  EXPECT_EQ(GetSaveStepResult(empty_destination.intermediate_destination), std::nullopt);
  EXPECT_EQ(GetSaveStepResult(std::nullopt), std::nullopt);

  // Covers valid JSON of the wrong shape, a key of the wrong type and text that breaks off. The
  // array around a valid object shows that lists are not unwrapped.
  for (const char* bad :
       {"[]", "[{\"model\":\"m\"}]", "3", "\"text\"", "", "{\"model\":3}", "{\"model\":"}) {
    try {
      UnmarshalKnowledgeBaseOptions(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr("failed to unmarshal KnowledgeBase options: ")) << bad;
      // The original error must stay attached as the cause, not just be copied into the message.
      EXPECT_NE(e.cause(), nullptr) << bad;
    }
  }
}

}  // namespace
}  // namespace sentrel::ai
