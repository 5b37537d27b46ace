// Read access to the stored table schemas (`sentrel.tableschemas` of the
// service's own database), for usage telemetry.
//
// `List` runs the row statement (every column, narrowed by every option in
// the order given) and the count statement (only the options that count,
// without limit and offset), each in a transaction of its own on the pool.
// Safe for concurrent use as far as the pool is.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/context.h"
#include "carried/schema/table_schema_row.h"
#include "db/pgx.h"
#include "db/select.h"

namespace sentrel::schema {

// Rows whose stored record has analytics metadata (a non-null "frov"
// member); counted.
db::SelectOption WithFROVEnabled();

class TableSchemaRepository {
 public:
  explicit TableSchemaRepository(std::shared_ptr<db::Pgx> pool) : pool_(std::move(pool)) {}

  struct Listing {
    std::vector<TableSchemaRow> rows;
    uint32_t count = 0;  // rows matching the counting options, without limit or offset
  };
  // Throws the first error of either statement (building, running, mapping).
  Listing List(const Context& ctx, const std::vector<db::SelectOption>& options) const;

 private:
  std::shared_ptr<db::Pgx> pool_;
};

inline std::unique_ptr<TableSchemaRepository> NewRepository(std::shared_ptr<db::Pgx> pool) {
  return std::make_unique<TableSchemaRepository>(std::move(pool));
}

}  // namespace sentrel::schema
