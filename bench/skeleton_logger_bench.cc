// The redacting logger against writing the same message's compact text form
// to the same sink:
//   - an info entry whose operand is a 20-field message with one secret
//     (copy, scrub, format, write) against ShortDebugString + write;
//   - a debug entry below the logger's level (nothing copied or formatted)
//     against the same ShortDebugString + write.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "carried/skeleton/logger.h"
#include "log/log.h"
#include "sentrel/testing/redaction.pb.h"

namespace {

using sentrel::skeleton::RequestContext;
using sentrel::skeleton::log::Format;
using sentrel::skeleton::log::Level;
using sentrel::skeleton::log::Logger;

// Counts bytes, keeps nothing.
class NullSink : public sentrel::log::Sink {
 public:
  void Write(std::string_view line) override { bytes_ += line.size(); }
  size_t bytes_ = 0;
};

sentrel::testing::Wide WideMessage() {
  sentrel::testing::Wide w;
  w.set_f1("region-eu-west-1");
  w.set_f2("data-plane-7f3a");
  w.set_f3(123456789);
  w.set_f4(-42);
  w.set_f5(true);
  w.set_f6("tenant-0042");
  w.set_f7("project-00a1");
  w.set_f8(3.25);
  w.set_f9("gcp");
  w.set_f10("europe-west1");
  w.set_f11(7);
  w.set_f12("standard");
  w.set_f13("v1.29.3");
  w.set_f14(987654321);
  w.set_f15("ready");
  w.set_f16("2026-12-19T20:00:00Z");
  w.set_f17("owner@example.com");
  w.set_f18(1700000000);
  w.set_f19("network-a");
  w.set_secret("s3cr3t-value-never-logged");
  return w;
}

void BM_InfoScrubbedMessage(benchmark::State& state) {
  auto sink = std::make_shared<NullSink>();
  Logger logger(Level::kInfo, sink, Format::kJson);
  auto w = WideMessage();
  RequestContext rc;
  for (auto _ : state) logger.Info(rc, w);
}
BENCHMARK(BM_InfoScrubbedMessage);

void BM_DebugFilteredOut(benchmark::State& state) {
  auto sink = std::make_shared<NullSink>();
  Logger logger(Level::kInfo, sink, Format::kJson);
  auto w = WideMessage();
  RequestContext rc;
  for (auto _ : state) logger.Debug(rc, w);
}
BENCHMARK(BM_DebugFilteredOut);

void BM_ShortDebugStringToSink(benchmark::State& state) {
  NullSink sink;
  auto w = WideMessage();
  for (auto _ : state) sink.Write(w.ShortDebugString() + "\n");
  benchmark::DoNotOptimize(sink.bytes_);
}
BENCHMARK(BM_ShortDebugStringToSink);

}  // namespace

BENCHMARK_MAIN();
