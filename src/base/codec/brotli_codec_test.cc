/*
 * Exercises the codec through its factory: round trip, input limits, cut output, error texts and
 * prefix detection. Failing calls run inside ErrorOf, which turns the thrown Error into a string
 * to compare.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/codec/string_codec.h"
#include "base/error.h"
#include "base/text.h"

namespace sentrel::codec {
namespace {

// An empty result means nothing was thrown; an exception of another type passes through and fails
// the test.
std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(BrotliCodec, RoundTripOfALongTextIsShorterAndPrefixed) {
  auto codec = NewBrotliBase64Codec(1'000'000);
  std::string text;
  // Repetition lets the compression outweigh the growth that base64 adds.
  for (int i = 0; i < 200; ++i) text += "SELECT a, b, c FROM t WHERE id = $1 AND x = 'é';\n";
  std::string enc = codec->Encode(text);
  EXPECT_TRUE(enc.starts_with("C:"));
  EXPECT_LT(enc.size(), text.size());
  EXPECT_TRUE(DecodeBase64(enc.substr(2)).has_value());
  EXPECT_EQ(codec->Decode(enc), text);
  EXPECT_TRUE(codec->IsEncoded(enc));
}

TEST(BrotliCodec, RefusesEmptyAndOversizedInputs) {
  auto codec = NewBrotliBase64Codec(8);
  struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {"", "input string is empty"},
      {"123456789", "input string exceeds the maximum limit of 8 characters"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf([&] { codec->Encode(c.input); }), c.error) << c.input;
    EXPECT_EQ(ErrorOf([&] { codec->Decode(c.input); }), c.error) << c.input;
  }
  // Exactly eight bytes pass, so the limit is inclusive.
  EXPECT_EQ(ErrorOf([&] { codec->Encode("12345678"); }), "");
}

TEST(BrotliCodec, DecodeCutsTheOutputAtTheLimit) {
  std::string text(10'000, 'x');
  std::string enc = NewBrotliBase64Codec(1'000'000)->Encode(text);
  // The encoded text must fit the second codec's limit of 100, or Decode would refuse it as input
  // before cutting any output.
  ASSERT_LT(enc.size(), 100u);
  EXPECT_EQ(NewBrotliBase64Codec(100)->Decode(enc), std::string(100, 'x'));
}

TEST(BrotliCodec, DecodeFailsOnBadInput) {
  auto codec = NewBrotliBase64Codec(1000);
  EXPECT_TRUE(ErrorOf([&] { codec->Decode("C:!!!"); }).starts_with("base64 decode error: "));
  // Valid base64 around bytes that are not Brotli, so the error comes from the decompressor and
  // not from the step before it.
  EXPECT_TRUE(ErrorOf([&] {
                codec->Decode("C:" + EncodeBase64("not brotli at all"));
              }).starts_with("brotli read error: "));
}

TEST(BrotliCodec, IsEncoded) {
  auto codec = NewBrotliBase64Codec(10);
  EXPECT_TRUE(codec->IsEncoded("C:"));
  EXPECT_FALSE(codec->IsEncoded("C"));
  EXPECT_FALSE(codec->IsEncoded(""));
  EXPECT_FALSE(codec->IsEncoded("SELECT 1"));
}

}  // namespace
}  // namespace sentrel::codec
