// The gzip codec and its decompression limit.
#include "images/imageset/gzip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"

namespace sentrel::images::imageset {
namespace {

using ::testing::HasSubstr;

// Turns a throw into its text so tests can compare whole messages; a call that wrongly succeeds
// yields "no error" and fails the comparison.
std::string ErrorOf(std::string_view data) {
  try {
    Decompress(data);
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(GzipTest, RoundTrip) {
  std::string data;
  // 251 is prime, so the values run through 0 to 250 before repeating, which covers zero bytes and
  // bytes above 127 (i = 1 gives 138).
  for (int i = 0; i < 100000; ++i) data += static_cast<char>(i * 7919 % 251);
  EXPECT_EQ(Decompress(Compress(data)), data);
  EXPECT_EQ(Decompress(Compress("")), "");
  // Concatenated members read as one stream.
  EXPECT_EQ(Decompress(Compress("abc") + Compress("def")), "abcdef");
}

TEST(GzipTest, LimitIsExactly32MiB) {
  std::string at_limit(kMaxDecompressedSize, 'a');
  EXPECT_EQ(Decompress(Compress(at_limit)).size(), size_t{33554432});
  std::string bomb = Compress(std::string(kMaxDecompressedSize + 1, 'a'));
  // Shows that a tiny input can ask for more than the limit, so the check has to count output
  // bytes, not input bytes.
  EXPECT_LT(bomb.size(), size_t{100000});
  EXPECT_EQ(ErrorOf(bomb), "decompressed size exceeds limit of 33554432 bytes");
  // Split over members, the total counts.
  EXPECT_EQ(ErrorOf(Compress(at_limit) + Compress("b")),
            "decompressed size exceeds limit of 33554432 bytes");
}

TEST(GzipTest, MalformedInput) {
  std::string good = Compress("some text that is long enough to matter");
  std::string bad_crc = good;
  bad_crc[bad_crc.size() - 6] ^= 0x55;  // inside the CRC-32 of the trailer
  std::string corrupt = good;
  // The fixed gzip header takes ten bytes, so offset 12 lies past it; the failure therefore comes
  // from reading, not from creating the reader.
  corrupt[12] = static_cast<char>(0xff);
  EXPECT_EQ(ErrorOf(""), "failed to create gzip reader: EOF");
  EXPECT_EQ(ErrorOf("\x1f\x8b"), "failed to create gzip reader: unexpected EOF");
  EXPECT_EQ(ErrorOf("definitely not gzip"), "failed to create gzip reader: gzip: invalid header");
  EXPECT_EQ(ErrorOf(good.substr(0, good.size() - 4)),
            "failed to read from gzip reader: unexpected EOF");
  EXPECT_EQ(ErrorOf(bad_crc), "failed to read from gzip reader: gzip: invalid checksum");
  EXPECT_THAT(ErrorOf(corrupt), HasSubstr("failed to read from gzip reader: "));
  // Bytes after a complete member must start another member, so junk there is reported as a bad
  // header, but under the read prefix.
  EXPECT_EQ(ErrorOf(good + "trailing junk"),
            "failed to read from gzip reader: gzip: invalid header");
}

}  // namespace
}  // namespace sentrel::images::imageset
