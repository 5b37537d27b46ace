// The generated configuration end to end: the collector scrapes a registry
// over HTTP, takes host points over OTLP and sends the result to a fake OTLP
// server over real gRPC.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "metrics/collector/otel_config.h"
#include "metrics/metrics_handler.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "platform/http/server.h"
#include "platform/prom/gauge.h"
#include "platform/prom/registry.h"
#include "testing/fake_otlp/fake_otlp.h"
#include "testing/free_port.h"
#include "testing/log_capture.h"

namespace sentrel::metrics::collector {
namespace {

namespace ms = ::opentelemetry::proto::collector::metrics::v1;
namespace prom = platform::prom;

// A repeated key keeps its last value, and a value that is not a string reads as "". The result is
// a fresh map, so a check can use [] on it, where a missing key reads as "" too.
std::map<std::string, std::string> Attrs(
    const google::protobuf::RepeatedPtrField<opentelemetry::proto::common::v1::KeyValue>& kvs) {
  std::map<std::string, std::string> out;
  for (const auto& kv : kvs) out[kv.key()] = kv.value().string_value();
  return out;
}

// Scraped metrics and points pushed over OTLP enter one collector by two ways, and the assertions
// tell them apart at the fake server. Both servers start first because their addresses go into the
// configuration.
TEST(PipelineTest, ScrapeFilterTransformAndExport) {
  testing::LogCapture logs;
  // The registry the collector scrapes back.
  prom::Registry registry;
  // Label values are given by position: {"0", "a"} sets forward_metric to 0 and db to a. Returning
  // the vector lets the caller set several series of one metric.
  auto gauge = [&](const std::string& name, std::vector<std::string> labels) {
    auto g = std::make_shared<prom::GaugeVec>(prom::Opts{.name = name, .help = name + " help."},
                                              std::move(labels));
    registry.Register(g);
    return g;
  };
  // These two are served so that their absence from the export shows filtering and not missing
  // input.
  gauge("scrape_samples_total_x", {})->WithLabelValues({})->Set(1);
  gauge("pgexporter_last_scrape_error", {})->WithLabelValues({})->Set(0);
  auto conns = gauge("pg_connections", {"forward_metric", "db"});
  conns->WithLabelValues({"0", "a"})->Set(3);
  conns->WithLabelValues({"1", "b"})->Set(4);
  gauge("pg_database_size_bytes", {"db"})->WithLabelValues({"a"})->Set(1024);
  platform::http::Server push;
  // The handler keeps a reference to the registry, which is therefore declared before the server
  // and destroyed after it.
  push.Handle("/metrics", metrics::MetricsHandler(registry));
  int push_port = push.Start("127.0.0.1", 0);

  testing::FakeOtlpServer fake;
  config::AgentConfiguration cfg;
  cfg.agent.access_key = "key-1";
  cfg.agent.project_id = "proj-1";
  cfg.provider.onprem.host.resource_id = "host-1";
  cfg.general.metrics.push.push_endpoint = fake.address();
  cfg.general.metrics.push.plaintext = true;
  int receiver_port = testing::FreePort();
  cfg.general.metrics.push.receiver.port = receiver_port;
  // The last option writes through processors.batch, so the batch processor must be set by the
  // time that option runs.
  auto collector = NewOTELCollector(
      {WithPrometheusSimpleReceiver({fmt::format("127.0.0.1:{}", push_port),
                                     "/metrics",
                                     std::chrono::hours(1),
                                     {true, false, ""}}),
       WithHostMetrics(true),
       // Short batches, so that the test need not wait the ten seconds.
       [](OTELConfig& c) { c.processors.batch->timeout = std::chrono::milliseconds(100); }},
      cfg);
  collector->DryRun();
  auto ctx = WithCancel(Context::Background());
  // Written by the collector's thread and read only after its join, so it needs no lock. An
  // exception that left the thread's function would end the process.
  std::exception_ptr error;
  std::jthread run([&] {
    try {
      collector->Run(ctx);
    } catch (...) {
      error = std::current_exception();
    }
  });
  // A failed assertion returns early: the collector must still stop.
  struct StopOnReturn {
    CancelableContext& ctx;
    // Declared after the thread, this object is destroyed before it: the context is cancelled,
    // then the jthread's destructor joins. In the other order the join would wait for a collector
    // that nothing has stopped, since the thread's function takes no stop token.
    ~StopOnReturn() { ctx.Cancel(); }
  } stop_on_return{ctx};

  // Host points from a local sender, in the host-metrics scope.
  auto stub = ms::MetricsService::NewStub(grpc::CreateChannel(
      fmt::format("127.0.0.1:{}", receiver_port), grpc::InsecureChannelCredentials()));
  ms::ExportMetricsServiceRequest req;
  auto* rm = req.add_resource_metrics();
  // Of these three, host.name is expected to reach the fake server and the other two to be removed
  // on the way.
  for (auto [k, v] : {std::pair{"host.name", "h1"}, {"junk.attr", "x"}, {"net.host.port", "1"}}) {
    auto* kv = rm->mutable_resource()->add_attributes();
    kv->set_key(k);
    kv->mutable_value()->set_string_value(v);
  }
  auto* sm = rm->add_scope_metrics();
  sm->mutable_scope()->set_name("otelcol/hostmetricsreceiver/cpu");
  auto* m = sm->add_metrics();
  m->set_name("system.cpu.utilization");
  m->mutable_gauge()->add_data_points()->set_as_double(0.5);
  auto* loop = sm->add_metrics();
  loop->set_name("system.disk.io");
  auto* lp = loop->mutable_sum()->add_data_points();
  lp->set_as_int(1);
  auto* dev = lp->add_attributes();
  dev->set_key("device");
  dev->mutable_value()->set_string_value("loop0");
  grpc::ClientContext call;
  // The collector starts on another thread and may not listen yet. Without this the call could
  // fail at once as unavailable; with it the call waits, until the 20-second deadline at most.
  call.set_wait_for_ready(true);
  call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  call.AddMetadata("x-auth-scope", "proj-1");
  ms::ExportMetricsServiceResponse resp;
  ASSERT_TRUE(stub->Export(&call, req, &resp).ok());

  auto names_of = [](const std::vector<testing::OtlpRequest>& reqs) {
    std::set<std::string> names;
    for (const auto& r : reqs) {
      for (const auto& rm : r.metrics.resource_metrics()) {
        for (const auto& sm : rm.scope_metrics()) {
          for (const auto& m : sm.metrics()) names.insert(m.name());
        }
      }
    }
    return names;
  };
  // One metric of each way in: the first name is scraped, the second pushed. They may arrive in
  // different requests, so the names are gathered over all requests so far.
  ASSERT_TRUE(fake.WaitFor(WithTimeout(Context::Background(), std::chrono::seconds(30)),
                           [&](const auto& reqs) {
                             auto n = names_of(reqs);
                             return n.count("pg_database_size_bytes") &&
                                    n.count("system.cpu.utilization");
                           }))
      << logs.Text();
  // A copy taken once, so that the checks below see the same requests while the collector may
  // still be exporting.
  auto reqs = fake.Requests();
  auto names = names_of(reqs);
  // The first three are series that a Prometheus scraper adds itself for each scrape; the last two
  // come from the registry above.
  for (const char* dropped : {"up", "scrape_duration_seconds", "scrape_samples_scraped",
                              "scrape_samples_total_x", "pgexporter_last_scrape_error"}) {
    EXPECT_FALSE(names.count(dropped)) << dropped;
  }
  // The host's own disks may be sampled; loop devices never pass.
  for (const auto& r : reqs) {
    for (const auto& rm : r.metrics.resource_metrics()) {
      for (const auto& sm : rm.scope_metrics()) {
        for (const auto& m : sm.metrics()) {
          if (m.name() != "system.disk.io") continue;
          for (const auto& dp : m.sum().data_points()) {
            EXPECT_FALSE(Attrs(dp.attributes())["device"].starts_with("loop"));
          }
        }
      }
    }
  }
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("x-access-key"), "key-1");
    EXPECT_EQ(r.Header("x-auth-scope"), "proj-1");
    for (const auto& rm : r.metrics.resource_metrics()) {
      auto res = Attrs(rm.resource().attributes());
      EXPECT_FALSE(res.count("junk.attr"));
      EXPECT_FALSE(res.count("net.host.port"));
      EXPECT_FALSE(res.count("http.scheme"));
      for (const auto& sm : rm.scope_metrics()) {
        bool host = sm.scope().name().find("hostmetricsreceiver") != std::string::npos;
        for (const auto& m : sm.metrics()) {
          if (m.name() == "pg_connections") {
            // Only the point with forward_metric=1 is left, without the label.
            ASSERT_EQ(m.gauge().data_points_size(), 1);
            auto a = Attrs(m.gauge().data_points(0).attributes());
            EXPECT_EQ(a["db"], "b");
            EXPECT_FALSE(a.count("forward_metric"));
          }
          if (m.name() == "system.cpu.utilization") {
            EXPECT_TRUE(host);
            EXPECT_EQ(Attrs(rm.resource().attributes())["host.name"], "h1");
            // The configured resource id is expected on the data point, while host.name belongs to
            // the resource. Scraped points, checked below, must not carry the id.
            EXPECT_EQ(Attrs(m.gauge().data_points(0).attributes())["sentrel_resource_id"],
                      "host-1");
          }
          if (m.name() == "pg_database_size_bytes") {
            EXPECT_FALSE(Attrs(m.gauge().data_points(0).attributes()).count("sentrel_resource_id"));
          }
        }
      }
    }
  }
  // The checks in the loop are skipped when the metric is missing, so its arrival needs a check of
  // its own.
  EXPECT_TRUE(names.count("pg_connections"));
  ctx.Cancel();
  run.join();
  EXPECT_FALSE(error);
  // One entry is expected although both DryRun and Run were called.
  EXPECT_EQ(logs.Count("OTLP receiver listens without TLS or authentication: it accepts data "
                       "from anyone who can reach the port"),
            1);
  EXPECT_THAT(logs.Text(), ::testing::Not(::testing::HasSubstr("key-1")));
  push.Shutdown();
}

