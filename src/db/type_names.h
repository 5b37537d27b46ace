// The names of PostgreSQL's built-in types, known without asking the server.
//
// Built-in types are those of the bootstrap catalogue, whose OIDs are fixed
// by hand below 10000 and keep their meaning from release to release (client
// libraries hard-code them). Types with OIDs from 10000 to 16383 are made by
// initdb (the row types of system views, information_schema's domains): their
// OIDs are handed out in order and differ between releases, so only the
// server can name them, like every type made later.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace sentrel::db {

struct BuiltinType {
  uint32_t oid;
  std::string_view name;  // pg_type.typname ("int4", "_int4" for its array)
};

// The first server release (server_version_num) for which the table holds:
// until 13, OID 210 named another type than the array of pg_type.
inline constexpr int kBuiltinTypesSinceVersion = 140000;

// Every built-in type, by ascending OID, as PostgreSQL 15's catalogue names
// it (`SELECT oid, typname FROM pg_type WHERE oid < 10000`).
std::span<const BuiltinType> BuiltinTypes();

// The pg_type.typname of the built-in type `oid` on a server of
// `server_version` (server_version_num); nullopt when `oid` is not built in
// or the server is older than the table, so that only the server can say.
std::optional<std::string_view> BuiltinTypeName(uint32_t oid, int server_version);

}  // namespace sentrel::db
