/*
 * Builds the queries that list knowledge bases and turns the rows read into protocol messages.
 * Both queries start from the same builder, so they share columns, joins and privilege conditions.
 * ToKBProto copies the plain fields and hands the vector index, which arrives as JSON text, to
 * ParseVectorIndex. That decodes the JSON first and then fills the message part matching its type;
 * an index that cannot be decoded is logged and left out, and the knowledge base is still
 * reported.
 */
#include "ai/knowledgebase/knowledge_base.h"

#include <fmt/format.h>

#include <limits>

#include "ai/common.h"
#include "base/json_parse.h"
#include "base/text.h"
#include "log/log.h"

namespace sentrel::ai::knowledgebase {

namespace {

using sentr::model::MNEXVectorIndex;

// The thirteen columns of a listing row, in the order they are scanned.
const std::vector<std::string>& KbColumnsV7() {
  // Rows are read by position, so a column added or moved here needs the same change in the
  // collector's Scan call. The sums are NULL when no pipeline metrics match, and COALESCE turns
  // them into 0.
  static const std::vector<std::string> columns = {
      "kb.id",
      "kb.name",
      "kb.vector_schema",
      "kb.vector_table",
      "kb.vector_key_column",
      "kb.vector_data_column",
      "kb.model_name",
      "kb.distance_operator",
      "kb.pipeline_names",
      "COALESCE(ks.embeddings, 0) AS embeddings_count",
      "COALESCE(pm.unprocessed_rows, 0) AS unprocessed_records",
      "COALESCE(pm.source_records_count, 0) AS source_records_count",
      "COALESCE(kb.vector_index, '{}'::jsonb) AS vector_index",
  };
  return columns;
}

// The sums over the metrics of the knowledge base's pipelines.
constexpr const char* kPipelineMetricsJoin =
    "LEFT JOIN LATERAL (\n"
    "\tSELECT\n"
    "\t\tSUM(\"table: unprocessed rows\") AS unprocessed_rows,\n"
    "\t\tSUM(\"count(source records)\") AS source_records_count\n"
    "\tFROM mnex.pipeline_metrics\n"
    "\tWHERE pipeline = ANY(kb.pipeline_names)\n"
    ") pm ON true";

db::SelectBuilder ListingBuilder() {
  db::SelectBuilder b;
  b.Columns(KbColumnsV7())
      .From(fmt::format("{} kb", "mnex.knowledge_bases"))
      .Join("JOIN " + fmt::format("{} ks ON kb.name = ks.name", "mnex.knowledge_base_metrics"))
      .Join(kPipelineMetricsJoin)
      .Where(
          "has_table_privilege(?, format('%I.%I', kb.vector_schema, kb.vector_table), "
          "'SELECT')",
          {kPipelineRole})
      .Where(
          "has_table_privilege(?, format('%I.%I', kb.vector_schema, kb.vector_table), "
          "'INSERT')",
          {kPipelineRole});
  return b;
}

// The decoded vector index; keys match without regard to case, a value of
// the wrong type fails the whole index.
struct VectorIndexJSON {
  std::string type;
  std::string vector_data_type;
  // Empty means absent or JSON null, which lets the message leave a setting unset instead of
  // reporting 0.
  std::optional<int32_t> m, ef_construction, ef_search, probes, max_connections;
  std::optional<double> ml;
  std::optional<bool> spherical_centroids;
  // A number for ivfflat but a text for chord_vchordq, so it can only be checked once the type is
  // known.
  std::optional<json::Json> lists;  // raw; read by type
};

// Unsigned and signed values are checked apart so that neither is converted before its range is
// known: 3000000000 exceeds 2147483647 and falls through to the error, as does a floating-point
// number.
std::optional<int32_t> VectorIndexInt32(const json::Json& v, const char* key) {
  if (v.is_null()) return std::nullopt;
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        return static_cast<int32_t>(u);
      }
    } else {
      auto i = v.get<int64_t>();
      if (i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max()) {
        return static_cast<int32_t>(i);
      }
    }
  }
  throw Error(fmt::format("vector_index: {} is not a 32-bit integer", key));
}

std::string VectorIndexText(const json::Json& v, const char* key) {
  if (v.is_null()) return "";
  if (!v.is_string()) throw Error(fmt::format("vector_index: {} is not a text", key));
  return v.get<std::string>();
}

VectorIndexJSON DecodeVectorIndex(std::string_view raw) {
  json::Json j = json::Parse(raw);
  if (!j.is_object()) throw Error("vector_index: not a JSON object");
  VectorIndexJSON out;
  for (const auto& [key, v] : j.items()) {
    // Keys that differ only in case land in the same field, and the one visited last wins. Unknown
    // keys are ignored.
    const std::string k = AsciiLower(key);
    if (k == "type") {
      out.type = VectorIndexText(v, "type");
    } else if (k == "vector_data_type") {
      out.vector_data_type = VectorIndexText(v, "vector_data_type");
    } else if (k == "m") {
      out.m = VectorIndexInt32(v, "m");
    } else if (k == "ef_construction") {
      out.ef_construction = VectorIndexInt32(v, "ef_construction");
    } else if (k == "ef_search") {
      out.ef_search = VectorIndexInt32(v, "ef_search");
    } else if (k == "probes") {
      out.probes = VectorIndexInt32(v, "probes");
    } else if (k == "max_connections") {
      out.max_connections = VectorIndexInt32(v, "max_connections");
    } else if (k == "ml") {
      if (v.is_null()) {
        out.ml.reset();
      } else if (v.is_number()) {
        out.ml = v.get<double>();
      } else {
        throw Error("vector_index: ml is not a number");
      }
    } else if (k == "spherical_centroids") {
      if (v.is_null()) {
        out.spherical_centroids.reset();
      } else if (v.is_boolean()) {
        out.spherical_centroids = v.get<bool>();
      } else {
        throw Error("vector_index: spherical_centroids is not a boolean");
      }
    } else if (k == "lists") {
      out.lists = v;
    }
  }
  return out;
}

