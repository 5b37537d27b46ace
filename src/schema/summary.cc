/*
 * Gives summary rows their text, protobuf and hash forms; SummaryHash feeds each row's ToBytes to
 * one SummaryHasher, so row order affects the result.
 */
#include "schema/summary.h"

#include <fmt/format.h>

namespace sentrel::schema {

std::string SchemaInfoSummary::ToBytes() const {
  return fmt::format("{}|{}|{}", name, table_count, object_count);
}

::sentr::model::SchemaInfo SchemaInfoSummary::ToProto() const {
  ::sentr::model::SchemaInfo info;
  info.set_name(name);
  info.set_table_count(table_count);
  info.set_object_count(object_count);
  for (const auto& d : dependencies) info.add_dependencies(d);
  info.set_schema_size(schema_size);
  return info;
}

void SummaryHasher::Add(std::string_view bytes) {
  // Unsigned, because a sign-extended byte above 0x7f would flip the upper bits of the state.
  for (unsigned char c : bytes) {
    // Multiplying before the xor makes this FNV-1 rather than FNV-1a; the product wraps modulo
    // 2^32.
    state_ *= 16777619u;
    state_ ^= c;
  }
}

std::string SummaryHasher::Hex() const { return fmt::format("{:08x}", state_); }

std::string SummaryHash(const std::vector<SchemaInfoSummary>& rows) {
  SummaryHasher h;
  for (const auto& row : rows) h.Add(row.ToBytes());
  return h.Hex();
}

std::string HexBytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace sentrel::schema