TEST(PipelineTest, ReceiverWarningNamesTheIgnoredCaPath) {
  const std::string warning =
      "OTLP receiver listens without TLS or authentication: it accepts data from anyone who can "
      "reach the port";
  for (std::string ca : {"/etc/sentrel/receiver-ca.pem", ""}) {
    SCOPED_TRACE(ca);
    testing::LogCapture logs;
    testing::FakeOtlpServer fake;
    config::AgentConfiguration cfg;
    cfg.agent.access_key = "key-1";
    cfg.agent.project_id = "proj-1";
    cfg.general.metrics.push.push_endpoint = fake.address();
    cfg.general.metrics.push.plaintext = true;
    cfg.general.metrics.push.receiver.http_port = testing::FreePort();
    cfg.general.metrics.push.receiver.tls.root_ca_path = ca;
    auto collector = NewOTELCollector({}, cfg);
    auto ctx = WithCancel(Context::Background());
    // The callback cancels the context from inside Run, so Run returns by itself and can be called
    // on the test's own thread.
    collector->Run(ctx, [&] { ctx.Cancel(); });
    ASSERT_EQ(logs.Count(warning), 1);
    for (const auto& e : logs.Entries()) {
      if (e.value("msg", "") != warning) continue;
      if (ca.empty()) {
        EXPECT_FALSE(e.contains("ignored_settings")) << e.dump();
      } else {
        // The null default makes an entry without the field fail the comparison and print itself
        // instead of throwing. For an empty path the field must be absent, not an empty list.
        EXPECT_EQ(e.value("ignored_settings", nlohmann::json()),
                  nlohmann::json::array({"general.metrics.push.receiver.tls.root_ca_path"}))
            << e.dump();
      }
    }
  }
}

}  // namespace
}  // namespace sentrel::metrics::collector
