// Text codecs for payloads that travel inside JSON samples.
//
// `NewBrotliBase64Codec` gives the one codec: a text's encoded form is "C:"
// followed by the standard padded base64 of its Brotli compression (quality
// 11, default window). Both directions refuse an empty input and an input
// longer than the codec's byte limit; decoding also stops the decompressed
// output at the limit, so a small hostile input cannot expand without bound.
//
// Thread-safety: a codec holds no state beyond its limit; every operation may
// be called from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace sentrel::codec {

class StringCodec {
 public:
  virtual ~StringCodec() = default;
  // The text that `Encode` turned into `text`; throws sentrel::Error.
  virtual std::string Decode(std::string_view text) const = 0;
  // The encoded form of `text`; throws sentrel::Error.
  virtual std::string Encode(std::string_view text) const = 0;
  // True when `text` is longer than one byte and begins with "C:".
  virtual bool IsEncoded(std::string_view text) const = 0;
};

// `limit` is a byte count for inputs, decoded bytes and decompressed output.
std::unique_ptr<StringCodec> NewBrotliBase64Codec(size_t limit);

}  // namespace sentrel::codec
