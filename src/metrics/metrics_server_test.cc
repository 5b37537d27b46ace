/*
 * Runs the metrics servers on free local ports and reads them back with a real HTTP client, and
 * checks the default registry and the swappable handler behind the push server. Each server is
 * built on port 0, so its real port is read only after Start. Changes to readiness or to the
 * handler are made while the server runs, to show that the next request sees them.
 */
#include "metrics/metrics_server.h"

#include <gtest/gtest.h>

#include "log/log.h"
#include "metrics/default_registry.h"
#include "platform/http/client.h"
#include "platform/prom/counter.h"
#include "platform/prom/gauge.h"

namespace sentrel::metrics {
namespace {

namespace http = platform::http;
namespace prom = platform::prom;

http::ClientResponse Get(int port, const std::string& path) {
  return http::Client().Do(Context(), {.url = "http://127.0.0.1:" + std::to_string(port) + path});
}

std::shared_ptr<prom::Registry> RegistryWithGauge(const std::string& name, double v) {
  auto reg = std::make_shared<prom::Registry>();
  auto g = std::make_shared<prom::Gauge>(prom::Opts{.name = name, .help = "G."});
  g->Set(v);
  reg->Register(g);
  return reg;
}

TEST(MetricsServerTest, ServesTheRegistryAndTheProbePaths) {
  prom::Registry reg;
  // The exposed name joins namespace, subsystem and name with underscores, giving
  // kvo_sentrel_stream_sent_total, and one Inc makes its value 1.
  auto c = std::make_shared<prom::Counter>(
      prom::Opts{.ns = kNamespace, .subsystem = "stream", .name = "sent_total", .help = "Sent."});
  reg.Register(c);
  c->Inc();
  platform::probes::Readiness ready;
  MetricsServer server({.port = 0, .path = "/metrics"}, reg, ready);
  server.Start();

  http::ClientResponse r = Get(server.port(), "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(r.body.find("kvo_sentrel_stream_sent_total 1\n"), std::string::npos) << r.body;
  EXPECT_EQ(Get(server.port(), "/healthz").status, 200);
  // Not ready is 503 until SetReady; the server refers to this same object, so no restart is
  // needed.
  EXPECT_EQ(Get(server.port(), "/readyz").status, 503);
  ready.SetReady();
  EXPECT_EQ(Get(server.port(), "/readyz").status, 200);
}

TEST(MetricsServerTest, DefaultRegistryHoldsTheProcessMetrics) {
  auto families = DefaultRegistry().Gather().families;
  std::set<std::string> names;
  for (const auto& f : families) names.insert(f.name);
  EXPECT_TRUE(names.contains("process_resident_memory_bytes"));
  EXPECT_TRUE(names.contains("process_cpu_seconds_total"));
  EXPECT_TRUE(names.contains("process_start_time_seconds"));
}

TEST(SwappableHandlerTest, RefreshSwapsAndRegisterHandlerAddsNewPathsOnly) {
  auto sink = std::make_shared<log::MemorySink>();
  // Replaces the process-wide logger so that the entries can be counted; the last line of the test
  // puts a logger to standard error back for the tests that follow.
  log::SetDefault(log::Logger(sink, log::Format::kJson, log::Level::kInfo));

  SwappableHandler handler("/push");
  auto original = handler.InternalRegistry();
  original->Register(std::make_shared<prom::Gauge>(prom::Opts{.name = "first", .help = "F."}));
  PushServer server(0, handler);
  server.Start();
  int port = server.port();
  // The gauge was never set, so it is served as 0.
  EXPECT_NE(Get(port, "/push").body.find("first 0"), std::string::npos);

  auto replacement = RegistryWithGauge("second", 2);
  handler.Refresh(replacement);
  EXPECT_EQ(handler.InternalRegistry(), replacement);
  std::string body = Get(port, "/push").body;
  EXPECT_NE(body.find("second 2"), std::string::npos) << body;
  EXPECT_EQ(body.find("first"), std::string::npos) << body;

  handler.RegisterHandler("/1a2b", RegistryWithGauge("exporter_up", 1));
  EXPECT_NE(Get(port, "/1a2b").body.find("exporter_up 1"), std::string::npos);
  // Both the path just added and the handler's own push path count as taken. A refused
  // registration leaves the earlier registry in place, as the check for "x 1" shows.
  EXPECT_THROW(handler.RegisterHandler("/1a2b", RegistryWithGauge("x", 1)), DuplicateHandlerError);
  EXPECT_THROW(handler.RegisterHandler("/push", RegistryWithGauge("x", 1)), DuplicateHandlerError);
  EXPECT_EQ(Get(port, "/1a2b").body.find("x 1"), std::string::npos);
  EXPECT_EQ(Get(port, "/nothing").status, 404);

  int registering = 0;
  for (const auto& e : sink->Entries()) {
    if (e["msg"] == "registering additional metrics handler") {
      ++registering;
      EXPECT_TRUE(e["path"].is_string());
    }
  }
  // One registration succeeded and two threw, yet three entries are expected: the attempt is
  // logged even when it is refused.
  EXPECT_EQ(registering, 3);
  log::SetDefault(log::Logger(log::FdSink(2), log::Format::kJson, log::Level::kInfo));
}

TEST(SwappableHandlerTest, GatherErrorsAnswer500) {
  auto reg = std::make_shared<prom::Registry>();
  class Broken : public prom::Collector {
   public:
    void Describe(const prom::DescSink&) override {}
    void Collect(const prom::MetricSink& out) override {
      // Two metrics with one descriptor and no labels are the same series, which the gather
      // reports as an error. Describe sends nothing, so the clash appears only on collection.
      auto d = prom::NewDesc("dup", "D.", {});
      out(prom::NewConstMetric(d, prom::MetricType::kGauge, 1));
      out(prom::NewConstMetric(d, prom::MetricType::kGauge, 2));
    }
  };
  reg->Register(std::make_shared<Broken>());
  SwappableHandler handler("/metrics", reg);
  // Serve is called directly, without a server; its result is empty for an unknown path, hence the
  // check before it is dereferenced.
  auto r = handler.Serve("/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_NE(r->body.find("collected before"), std::string::npos) << r->body;
}

}  // namespace
}  // namespace sentrel::metrics
