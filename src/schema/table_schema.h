// The table-schema record (`sentrel_stream.v1.TableSchema`, used as
// generated) and what the agent computes from it:
//   - `Hash`: the 32-byte structural SHA-256 that the server also computes
//     and returns from ListTableHashes, so every byte fed, its order and
//     every sort is a contract with the server. Values are fed one after the
//     other without separator or length prefix (so "ab"+"c" hashes like
//     "a"+"bc"; kept as the server computes it); lists without meaning in
//     their order are hashed as sorted sub-digests, so the order of indexes,
//     constraints, their column names and partition columns never matters.
//     Not hashed: a column's description and an index's ddl.
//   - `TableTypeOf`: the public table type the record stands for;
//   - `Value` / `Scan`: the JSON form stored in a database column (protocol
//     field names, enumerations as numbers, defaults left out).
//
// `Hash` sorts the column-name and partition-column lists in place, so a
// record must not be hashed while another task reads it. Everything else is
// a pure function.
#pragma once

#include <cstdint>
#include <string>

#include "db/value.h"
#include "kvo-api-sentrel-stream/stream.pb.h"

namespace sentrel::schema {

using TableSchema = ::sentrel_stream::v1::TableSchema;

// The public schema's table type (sentr.api.v1 TableType), names and numbers
// as the server's public API has them.
enum class TableType : int32_t {
  TABLE_TYPE_UNSPECIFIED = 0,
  HEAP = 1,
  DELTA = 2,
  ICEBERG = 3,
  HTAP = 4,
  TIERED = 5,
  PARTITIONED = 6,
  VIEW = 7,
  FOREIGN_TABLE = 8,
  MATERIALIZED_VIEW = 9,
};

// The structural hash (32 bytes); a null record hashes to SHA-256 of nothing.
// Sorts the record's constraint and index column names and its partition
// columns in place.
std::string Hash(TableSchema* record);

TableType TableTypeOf(const TableSchema& record);

// The record's JSON form, for a database column.
std::string Value(const TableSchema& record);
// Fills `record` from a database value holding the JSON form as bytes or
// text. Any other kind fails with "type assertion to []byte failed, type
// <kind>"; JSON that does not decode fails with the decoder's error.
void Scan(TableSchema& record, const db::Value& value);

// The name of a value's kind as Scan reports it ("int64", "text", ...).
std::string ValueKindName(const db::Value& value);

}  // namespace sentrel::schema
