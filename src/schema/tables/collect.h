// Reads the tables, views, foreign and partitioned tables of one database
// from the system catalogs and builds one `TableSchema` record per relation,
// plus the catalogs of the analytics extension `frov` when it is installed.
//
// Every statement is a constant chosen by the server's version number (the
// index flag for NULLs that are not distinct exists from 150000 on and reads
// false before; generated columns from 120000 on). All of them run in one
// read-only transaction on the connection given.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "db/pgx.h"
#include "schema/table_schema.h"

namespace sentrel::schema::tables {

// One collected relation.
struct StreamTable {
  std::string database_name;
  std::string table_name;
  std::string schema_name;
  schema::TableSchema record;
};

// One catalog of the analytics extension.
struct Catalog {
  std::string database_name;
  std::string name;
  std::string type;
  std::string options_json = "{}";  // the options object, keys ascending
  std::optional<std::string> status;

  // SHA-256 of database name, name, type, options JSON and status.
  std::string Hash() const;
  ::sentrel_stream::v1::FROVCatalog Proto() const;
};

struct DatabaseSchema {
  std::vector<StreamTable> tables;
  std::vector<Catalog> catalogs;
};

// The statements for a server of `server_version_num`.
struct CatalogQueries {
  std::string columns;
  std::string partitions;
  std::string constraints;
  std::string indexes;
};
CatalogQueries QueriesFor(int server_version_num);

// Collects database `database_name` over `conn` (connected to it). Throws the
// first error of a statement.
DatabaseSchema CollectDatabase(const Context& ctx, db::PooledConn& conn,
                               const std::string& database_name, int server_version_num);

}  // namespace sentrel::schema::tables
