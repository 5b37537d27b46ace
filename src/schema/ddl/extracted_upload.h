// The upload of one extracted DDL file to the migration service, shared by
// the database fetchers: a size check against the configured limit, the
// file's 128-bit FNV-1a digest (`Fnv1a128`), and the chunked
// `StoreExtractedSchema` stream (see migration_client.h), with the flow's
// log lines.
//
// The uploader borrows the client; it holds no mutable state.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "schema/ddl/migration_client.h"

namespace sentrel::schema::ddl {

// The 128-bit FNV-1a state of a file digest (XOR, then multiply).
class Fnv1a128 {
 public:
  void Add(std::string_view bytes);
  // The 16 bytes of the value, big-endian.
  std::array<uint8_t, 16> Digest() const;

 private:
  unsigned __int128 state_ =
      (static_cast<unsigned __int128>(0x6c62272e07bb0142ULL) << 64) | 0x62b821756295c58dULL;
};

class ExtractedSchemaUploader {
 public:
  // `max_size`: the largest file in bytes that may be uploaded. `kind`
  // names the database product in the log lines and errors ("PostgreSQL":
  // "error storing extracted PostgreSQL ddl"); empty leaves it out
  // ("error storing extracted ddl").
  ExtractedSchemaUploader(const SentrelMigrationPublicClient& client, std::string project_id,
                          std::string resource_id, int64_t max_size,
                          std::string_view kind = "PostgreSQL")
      : client_(client),
        project_id_(std::move(project_id)),
        resource_id_(std::move(resource_id)),
        max_size_(max_size),
        kind_(kind.empty() ? std::string() : std::string(kind) + " ") {}

  // The file's size; throws "requested file is greater than expected: <size>
  // > <limit>" above the limit (the limit itself passes), or the file
  // system's error.
  int64_t ValidateFileSize(const std::string& path) const;

  // 128-bit FNV-1a over the whole file, read in 64 KiB blocks: 16 bytes,
  // big-endian.
  static std::array<uint8_t, 16> CalculateFileHash(const std::string& path);

  // Streams the file in 128 KiB chunks under `schema_name`, each message
  // repeating project, resource, schema, hash and size, then closes and
  // evaluates the answer: a failed call is thrown as it came, an answer of
  // MIG_PUB_STATUS_FAILURE throws "error storing extracted <kind> ddl".
  void StreamDDLToServer(const Context& ctx, const std::string& path, int64_t size,
                         const std::array<uint8_t, 16>& hash, const std::string& schema_name) const;

 private:
  const SentrelMigrationPublicClient& client_;
  std::string project_id_;
  std::string resource_id_;
  int64_t max_size_;
  std::string kind_;  // "PostgreSQL " or empty
};

}  // namespace sentrel::schema::ddl
