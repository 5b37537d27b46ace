// The per-schema summary row that database fetchers read cheaply, its fixed
// text form, and its hash: `SummaryHash`, 32-bit FNV-1 over the rows'
// `ToBytes`, in query order, as 8 lower-case hex digits: the on-premises
// provider's change signal.
// Pure functions and plain values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sentr/model/migrations.pb.h"

namespace sentrel::schema {

struct SchemaInfoSummary {
  std::string name;
  int64_t table_count = 0;   // ordinary tables
  int64_t object_count = 0;  // relations of any kind plus routines
  int64_t schema_size = 0;   // bytes of the extracted DDL file; 0 until extraction
  std::vector<std::string> dependencies;

  bool operator==(const SchemaInfoSummary&) const = default;

  // "name|tables|objects": only what signals a change of the schema.
  std::string ToBytes() const;
  ::sentr::model::SchemaInfo ToProto() const;
};

// The running 32-bit FNV-1 state of the summary hash.
class SummaryHasher {
 public:
  void Add(std::string_view bytes);
  std::string Hex() const;  // 8 lower-case hex digits, big-endian

 private:
  uint32_t state_ = 0x811c9dc5u;
};

std::string SummaryHash(const std::vector<SchemaInfoSummary>& rows);

// Lower-case hex of bytes.
std::string HexBytes(std::string_view bytes);

}  // namespace sentrel::schema
