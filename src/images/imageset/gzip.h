// The gzip codec of stored image sets and protocol payloads.
//
// `Decompress` never produces more than kMaxDecompressedSize bytes, whatever
// the input: a stream that would expand further fails with
// "decompressed size exceeds limit of 33554432 bytes" after reading at most
// one byte past the limit, so a small crafted input cannot exhaust memory.
// Concatenated gzip members are read as one stream.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sentrel::images::imageset {

inline constexpr size_t kMaxDecompressedSize = size_t{32} << 20;

// gzip at the default level; throws Error.
std::string Compress(std::string_view data);
// Throws Error ("failed to create gzip reader: ...", "failed to read from
// gzip reader: ...", or the size-limit error).
std::string Decompress(std::string_view data);

}  // namespace sentrel::images::imageset
