/*
 * Turns a text into prefixed base64 of its Brotli stream and back. Both directions first run
 * CheckInput, which throws before any coding work, then drive the streaming API in a loop that
 * moves output through a 16 KiB stack buffer into a growing string. The library state is created
 * for each call and owned by a unique_ptr, so it is freed on a throw as well. Failures leave as
 * Error.
 */
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <fmt/format.h>

#include <memory>
#include <string>

#include "base/codec/string_codec.h"
#include "base/error.h"
#include "base/text.h"

namespace sentrel::codec {

namespace {

constexpr std::string_view kPrefix = "C:";

class BrotliCodec final : public StringCodec {
 public:
  explicit BrotliCodec(size_t limit) : limit_(limit) {}

  std::string Encode(std::string_view text) const override {
    CheckInput(text);
    std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> enc(
        BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), &BrotliEncoderDestroyInstance);
    if (!enc) throw Error("brotli write error: cannot create the encoder");
    BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_QUALITY, 11);
    // This parameter is 32 bits wide, so a longer text is clamped instead of wrapping to a
    // misleadingly small hint.
    BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_SIZE_HINT,
                              static_cast<uint32_t>(std::min<size_t>(text.size(), UINT32_MAX)));
    std::string out;
    size_t avail_in = text.size();
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(text.data());
    uint8_t buf[16384];
    for (;;) {
      size_t avail_out = sizeof(buf);
      uint8_t* next_out = buf;
      // The whole input is at hand, so the first call already asks to finish. One call fills at
      // most 16384 bytes; a 40000-byte result therefore takes at least three rounds.
      if (!BrotliEncoderCompressStream(enc.get(), BROTLI_OPERATION_FINISH, &avail_in, &next_in,
                                       &avail_out, &next_out, nullptr)) {
        throw Error("brotli close error: the encoder failed");
      }
      out.append(reinterpret_cast<const char*>(buf), sizeof(buf) - avail_out);
      if (BrotliEncoderIsFinished(enc.get())) break;
    }
    // The limit bounds the input only: 10 compressed bytes become 16 base64 characters plus the
    // prefix, 18 in all.
    return std::string(kPrefix) + EncodeBase64(out);
  }

  std::string Decode(std::string_view text) const override {
    CheckInput(text);
    // The prefix is optional here; text without it is taken as bare base64.
    if (text.size() > 1 && text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
    std::optional<std::string> raw = DecodeBase64(text);
    if (!raw) throw Error("base64 decode error: illegal base64 data");
    if (raw->size() > limit_) {
      throw Error(fmt::format(
          "base64 decode output string exceeds the maximum limit of {} characters", limit_));
    }
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> dec(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!dec) throw Error("brotli read error: cannot create the decoder");
    std::string out;
    size_t avail_in = raw->size();
    const uint8_t* next_in = reinterpret_cast<const uint8_t*>(raw->data());
    uint8_t buf[16384];
    for (;;) {
      size_t avail_out = sizeof(buf);
      uint8_t* next_out = buf;
      BrotliDecoderResult r = BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in,
                                                            &avail_out, &next_out, nullptr);
      size_t got = sizeof(buf) - avail_out;
      // Cannot wrap below zero, because the loop returns as soon as `out` reaches the limit. With
      // a limit of 100 and 10000 bytes in the buffer, 100 are appended.
      size_t room = limit_ - out.size();
      out.append(reinterpret_cast<const char*>(buf), std::min(got, room));
      if (out.size() >= limit_) return out;  // the rest is cut off
      if (r == BROTLI_DECODER_RESULT_SUCCESS) return out;
      if (r == BROTLI_DECODER_RESULT_ERROR) {
        throw Error(fmt::format("brotli read error: {}",
                                BrotliDecoderErrorString(BrotliDecoderGetErrorCode(dec.get()))));
      }
      // All input was handed over at the start, so a request for more means the stream is cut
      // short. The one remaining result, a full output buffer, goes round again.
      if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
        throw Error("brotli read error: unexpected EOF");
      }
    }
  }

  bool IsEncoded(std::string_view text) const override {
    return text.size() > 1 && text.starts_with(kPrefix);
  }

 private:
  void CheckInput(std::string_view text) const {
    if (text.empty()) throw Error("input string is empty");
    if (text.size() > limit_) {
      throw Error(fmt::format("input string exceeds the maximum limit of {} characters", limit_));
    }
  }

  const size_t limit_;
};

}  // namespace

std::unique_ptr<StringCodec> NewBrotliBase64Codec(size_t limit) {
  return std::make_unique<BrotliCodec>(limit);
}

}  // namespace sentrel::codec
