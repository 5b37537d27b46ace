// The vector index of a knowledge base, from the JSON the extension stores.
#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "ai/knowledgebase/knowledge_base.h"
#include "testing/log_capture.h"

namespace sentrel::ai::knowledgebase {
namespace {

// One stored text with the index it should give and whether decoding it should leave a log entry.
struct VectorIndexCase {
  const char* name;
  // The text as the extension's column holds it, which may be empty or not JSON at all.
  const char* stored;
  // The index in text format; null for none.
  const char* want;
  bool logged = false;  // a debug entry "failed to parse vector_index JSON"
};

// The table pins down how strictly each part is read. Keys match in any case, but the type value
// must match exactly. A wrong type for "m" loses the whole index, while a wrong type for "lists"
// keeps the index type with an empty configuration. ivfflat takes "lists" as a number and
// chord_vchordq as text. A missing "m" or "ef_construction" becomes 0, whereas a missing
// "ef_search" stays unset. The value 4294967296 is 2^32, one more than 32 bits can hold.
TEST(VectorIndexTest, StoredJSONGivesTheProtocolIndex) {
  const VectorIndexCase cases[] = {
      {"no index stored", "", nullptr},
      {"empty object", "{}", nullptr},
      {"hnsw with only m", R"({"type": "hnsw", "m": 16})",
       "type: MNEX_V7_VECTOR_INDEX_TYPE_HNSW hnsw { m: 16 ef_construction: 0 }"},
      {"hnsw in full", R"({"type": "hnsw", "m": 8, "ef_construction": 64, "ef_search": 40})",
       "type: MNEX_V7_VECTOR_INDEX_TYPE_HNSW hnsw { m: 8 ef_construction: 64 ef_search: 40 }"},
      {"ivfflat", R"({"type": "ivfflat", "lists": 100, "probes": 3})",
       "type: MNEX_V7_VECTOR_INDEX_TYPE_IVFFLAT ivfflat { lists: 100 probes: 3 }"},
      {"ivfflat with a text lists", R"({"type": "ivfflat", "lists": "100", "probes": 3})",
       "type: MNEX_V7_VECTOR_INDEX_TYPE_IVFFLAT ivfflat { }", true},
      {"chord_vchordq with a text lists",
       R"({"type": "chord_vchordq", "lists": "[1000]", "spherical_centroids": true})",
       R"(type: MNEX_V7_VECTOR_INDEX_TYPE_CHORD_VCHORDQ
          chord_vchordq { lists: "[1000]" spherical_centroids: true })"},
      {"chord_vchordq with an array lists", R"({"type": "chord_vchordq", "lists": [1000]})",
       "type: MNEX_V7_VECTOR_INDEX_TYPE_CHORD_VCHORDQ chord_vchordq { }", true},
      {"chord_hnsw", R"({"type": "chord_hnsw", "m": 4, "max_connections": 9, "ml": 0.5})",
       R"(type: MNEX_V7_VECTOR_INDEX_TYPE_CHORD_HNSW
          chord_hnsw { m: 4 ef_construction: 0 max_connections: 9 ml: 0.5 })"},
      {"disabled", R"({"type": "disabled", "vector_data_type": "vector"})",
       "type: MNEX_V7_VECTOR_INDEX_TYPE_DISABLED vector_data_type: MNEX_VECTOR_DATA_TYPE_VECTOR"},
      {"type in capitals", R"({"type": "HNSW", "m": 16})", nullptr},
      {"keys in capitals", R"({"TYPE": "hnsw", "M": 16})",
       "type: MNEX_V7_VECTOR_INDEX_TYPE_HNSW hnsw { m: 16 ef_construction: 0 }"},
      {"halfvec", R"({"type": "hnsw", "vector_data_type": "halfvec"})",
       R"(type: MNEX_V7_VECTOR_INDEX_TYPE_HNSW vector_data_type: MNEX_VECTOR_DATA_TYPE_HALFVEC
          hnsw { m: 0 ef_construction: 0 })"},
      {"unlisted data type", R"({"type": "hnsw", "vector_data_type": "bit"})",
       "type: MNEX_V7_VECTOR_INDEX_TYPE_HNSW hnsw { m: 0 ef_construction: 0 }"},
      {"unknown type drops the data type too",
       R"({"type": "diskann", "vector_data_type": "halfvec"})", nullptr},
      {"no type", R"({"m": 16})", nullptr},
      {"m of the wrong type", R"({"type": "hnsw", "m": "16"})", nullptr, true},
      {"m beyond 32 bits", R"({"type": "hnsw", "m": 4294967296})", nullptr, true},
      {"not JSON", "{type", nullptr, true},
  };
  for (const VectorIndexCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so an entry logged by one does not count for the next.
    sentrel::testing::LogCapture logs;
    std::optional<sentr::model::MNEXVectorIndex> got = ParseVectorIndex(c.stored);
    // No index and a failed decode both give nullopt; only the log check at the end of the loop
    // tells them apart.
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << got->ShortDebugString();
    } else {
      sentr::model::MNEXVectorIndex want;
      // Fatal, because a typo in the expected text would otherwise leave a partly filled message
      // to compare with.
      ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.want, &want));
      ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*got, want))
          << got->ShortDebugString();
      // Presence counts: an empty configuration is still the chosen one.
      EXPECT_EQ(got->config_case(), want.config_case());
      // An unlisted data type such as "bit" must leave the field unset, not set to its default
      // value; the index itself is still returned.
      EXPECT_EQ(got->has_vector_data_type(), want.has_vector_data_type());
    }
    // Counted for every case, so silence is checked too: an unknown type or "{}" is a normal
    // outcome and logs nothing, while "{type" logs once.
    EXPECT_EQ(logs.Count("failed to parse vector_index JSON"), c.logged ? 1 : 0);
  }
}

// Checks the mapping field by field through one whole-message comparison, so a field that is set
// but not expected fails as well as a missing one.
TEST(VectorIndexTest, RowBecomesTheProtocolKnowledgeBase) {
  // The three counts differ (10, 2 and 12), so two swapped fields would show. The pipelines are
  // given as p2, p1 to prove that the order of the row is kept, not sorted.
  MNEXKnowledgeBase kb{.id = 7,
                       .name = "docs",
                       .vector_schema = "public",
                       .vector_table = "docs_vectors",
                       .vector_key_column = "id",
                       .vector_data_column = "embedding",
                       .model_name = "emb",
                       .distance_operator = "Cosine",
                       .pipeline_names = {"p2", "p1"},
                       .embeddings_count = 10,
                       .unprocessed_records = 2,
                       .source_records_count = 12,
                       .vector_index = R"({"type": "disabled"})"};
  // The id 7 has no place in the expected message: it serves the collector's record and is not
  // sent.
  sentr::model::MNEXKnowledgeBase want;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"(database_name: "app" name: "docs" vector_schema: "public" vector_table: "docs_vectors"
         vector_key_column: "id" vector_data_column: "embedding" model_name: "emb"
         distance_operator: "Cosine" source_records_count: 12 embeddings_count: 10
         pipelines { pipeline_name: "p2" } pipelines { pipeline_name: "p1" }
         vector_index { type: MNEX_V7_VECTOR_INDEX_TYPE_DISABLED } unprocessed_records: 2)",
      &want));
  // The database name is not part of the row; it comes from the second argument.
  sentr::model::MNEXKnowledgeBase got = ToKBProto(kb, "app");
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got, want))
      << got.ShortDebugString();
}

}  // namespace
}  // namespace sentrel::ai::knowledgebase
