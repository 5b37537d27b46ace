// Fuzz target of the vector-index JSON that the AI extension stores with a
// knowledge base.
#include <string>

#include "ai/knowledgebase/knowledge_base.h"
#include "fuzz/check.h"
#include "fuzz/targets.h"

namespace sentrel::fuzz {

// Parses the input as a vector index and, when one comes back, aborts unless its type, config and
// data type agree and it serialises. Input that yields no index ends the run as a pass. Nothing is
// caught here, so an exception out of the parser ends the process too.
int FuzzVectorIndex(const uint8_t* data, size_t size) {
  using sentr::model::MNEXVectorIndex;
  std::optional<MNEXVectorIndex> idx = ai::knowledgebase::ParseVectorIndex(AsText(data, size));
  if (!idx) return 0;
  // Type and config are read separately, so the parser has to keep them in step: an HNSW type next
  // to an ivfflat config aborts.
  switch (idx->type()) {
    case sentr::model::MNEX_V7_VECTOR_INDEX_TYPE_HNSW:
      SENTREL_FUZZ_CHECK(idx->config_case() == MNEXVectorIndex::kHnsw, "hnsw has its config");
      break;
    case sentr::model::MNEX_V7_VECTOR_INDEX_TYPE_IVFFLAT:
      SENTREL_FUZZ_CHECK(idx->config_case() == MNEXVectorIndex::kIvfflat, "ivfflat has its config");
      break;
    case sentr::model::MNEX_V7_VECTOR_INDEX_TYPE_CHORD_HNSW:
      SENTREL_FUZZ_CHECK(idx->config_case() == MNEXVectorIndex::kChordHnsw,
                         "chord_hnsw has its config");
      break;
    case sentr::model::MNEX_V7_VECTOR_INDEX_TYPE_CHORD_VCHORDQ:
      SENTREL_FUZZ_CHECK(idx->config_case() == MNEXVectorIndex::kChordVchordq,
                         "chord_vchordq has its config");
      break;
    case sentr::model::MNEX_V7_VECTOR_INDEX_TYPE_DISABLED:
      SENTREL_FUZZ_CHECK(idx->config_case() == MNEXVectorIndex::CONFIG_NOT_SET,
                         "a disabled index has no config");
      break;
    // A type added to the parser needs its own case above, or its indexes abort here.
    default:
      SENTREL_FUZZ_CHECK(false, "an index has a known type");
  }
  // An index may leave the data type unset.
  SENTREL_FUZZ_CHECK(!idx->has_vector_data_type() ||
                         idx->vector_data_type() == sentr::model::MNEX_VECTOR_DATA_TYPE_VECTOR ||
                         idx->vector_data_type() == sentr::model::MNEX_VECTOR_DATA_TYPE_HALFVEC,
                     "a data type is one of the two words");
  std::string wire;
  SENTREL_FUZZ_CHECK(idx->SerializeToString(&wire), "the index serialises");
  return 0;
}

}  // namespace sentrel::fuzz
