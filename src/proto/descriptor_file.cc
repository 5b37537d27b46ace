#include "proto/descriptor_file.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.pb.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/error.h"

namespace sentrel::proto {
namespace {

namespace pb = ::google::protobuf;

// zlib's windowBits for the gzip wrapper.
constexpr int kGzipWindowBits = 15 + 16;

std::string Gzip(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw Error("failed to compress a schema descriptor: out of memory");
  }
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  size_t written = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) {
    throw Error(fmt::format("failed to compress a schema descriptor: zlib error {}", rc));
  }
  out.resize(written);
  return out;
}

// One compressed copy per file. Entries are never removed: the files are
// those of the process's descriptor pool, a few hundred at most.
struct Compressed {
  std::once_flag once;
  std::string bytes;
};

class CompressedFiles {
 public:
  Compressed& For(const pb::FileDescriptor* file) {
    std::lock_guard lock(mu_);
    auto& entry = entries_[file];
    if (!entry) entry = std::make_unique<Compressed>();
    return *entry;
  }

 private:
  std::mutex mu_;  // guards entries_, not the entries' bytes (their once-flag does)
  std::unordered_map<const pb::FileDescriptor*, std::unique_ptr<Compressed>> entries_;
};

CompressedFiles& Cache() {
  static auto* cache = new CompressedFiles();  // never destroyed: callers keep references
  return *cache;
}

}  // namespace

std::string SerializedFile(const pb::FileDescriptor& file) {
  pb::FileDescriptorProto proto;
  file.CopyTo(&proto);
  file.CopyJsonNameTo(&proto);
  return proto.SerializeAsString();
}

const std::string& CompressedFile(const pb::FileDescriptor& file) {
  Compressed& entry = Cache().For(&file);
  std::call_once(entry.once, [&] { entry.bytes = Gzip(SerializedFile(file)); });
  return entry.bytes;
}

std::vector<int> IndexPath(const pb::Descriptor& message) {
  std::vector<int> path;
  for (const pb::Descriptor* d = &message; d != nullptr; d = d->containing_type()) {
    path.push_back(d->index());
  }
  std::reverse(path.begin(), path.end());
  return path;
}

std::vector<int> IndexPath(const pb::EnumDescriptor& enumeration) {
  if (enumeration.containing_type() == nullptr) return {enumeration.index()};
  std::vector<int> path = IndexPath(*enumeration.containing_type());
  path.push_back(enumeration.index());
  return path;
}

}  // namespace sentrel::proto
