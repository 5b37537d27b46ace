/*
 * Checks, hashes and uploads one extracted DDL file. The caller takes the size from the check and
 * the digest from the hash and passes both to the streaming step, which sends them as given and
 * does not compute them again. Each step opens or examines the path anew, so the file must not
 * change between them. Chunking and the call itself are left to the client; this code adds the log
 * lines and turns a failure answer into an exception.
 */
#include "schema/ddl/extracted_upload.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "log/log.h"

namespace sentrel::schema::ddl {
namespace {

namespace v1 = ::sentr::api::v1;
// Affects only the number of reads: the hash state carries over between blocks, so the digest is
// the same for any block size.
constexpr size_t kHashBlock = 65536;

}  // namespace

void Fnv1a128::Add(std::string_view bytes) {
  // 2^88 + 0x13b
  constexpr unsigned __int128 kPrime = (static_cast<unsigned __int128>(1) << 88) | 0x13b;
  // The bytes are taken as unsigned: a sign-extended 0xFF would flip all the upper bits of the
  // state. The product wraps modulo 2^128, as the hash requires.
  for (unsigned char c : bytes) {
    state_ ^= c;
    state_ *= kPrime;
  }
}

std::array<uint8_t, 16> Fnv1a128::Digest() const {
  std::array<uint8_t, 16> out{};
  // Byte 0 is the state shifted right by 120 bits, byte 15 the unshifted low byte. With nothing
  // added, the digest is the initial state, beginning 0x6c.
  for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(state_ >> (8 * (15 - i)));
  return out;
}

int64_t ExtractedSchemaUploader::ValidateFileSize(const std::string& path) const {
  std::error_code ec;
  const auto size = static_cast<int64_t>(std::filesystem::file_size(path, ec));
  // Must precede the limit check: on failure file_size returns the largest unsigned value, which
  // becomes -1 here and would pass as small.
  if (ec) throw Error(fmt::format("stat {}: {}", path, ec.message()));
  if (size > max_size_) {
    throw Error(fmt::format("requested file is greater than expected: {} > {}", size, max_size_));
  }
  return size;
}

std::array<uint8_t, 16> ExtractedSchemaUploader::CalculateFileHash(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(fmt::format("open {}: cannot read the file", path));
  Fnv1a128 hash;
  std::vector<char> block(kHashBlock);
  for (;;) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    // The last, short read sets the fail bit yet delivers data, so the count decides and only
    // bad() is an error. A file of 70000 bytes gives 65536, 4464 and then 0, which ends the loop.
    const auto n = static_cast<size_t>(in.gcount());
    if (in.bad()) throw Error(fmt::format("read {}: input/output error", path));
    if (n == 0) break;
    hash.Add(std::string_view(block.data(), n));
  }
  return hash.Digest();
}

void ExtractedSchemaUploader::StreamDDLToServer(const Context& ctx, const std::string& path,
                                                int64_t size, const std::array<uint8_t, 16>& hash,
                                                const std::string& schema_name) const {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw Error(fmt::format("open {}: cannot read the file", path));
  const auto chunk = static_cast<int64_t>(kExtractedSchemaChunkSize);
  // The chunk count rounds up: 131073 bytes give 2, an empty file 0.
  log::Debug()
      .Int("file_size", size)
      .Int("expected_chunks", (size + chunk - 1) / chunk)
      .Msg(fmt::format("start chunking {}schema ddl for storage", kind_));

  v1::StoreExtractedSchemaRequest header;
  header.set_project_id(project_id_);
  header.set_resource_id(resource_id_);
  header.set_schema_name(schema_name);
  header.set_hash(reinterpret_cast<const char*>(hash.data()), hash.size());
  header.set_file_size(size);

  const std::string failure = fmt::format("error storing extracted {}ddl", kind_);
  v1::StoreExtractedSchemaResponse response;
  try {
    response = client_.UploadExtractedSchema(ctx, header, file, [&](size_t index, size_t bytes) {
      log::Debug().Msg(
          fmt::format("send chunk {} of {}schema ddl for storage, size: {}", index, kind_, bytes));
    });
  } catch (const RpcError& e) {
    log::Error()
        .Str(log::kProjectID, project_id_)
        .Str(log::kResourceID, resource_id_)
        .Err(e)
        .Msg(failure);
    // Rethrows the same object, so the caller still gets the RpcError with its status.
    throw;
  }
  log::Debug().Msg(fmt::format("finished chunking {}schema ddl for storage", kind_));
  log::Debug().Msg("received response");
  // A call that succeeded as a transport can still report that storing failed.
  if (response.status() == v1::MIG_PUB_STATUS_FAILURE) {
    Error e(failure);
    log::Error()
        .Str(log::kProjectID, project_id_)
        .Str(log::kResourceID, resource_id_)
        .Err(e)
        .Msg(failure);
    throw e;
  }
  log::Debug()
      .Str(log::kProjectID, project_id_)
      .Str(log::kResourceID, resource_id_)
      .Str("extraction_id", response.extraction_id())
      .Str("extraction_status", v1::MigrationPublicStatus_Name(response.status()))
      .Msg(fmt::format("success storing extracted {}ddl via stream", kind_));
}

}  // namespace sentrel::schema::ddl
