// The schema repository over the service database's `sentrel.schemas` table:
// the full database schema of a resource, newest row first. The `schema`
// column holds the schema in its plain JSON form: the protocol's declared
// (snake_case) field names, empty members left out. The repository never
// creates the table; its upsert relies on the table's unique constraint
// `project_resource_id`.
//
// Every operation runs in a transaction of its own; failures are returned
// (thrown) unchanged and never retried.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "db/pgx.h"
#include "db/value.h"
#include "kvo-api-sentrel-ingest/kvo_api_sentrel_ingest.pb.h"

namespace sentrel::db::schemas {

using FullSchemaMessage = ::sentrel_ingest::v1::FullSchema;

// The `schema` column: absent when the column is null.
struct FullSchema {
  std::shared_ptr<FullSchemaMessage> message;

  // The plain JSON text (for writing the column); "null" when absent.
  std::string Value() const;
  // The protocol message, shared rather than copied; null when absent.
  std::shared_ptr<FullSchemaMessage> Ingest() const { return message; }
};

// Reads the column: text or bytes decoded as JSON; NULL leaves it absent.
void ScanField(const FieldView& f, FullSchema& out);

struct Schema {
  int64_t id = 0;
  Timestamp created_at{};
  std::string project_id;
  std::string resource_id;
  FullSchema schema;

  static constexpr auto kColumns =
      std::tuple{Column{"id", &Schema::id}, Column{"created_at", &Schema::created_at},
                 Column{"project_id", &Schema::project_id},
                 Column{"resource_id", &Schema::resource_id}, Column{"schema", &Schema::schema}};

  std::vector<db::Value> ToRow() const;
};

class Repository {
 public:
  explicit Repository(Pgx& pool) : pool_(pool) {}

  // The newest schema of a resource; NoRowsError when there is none.
  Schema FindByClusterID(const Context& ctx, const std::string& project_id,
                         const std::string& cluster_id);
  void Save(const Context& ctx, const Schema* schema);
  // COPY in one transaction: one failing row stores none of the batch.
  void SaveAll(const Context& ctx, const std::vector<Schema>& schemas);
  // Inserts, or replaces the document of the project's and resource's row.
  void Upsert(const Context& ctx, const Schema* schema);
  // The upserts sent as one batch in one transaction.
  void UpsertAll(const Context& ctx, const std::vector<Schema>& schemas);

  static Identifier TableIdentifier() { return Identifier{"sentrel", "schemas"}; }
  static std::vector<std::string> WriteColumns() { return {"project_id", "resource_id", "schema"}; }

 private:
  Pgx& pool_;
};

}  // namespace sentrel::db::schemas
