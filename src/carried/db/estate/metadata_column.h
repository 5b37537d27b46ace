// The estate table's `metadata` column: the ingestion Metadata message,
// stored in the protocol's canonical JSON form (lowerCamelCase member names,
// enumerators by name, empty members left out).
#pragma once

#include <string>

#include "db/value.h"
#include "kvo-api-sentrel-ingest/metadata.pb.h"

namespace sentrel::db::estate {

struct MetadataColumn {
  ::sentrel_ingest::v1::Metadata message;

  // The canonical JSON text of `message`.
  std::string Json() const;
};

// Reads the column: text (json, jsonb) decoded in the canonical form, members
// the message does not know rejected. NULL fails with ScanError
// "unsupported column type for metadata: <nil>".
void ScanField(const FieldView& f, MetadataColumn& out);

}  // namespace sentrel::db::estate
