/*
 * Packs a buffer into one gzip member and unpacks one or more members into a single string, with a
 * cap on the unpacked size. Compression runs in one call, since the output size can be bounded
 * beforehand. Decompression checks each member's fixed header itself, then inflates into a growing
 * buffer until the input ends, the cap is reached or zlib reports an error, which is turned into a
 * short cause.
 */
#include "images/imageset/gzip.h"

#include <fmt/format.h>
#include <zlib.h>

#include "base/error.h"

namespace sentrel::images::imageset {
namespace {

// zlib's windowBits for the gzip wrapper only.
constexpr int kGzipWindowBits = 15 + 16;

// Frees the inflate state when Decompress leaves by an exception as well. It cannot be copied,
// because two owners would end the same zlib state.
class Inflater {
 public:
  Inflater() {
    if (inflateInit2(&z_, kGzipWindowBits) != Z_OK) {
      throw Error("failed to create gzip reader: out of memory");
    }
  }
  ~Inflater() { inflateEnd(&z_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  z_stream* get() { return &z_; }

 private:
  // Zeroed fields make zlib use its default allocator and start with no input, as inflateInit2
  // requires.
  z_stream z_{};
};

// The gzip header's fixed part: magic, deflate method. What zlib would
// find wrong with it later is reported as a creation failure, as a reader
// that parses the header first would.
void CheckHeader(std::string_view data) {
  if (data.empty()) throw Error("failed to create gzip reader: EOF");
  // Ten bytes is the fixed part of a gzip header, so one to nine bytes count as cut off, not as
  // malformed.
  if (data.size() < 10) throw Error("failed to create gzip reader: unexpected EOF");
  if (static_cast<unsigned char>(data[0]) != 0x1f || static_cast<unsigned char>(data[1]) != 0x8b ||
      data[2] != 8) {
    throw Error("failed to create gzip reader: gzip: invalid header");
  }
}

[[noreturn]] void ReadFailure(const z_stream& z, int rc) {
  std::string cause;
  std::string msg = z.msg != nullptr ? z.msg : "";
  // Running out of input is recognised by the return code; the other causes are told apart by
  // zlib's message texts, and unknown ones fall through to the last branch.
  if (rc == Z_BUF_ERROR) {
    cause = "unexpected EOF";
  } else if (msg == "incorrect data check" || msg == "incorrect length check") {
    cause = "gzip: invalid checksum";
  } else if (msg == "incorrect header check" || msg == "unknown compression method") {
    cause = "gzip: invalid header";
  } else {
    cause = fmt::format("flate: corrupt input: {}", msg.empty() ? "data error" : msg);
  }
  throw Error(fmt::format("failed to read from gzip reader: {}", cause));
}

}  // namespace

std::string Compress(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw Error("failed to write to gzip writer: out of memory");
  }
  std::string out;
  // deflateBound gives the worst-case size for this stream, which lets a single deflate call with
  // Z_FINISH complete.
  out.resize(deflateBound(&z, data.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  size_t written = out.size() - z.avail_out;
  // The state is released before the result is tested, so the throw below does not leak it.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) {
    throw Error(fmt::format("failed to close gzip writer: zlib error {}", rc));
  }
  out.resize(written);
  return out;
}

std::string Decompress(std::string_view data) {
  CheckHeader(data);
  Inflater inflater;
  z_stream* z = inflater.get();
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z->avail_in = static_cast<uInt>(data.size());

  // At most one byte past the limit is ever produced.
  constexpr size_t kReadLimit = kMaxDecompressedSize + 1;
  std::string out;
  size_t produced = 0;
  while (true) {
    if (out.size() == produced) {
      // The buffer starts at 64 KiB and doubles to 128 KiB, 256 KiB and so on, never beyond
      // kReadLimit.
      size_t grow = std::min(kReadLimit, std::max<size_t>(out.size() * 2, 64 << 10));
      if (grow <= out.size()) break;  // the limit is reached
      out.resize(grow);
    }
    z->next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    z->avail_out = static_cast<uInt>(out.size() - produced);
    int rc = inflate(z, Z_NO_FLUSH);
    produced = out.size() - z->avail_out;
    if (rc == Z_STREAM_END) {
      if (z->avail_in == 0) break;
      // Another gzip member follows.
      std::string_view rest(reinterpret_cast<const char*>(z->next_in), z->avail_in);
      // Bytes after a member must start another one; anything else is an error. The message is
      // replaced because reading has already begun.
      try {
        CheckHeader(rest);
      } catch (const Error&) {
        throw Error("failed to read from gzip reader: gzip: invalid header");
      }
      // The reset keeps the input position and the window setting, so the next member's output is
      // appended and counts towards the same limit.
      inflateReset(z);
      continue;
    }
    // Truncated input can still give Z_OK once; the next call makes no progress and returns
    // Z_BUF_ERROR, reported as "unexpected EOF".
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && z->avail_out == 0) continue;  // more room needed
    ReadFailure(*z, rc);
  }
  out.resize(produced);
  // The one spare byte separates the cases: output of exactly kMaxDecompressedSize passes, one
  // byte more is refused.
  if (out.size() > kMaxDecompressedSize) {
    throw Error(fmt::format("decompressed size exceeds limit of {} bytes", kMaxDecompressedSize));
  }
  return out;
}

}  // namespace sentrel::images::imageset
