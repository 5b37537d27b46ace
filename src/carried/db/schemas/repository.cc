/*
 * Stores and reads the full schema documents of resources, converting between the protobuf message
 * and its JSON text on the way. Writes go through SchemaColumnValue, reads come back through
 * ScanField, and each public operation wraps its statements in WithTx. Plain saves use COPY and
 * fail on an existing resource, while upserts replace its document.
 */
#include "carried/db/schemas/repository.h"

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>

#include "db/errors.h"
#include "log/log.h"

namespace sentrel::db::schemas {

namespace {

// Newest means the highest id, not the latest `created_at`. The cluster id is matched against
// `resource_id`.
constexpr const char* kFindByClusterIDSQL =
    "SELECT id, created_at, project_id, resource_id, schema FROM sentrel.schemas "
    "WHERE resource_id = $1 AND project_id = $2 ORDER BY id DESC LIMIT 1";

// On conflict only the document changes, so the row keeps its id and `created_at`.
constexpr const char* kUpsertSQL =
    "INSERT INTO sentrel.schemas (project_id, resource_id, schema) VALUES ($1, $2, $3) "
    "ON CONFLICT ON CONSTRAINT project_resource_id DO UPDATE SET schema = EXCLUDED.schema";

}  // namespace

std::string FullSchema::Value() const {
  if (!message) return "null";
  std::string out;
  ::google::protobuf::util::JsonPrintOptions options;
  // Without this the printer would write lowerCamelCase names, and the column's form would change.
  options.preserve_proto_field_names = true;
  auto status = ::google::protobuf::util::MessageToJsonString(*message, &out, options);
  if (!status.ok()) throw Error(fmt::format("encode schema: {}", status.ToString()));
  return out;
}

void ScanField(const FieldView& f, FullSchema& out) {
  if (f.null) {
    out.message.reset();
    return;
  }
  auto message = std::make_shared<FullSchemaMessage>();
  ::google::protobuf::util::JsonParseOptions options;
  // Documents with members this message does not know still load; those members are dropped.
  options.ignore_unknown_fields = true;
  auto status =
      ::google::protobuf::util::JsonStringToMessage(std::string(f.text), message.get(), options);
  if (!status.ok()) {
    throw ScanError(fmt::format("decode schema of column {}: {}", f.name, status.ToString()));
  }
  // Assigned only after a successful parse, so a failure leaves `out` as it was.
  out.message = std::move(message);
}

namespace {
// An absent schema is written as SQL NULL.
db::Value SchemaColumnValue(const FullSchema& schema) {
  // Value() would give the text "null" here, which the database does not treat as NULL.
  return schema.message ? db::Value(schema.Value()) : db::Value();
}
}  // namespace

std::vector<db::Value> Schema::ToRow() const {
  return {db::Value(project_id), db::Value(resource_id), SchemaColumnValue(schema)};
}

Schema Repository::FindByClusterID(const Context& ctx, const std::string& project_id,
                                   const std::string& cluster_id) {
  return WithTx(ctx, pool_, [&](Tx& tx) {
    return tx.QueryRow(ctx, kFindByClusterIDSQL, {cluster_id, project_id}).ScanRecord<Schema>();
  });
}

void Repository::Save(const Context& ctx, const Schema* schema) {
  if (schema == nullptr) return;
  SaveAll(ctx, {*schema});
}

void Repository::SaveAll(const Context& ctx, const std::vector<Schema>& schemas) {
  if (schemas.empty()) return;
  const std::vector<std::string> columns = WriteColumns();
  WithTx(ctx, pool_, [&](Tx& tx) {
    size_t next = 0;
    // COPY pulls rows one at a time; returning false ends the stream.
    CopyFromFunc source([&](std::vector<db::Value>& row) {
      if (next == schemas.size()) return false;
      const Schema& s = schemas[next++];
      log::Debug().Str("schemas", s.project_id + "/" + s.resource_id).Msg("saving schema");
      row = s.ToRow();
      return true;
    });
    tx.CopyFrom(ctx, TableIdentifier(), columns, source);
  });
}

void Repository::Upsert(const Context& ctx, const Schema* schema) {
  if (schema == nullptr) return;
  WithTx(ctx, pool_, [&](Tx& tx) {
    tx.Exec(ctx, kUpsertSQL,
            {schema->project_id, schema->resource_id, SchemaColumnValue(schema->schema)});
  });
}

// Each item is its own statement, so a resource listed twice is no error and its later document
// wins. A single multi-row upsert would be refused by Postgres in that case.
void Repository::UpsertAll(const Context& ctx, const std::vector<Schema>& schemas) {
  if (schemas.empty()) return;
  Batch batch;
  for (const Schema& s : schemas) {
    batch.Queue(kUpsertSQL, {s.project_id, s.resource_id, SchemaColumnValue(s.schema)});
  }
  WithTx(ctx, pool_, [&](Tx& tx) {
    BatchResults results = tx.SendBatch(ctx, batch);
    // One result is read per queued statement, inside the transaction, so a refused row throws
    // before the commit.
    for (size_t i = 0; i < batch.Len(); ++i) results.Exec();
    results.Close();
  });
}

}  // namespace sentrel::db::schemas