void LogVectorIndexError(const std::exception& e) {
  log::Debug().Err(e).Msg("failed to parse vector_index JSON");
}

}  // namespace

db::SelectBuilder::Statement KnowledgeBasesQuery() { return ListingBuilder().ToSql(); }

db::SelectBuilder::Statement KnowledgeBaseByNameQuery(const std::string& name) {
  // The name is bound as an argument, never put into the SQL. The privilege conditions still
  // apply, so an existing knowledge base whose table the role cannot use gives no row.
  return ListingBuilder().Where("kb.name = ?", {name}).ToSql();
}

std::optional<MNEXVectorIndex> ParseVectorIndex(std::string_view raw) {
  // "{}" is what the listing query substitutes for a NULL index, so it means no index and is not
  // worth a log entry.
  if (raw.empty() || raw == "{}") return std::nullopt;
  VectorIndexJSON j;
  try {
    j = DecodeVectorIndex(raw);
  } catch (const std::exception& e) {
    LogVectorIndexError(e);
    return std::nullopt;
  }
  MNEXVectorIndex idx;
  // Only the keys ignore case; the type must match exactly, so "HNSW" ends in the last branch and
  // gives no index.
  if (j.type == "hnsw") {
    idx.set_type(sentr::model::MNEX_V7_VECTOR_INDEX_TYPE_HNSW);
    auto* c = idx.mutable_hnsw();
    c->set_m(j.m.value_or(0));
    c->set_ef_construction(j.ef_construction.value_or(0));
    // Set only when present, unlike m and ef_construction, which fall back to 0.
    if (j.ef_search) c->set_ef_search(*j.ef_search);
  } else if (j.type == "ivfflat") {
    idx.set_type(sentr::model::MNEX_V7_VECTOR_INDEX_TYPE_IVFFLAT);
    auto* c = idx.mutable_ivfflat();
    try {
      if (j.lists) c->set_lists(VectorIndexInt32(*j.lists, "lists").value_or(0));
      if (j.probes) c->set_probes(*j.probes);
    } catch (const std::exception& e) {
      LogVectorIndexError(e);
      // A wrong type in lists costs only the settings: the index is still reported with its type
      // and data type.
      c->Clear();
    }
  } else if (j.type == "disabled") {
    idx.set_type(sentr::model::MNEX_V7_VECTOR_INDEX_TYPE_DISABLED);
  } else if (j.type == "chord_hnsw") {
    idx.set_type(sentr::model::MNEX_V7_VECTOR_INDEX_TYPE_CHORD_HNSW);
    auto* c = idx.mutable_chord_hnsw();
    c->set_m(j.m.value_or(0));
    c->set_ef_construction(j.ef_construction.value_or(0));
    if (j.max_connections) c->set_max_connections(*j.max_connections);
    if (j.ml) c->set_ml(*j.ml);
  } else if (j.type == "chord_vchordq") {
    idx.set_type(sentr::model::MNEX_V7_VECTOR_INDEX_TYPE_CHORD_VCHORDQ);
    auto* c = idx.mutable_chord_vchordq();
    try {
      // The null test matters because VectorIndexText turns null into an empty text, which would
      // then be set as if it had been given.
      if (j.lists && !j.lists->is_null()) c->set_lists(VectorIndexText(*j.lists, "lists"));
      if (j.spherical_centroids) c->set_spherical_centroids(*j.spherical_centroids);
    } catch (const std::exception& e) {
      LogVectorIndexError(e);
      c->Clear();
    }
  } else {
    // Also reached when the type is missing: {"m": 16} decodes without error but leaves the type
    // empty.
    return std::nullopt;
  }
  auto dt = VectorDataTypeMap.find(j.vector_data_type);
  // An unknown data type leaves the field unset and keeps the rest of the index.
  if (dt != VectorDataTypeMap.end()) idx.set_vector_data_type(dt->second);
  return idx;
}

sentr::model::MNEXKnowledgeBase ToKBProto(const MNEXKnowledgeBase& kb,
                                          const std::string& database) {
  sentr::model::MNEXKnowledgeBase m;
  m.set_database_name(database);
  m.set_name(kb.name);
  m.set_vector_schema(kb.vector_schema);
  m.set_vector_table(kb.vector_table);
  m.set_vector_key_column(kb.vector_key_column);
  m.set_vector_data_column(kb.vector_data_column);
  m.set_model_name(kb.model_name);
  m.set_distance_operator(kb.distance_operator);
  m.set_embeddings_count(kb.embeddings_count);
  m.set_unprocessed_records(kb.unprocessed_records);
  m.set_source_records_count(kb.source_records_count);
  for (const std::string& p : kb.pipeline_names) m.add_pipelines()->set_pipeline_name(p);
  // The field stays unset when there is no usable index, so a reader sees "none" and not an empty
  // index.
  if (auto idx = ParseVectorIndex(kb.vector_index)) *m.mutable_vector_index() = std::move(*idx);
  return m;
}

}  // namespace sentrel::ai::knowledgebase
