// Fuzz target of the statistics collector's query-text JSON (rows of the
// monitored database): parsing with numbers kept, writing, and the encoding
// of `query_text`.
#include <nlohmann/json.hpp>
#include <string>

#include "base/codec/string_codec.h"
#include "base/error.h"
#include "fuzz/check.h"
#include "fuzz/targets.h"
#include "log/log.h"
#include "stats/query_text_json.h"
#include "stats/query_texts.h"

namespace sentrel::fuzz {

// The text goes two ways: through the JSON reader and writer, then through the query-text encoder.
int FuzzQueryTextJson(const uint8_t* data, size_t size) {
  std::string text(AsText(data, size));
  stats::JsonValue v;
  try {
    v = stats::ParseJsonKeepingNumbers(text);
  } catch (const Error&) {
    return 0;
  }
  std::string written = stats::WriteJson(v);
  // A second JSON library judges the output, so an error shared by the project's own reader and
  // writer still shows.
  SENTREL_FUZZ_CHECK(nlohmann::json::accept(written), "written JSON is JSON");
  // Reading the written text back is not guarded: an Error here escapes as a finding.
  SENTREL_FUZZ_CHECK(stats::WriteJson(stats::ParseJsonKeepingNumbers(written)) == written,
                     "written JSON is a fixed point");
  // Built on the first input that gets this far and shared by later ones.
  static const auto codec = codec::NewBrotliBase64Codec(4096);
  std::string encoded;
  try {
    encoded = stats::EncodeQueryText(log::Logger(), *codec, text);
  } catch (const Error&) {
    return 0;
  }
  // Text returned unchanged holds nothing encoded to undo.
  if (encoded != text) {
    auto out = stats::ParseJsonKeepingNumbers(encoded);
    auto in = stats::ParseJsonKeepingNumbers(text);
    SENTREL_FUZZ_CHECK(
        codec->Decode(out.members["query_text"].text) == in.members["query_text"].text,
        "an encoded query text decodes to itself");
  }
  return 0;
}

}  // namespace sentrel::fuzz
