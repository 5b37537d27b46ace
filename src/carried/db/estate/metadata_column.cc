/*
 * Converts the metadata message to JSON text for writing and back again for reading, using
 * protobuf's own JSON functions. Failures surface as exceptions: Error when encoding, ScanError
 * when reading.
 */
#include "carried/db/estate/metadata_column.h"

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>

#include "db/errors.h"

namespace sentrel::db::estate {

std::string MetadataColumn::Json() const {
  std::string out;
  ::google::protobuf::util::JsonPrintOptions options;
  auto status = ::google::protobuf::util::MessageToJsonString(message, &out, options);
  if (!status.ok()) throw Error(fmt::format("encode metadata: {}", status.ToString()));
  return out;
}

void ScanField(const FieldView& f, MetadataColumn& out) {
  if (f.null) throw ScanError("unsupported column type for metadata: <nil>");
  // Emptied first, so a reused object keeps nothing from an earlier row.
  out.message.Clear();
  ::google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = false;
  auto status =
      ::google::protobuf::util::JsonStringToMessage(std::string(f.text), &out.message, options);
  if (!status.ok()) {
    throw ScanError(fmt::format("decode metadata of column {}: {}", f.name, status.ToString()));
  }
}

}  // namespace sentrel::db::estate
