// One query-text row through EncodeQueryText (read with numbers kept,
// Brotli at quality 11, base64, written again) against the baseline of
// parsing and writing the same row with nlohmann::json; rows of a short and
// of a 2 KiB text. The counter `ratio` is encoded bytes over plain bytes.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/codec/string_codec.h"
#include "log/log.h"
#include "stats/query_texts.h"

namespace {

std::string Row(size_t text_bytes) {
  std::string text;
  for (int i = 0; text.size() < text_bytes; ++i) {
    text +=
        "SELECT o.id, o.total, c.name FROM orders o JOIN customers c ON c.id = o.customer_id "
        "WHERE o.created_at > $" +
        std::to_string(i % 7 + 1) + " ORDER BY o.total DESC LIMIT 50; ";
  }
  text.resize(text_bytes);
  return nlohmann::json{{"query_id", 9223372036854775807LL},
                        {"query_text", text},
                        {"username", "app"},
                        {"dbname", "shop"},
                        {"relations", {"public.orders", "public.customers"}}}
      .dump();
}

void BM_EncodeQueryText(benchmark::State& state) {
  auto codec = sentrel::codec::NewBrotliBase64Codec(1'000'000'000);
  std::string row = Row(static_cast<size_t>(state.range(0)));
  sentrel::log::Logger quiet;
  std::string out;
  for (auto _ : state) {
    out = sentrel::stats::EncodeQueryText(quiet, *codec, row);
    benchmark::DoNotOptimize(out);
  }
  state.counters["ratio"] = static_cast<double>(out.size()) / static_cast<double>(row.size());
}
BENCHMARK(BM_EncodeQueryText)->Arg(40)->Arg(2048);

void BM_BaselineJsonRoundTrip(benchmark::State& state) {
  std::string row = Row(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::string out = nlohmann::json::parse(row).dump();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BaselineJsonRoundTrip)->Arg(40)->Arg(2048);

}  // namespace

BENCHMARK_MAIN();
