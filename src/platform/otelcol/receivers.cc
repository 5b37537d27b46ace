// The receivers: otlp, prometheus_simple, hostmetrics, filelog and nop.
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <thread>

#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/otelcol/component.h"
#include "platform/otelcol/prom_text.h"
#include "platform/otelcol/prometheus_names.h"

namespace sentrel::platform::otelcol {
namespace {

namespace metrics_service = ::opentelemetry::proto::collector::metrics::v1;
namespace logs_service = ::opentelemetry::proto::collector::logs::v1;

template <typename Settings, typename Make>
class ReceiverFactory : public Factory {
 public:
  ReceiverFactory(std::string type, bool metrics, bool logs, Make make)
      : type_(std::move(type)), metrics_(metrics), logs_(logs), make_(std::move(make)) {}
  Kind kind() const override { return Kind::kReceiver; }
  std::string type() const override { return type_; }
  bool Supports(Signal s) const override { return s == Signal::kMetrics ? metrics_ : logs_; }
  void Validate(const json::Json& config) const override {
    DecodeSettings<Settings>(config).Check();
  }
  std::unique_ptr<Receiver> CreateReceiver(const ComponentEnv& env, const json::Json& config,
                                           ReceiverConsumers next) const override {
    Settings s = DecodeSettings<Settings>(config);
    s.Check();
    return make_(env, std::move(s), next);
  }

 private:
  std::string type_;
  bool metrics_, logs_;
  Make make_;
};

template <typename Settings, typename Make>
FactoryPtr MakeReceiverFactory(std::string type, bool metrics, bool logs, Make make) {
  return std::make_shared<ReceiverFactory<Settings, Make>>(std::move(type), metrics, logs,
                                                           std::move(make));
}

uint64_t NowUnixNano() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// ---- otlp ----

struct ProtocolSettings {
  std::string endpoint;
  bool include_metadata = false;
  int64_t max_recv_msg_size_mib = 4;
  static constexpr auto kFields = json::Fields{
      json::Field{"endpoint", &ProtocolSettings::endpoint},
      json::Field{"include_metadata", &ProtocolSettings::include_metadata},
      json::Field{"max_recv_msg_size_mib", &ProtocolSettings::max_recv_msg_size_mib},
  };
};

struct OtlpProtocols {
  std::optional<ProtocolSettings> grpc;
  std::optional<ProtocolSettings> http;
  static constexpr auto kFields = json::Fields{
      json::Field{"grpc", &OtlpProtocols::grpc},
      json::Field{"http", &OtlpProtocols::http},
  };
};

struct OtlpReceiverSettings {
  OtlpProtocols protocols;
  static constexpr auto kFields = json::Fields{
      json::Field{"protocols", &OtlpReceiverSettings::protocols},
  };
  void Check() const {
    if (!protocols.grpc && !protocols.http) {
      throw Error("must specify at least one protocol when using the OTLP receiver");
    }
    for (const auto* p : {&protocols.grpc, &protocols.http}) {
      if (*p) {
        if ((*p)->endpoint.empty()) throw Error("a protocol needs an endpoint");
        SplitHostPort((*p)->endpoint);
        if ((*p)->max_recv_msg_size_mib <= 0 || (*p)->max_recv_msg_size_mib > 256) {
          throw Error("max_recv_msg_size_mib must be between 1 and 256");
        }
      }
    }
  }
};

// Hands a request's data to the pipeline; a refusal becomes the status the
// sender sees.
grpc::Status Deliver(Consumer* next, Telemetry t) {
  if (!next) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "signal not accepted here");
  try {
    next->Consume(Context::Background(), std::move(t));
    return grpc::Status::OK;
  } catch (const RefusedError& e) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, e.what());
  } catch (const std::exception& e) {
    return grpc::Status(grpc::StatusCode::INTERNAL, e.what());
  }
}

Metadata ClientMetadata(const grpc::ServerContext* ctx) {
  Metadata md;
  for (const auto& [k, v] : ctx->client_metadata()) {
    std::string key(k.data(), k.size());
    if (key.ends_with("-bin")) continue;
    md[key].emplace_back(v.data(), v.size());
  }
  return md;
}

class OtlpReceiver : public Receiver,
                     public metrics_service::MetricsService::Service,
                     public logs_service::LogsService::Service {
 public:
  OtlpReceiver(const ComponentEnv& env, OtlpReceiverSettings s, ReceiverConsumers next)
      : env_(env), s_(std::move(s)), next_(next) {}
  ~OtlpReceiver() override { Shutdown(); }

  void Start(const Context&) override {
    if (s_.protocols.grpc) {
      const auto& g = *s_.protocols.grpc;
      Warn(g.endpoint);
      grpc::ServerBuilder b;
      b.AddListeningPort(g.endpoint, grpc::InsecureServerCredentials(), &grpc_port_);
      b.SetMaxReceiveMessageSize(static_cast<int>(g.max_recv_msg_size_mib << 20));
      // A bounded set of handler threads.
      grpc::ResourceQuota quota("otlp-receiver");
      quota.SetMaxThreads(8);
      b.SetResourceQuota(quota);
      b.RegisterService(static_cast<metrics_service::MetricsService::Service*>(this));
      b.RegisterService(static_cast<logs_service::LogsService::Service*>(this));
      grpc_ = b.BuildAndStart();
      if (!grpc_ || grpc_port_ == 0) {
        grpc_.reset();
        throw Error(fmt::format("cannot listen on {}", g.endpoint));
      }
    }
    if (s_.protocols.http) {
      const auto& h = *s_.protocols.http;
      Warn(h.endpoint);
      http::Server::Options opts;
      opts.max_body_bytes = static_cast<size_t>(h.max_recv_msg_size_mib) << 20;
      http_ = std::make_unique<http::Server>(opts);
      http_->Handle("/v1/metrics",
                    [this](const http::Request& r) { return HandleHttp(r, Signal::kMetrics); });
      http_->Handle("/v1/logs",
                    [this](const http::Request& r) { return HandleHttp(r, Signal::kLogs); });
      auto [host, port] = SplitHostPort(h.endpoint);
      http_->Start(host, port);
    }
  }

  void Shutdown() override {
    if (grpc_) {
      grpc_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
      grpc_->Wait();
      grpc_.reset();
    }
    if (http_) {
      http_->Shutdown();
      http_.reset();
    }
  }

  grpc::Status Export(grpc::ServerContext* ctx,
                      const metrics_service::ExportMetricsServiceRequest* req,
                      metrics_service::ExportMetricsServiceResponse*) override {
    Telemetry t;
    t.signal = Signal::kMetrics;
    *t.metrics.mutable_resource_metrics() = req->resource_metrics();
    if (s_.protocols.grpc->include_metadata) t.metadata = ClientMetadata(ctx);
    return Deliver(next_.metrics, std::move(t));
  }

  grpc::Status Export(grpc::ServerContext* ctx, const logs_service::ExportLogsServiceRequest* req,
                      logs_service::ExportLogsServiceResponse*) override {
    Telemetry t;
    t.signal = Signal::kLogs;
    *t.logs.mutable_resource_logs() = req->resource_logs();
    if (s_.protocols.grpc->include_metadata) t.metadata = ClientMetadata(ctx);
    return Deliver(next_.logs, std::move(t));
  }

 private:
  void Warn(const std::string& endpoint) {
    env_.log.Warn()
        .Str("receiver", env_.id.String())
        .Str("endpoint", endpoint)
        .Msg(
            "OTLP receiver listens without TLS or authentication: it accepts data from anyone "
            "who can reach the port");
  }

  http::Response HandleHttp(const http::Request& r, Signal signal) {
    http::Response resp;
    resp.content_type = "application/x-protobuf";
    if (r.method != "POST") return {405, "text/plain", "only POST is allowed", {}};
    if (r.Header("content-type") != "application/x-protobuf") {
      return {415, "text/plain", "only application/x-protobuf is accepted", {}};
    }
    Telemetry t;
    t.signal = signal;
    bool ok = signal == Signal::kMetrics ? t.metrics.ParseFromString(r.body)
                                         : t.logs.ParseFromString(r.body);
    if (!ok) return {400, "text/plain", "malformed OTLP request", {}};
    if (s_.protocols.http->include_metadata) {
      for (const auto& [k, v] : r.headers) t.metadata[k].push_back(v);
    }
    auto st = Deliver(signal == Signal::kMetrics ? next_.metrics : next_.logs, std::move(t));
    if (st.ok()) {
      resp.body = signal == Signal::kMetrics
                      ? metrics_service::ExportMetricsServiceResponse().SerializeAsString()
                      : logs_service::ExportLogsServiceResponse().SerializeAsString();
      return resp;
    }
    return {st.error_code() == grpc::StatusCode::UNAVAILABLE ? 503 : 500,
            "text/plain",
            st.error_message(),
            {}};
  }

  ComponentEnv env_;
  OtlpReceiverSettings s_;
  ReceiverConsumers next_;
  int grpc_port_ = 0;
  std::unique_ptr<grpc::Server> grpc_;
  std::unique_ptr<http::Server> http_;
};

// ---- prometheus_simple ----

struct ScrapeTLSSettings {
  bool insecure = false;
  bool insecure_skip_verify = false;
  std::string ca_file;
  static constexpr auto kFields = json::Fields{
      json::Field{"insecure", &ScrapeTLSSettings::insecure},
      json::Field{"insecure_skip_verify", &ScrapeTLSSettings::insecure_skip_verify},
      json::Field{"ca_file", &ScrapeTLSSettings::ca_file},
  };
};

struct PrometheusSimpleSettings {
  std::string endpoint;
  std::string metrics_path = "/metrics";
  Duration collection_interval = std::chrono::seconds(10);
  std::optional<ScrapeTLSSettings> tls;
  static constexpr auto kFields = json::Fields{
      json::Field{"endpoint", &PrometheusSimpleSettings::endpoint},
      json::Field{"metrics_path", &PrometheusSimpleSettings::metrics_path},
      json::Field{"collection_interval", &PrometheusSimpleSettings::collection_interval},
      json::Field{"tls", &PrometheusSimpleSettings::tls},
  };
  void Check() const {
    if (endpoint.empty()) throw Error("endpoint must be specified");
    SplitHostPort(endpoint);
    if (metrics_path.empty() || metrics_path[0] != '/') {
      throw Error("metrics_path must start with \"/\"");
    }
    if (collection_interval <= Duration::zero()) {
      throw Error("collection_interval must be positive");
    }
    if (tls && !tls->insecure && (tls->insecure_skip_verify || !tls->ca_file.empty())) {
      throw Error("tls: only insecure or the system's trusted authorities are supported");
    }
  }
  bool Https() const { return tls && !tls->insecure; }
};

// Scrapes one target right after start and then every collection interval,
// on its own thread. Besides the target's samples each scrape yields "up"
// (1 or 0), "scrape_duration_seconds" and "scrape_samples_scraped".
class PrometheusSimpleReceiver : public Receiver {
 public:
  PrometheusSimpleReceiver(const ComponentEnv& env, PrometheusSimpleSettings s,
                           ReceiverConsumers next)
      : env_(env), s_(std::move(s)), next_(next.metrics) {}
  ~PrometheusSimpleReceiver() override { Shutdown(); }

  void Start(const Context& ctx) override {
    ctx_ = WithCancel(ctx);
    thread_ = std::jthread([this] { Loop(); });
  }
  void Shutdown() override {
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    http::Client::Options opts;
    // As long as the interval, within 1 to 10 seconds; scrapes never overlap,
    // so a slow scrape only delays the next one.
    opts.timeout = std::clamp<Duration>(s_.collection_interval, std::chrono::seconds(1),
                                        std::chrono::seconds(10));
    opts.proxy_from_environment = false;
    opts.max_body_bytes = PromTextLimits{}.max_bytes;
    http::Client client(opts);
    std::string url =
        fmt::format("{}://{}{}", s_.Https() ? "https" : "http", s_.endpoint, s_.metrics_path);
    for (;;) {
      TimePoint started = SteadyClock::now();
      ScrapeOnce(client, url);
      if (!ctx_.SleepUntil(started + s_.collection_interval)) return;
    }
  }

  void ScrapeOnce(const http::Client& client, const std::string& url) {
    TimePoint t0 = SteadyClock::now();
    uint64_t now = NowUnixNano();
    Telemetry t;
    t.signal = Signal::kMetrics;
    auto* rm = t.metrics.add_resource_metrics();
    auto attr = [&](const std::string& k, const std::string& v) {
      auto* kv = rm->mutable_resource()->add_attributes();
      kv->set_key(k);
      kv->mutable_value()->set_string_value(v);
    };
    auto [host, port] = SplitHostPort(s_.endpoint);
    attr("service.name", env_.id.String());
    attr("service.instance.id", s_.endpoint);
    attr("net.host.name", host);
    attr("net.host.port", std::to_string(port));
    attr("http.scheme", s_.Https() ? "https" : "http");
    auto* sm = rm->add_scope_metrics();
    sm->mutable_scope()->set_name("otelcol/prometheusreceiver");
    bool up = false;
    size_t samples = 0;
    try {
      auto resp = client.Do(ctx_, http::ClientRequest{"GET", url, {}, {}});
      if (resp.status != 200)
        throw Error(fmt::format("server returned HTTP status {}", resp.status));
      auto metrics = ParsePromText(resp.body, now);
      for (auto& m : metrics) {
        samples += DataPoints(m);
        sm->add_metrics()->Swap(&m);
      }
      up = true;
    } catch (const std::exception& e) {
      if (ctx_.Done()) return;
      env_.log.Warn()
          .Str("receiver", env_.id.String())
          .Str("target", http::RedactURL(url))
          .Err(e)
          .Msg("Failed to scrape Prometheus endpoint");
    }
    double took = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    auto gauge = [&](const char* name, double v) {
      auto* m = sm->add_metrics();
      m->set_name(name);
      auto* dp = m->mutable_gauge()->add_data_points();
      dp->set_time_unix_nano(now);
      dp->set_as_double(v);
    };
    gauge("up", up ? 1 : 0);
    gauge("scrape_duration_seconds", took);
    gauge("scrape_samples_scraped", static_cast<double>(samples));
    try {
      next_->Consume(ctx_, std::move(t));
    } catch (const std::exception& e) {
      env_.log.Warn()
          .Str("receiver", env_.id.String())
          .Err(e)
          .Msg("Scrape data refused by the pipeline");
    }
  }

  ComponentEnv env_;
  PrometheusSimpleSettings s_;
  Consumer* next_;
  CancelableContext ctx_ = WithCancel(Context::Background());
  std::jthread thread_;
};

// ---- hostmetrics and filelog: checked here, run elsewhere ----

struct HostMetricsSettings {
  std::string root_path;
  Duration collection_interval = std::chrono::minutes(1);
  std::map<std::string, json::Json> scrapers;
  static constexpr auto kFields = json::Fields{
      json::Field{"root_path", &HostMetricsSettings::root_path},
      json::Field{"collection_interval", &HostMetricsSettings::collection_interval},
      json::Field{"scrapers", &HostMetricsSettings::scrapers},
  };
  void Check() const {
    if (scrapers.empty())
      throw Error("must specify at least one scraper when using hostmetrics receiver");
    static const std::vector<std::string> kKnown = {"cpu",     "disk",    "filesystem", "load",
                                                    "memory",  "network", "paging",     "processes",
                                                    "process", "system"};
    for (const auto& [name, cfg] : scrapers) {
      if (std::find(kKnown.begin(), kKnown.end(), name) == kKnown.end()) {
        throw Error(fmt::format("invalid scraper key: {:?}", name));
      }
      if (!cfg.is_null() && !cfg.is_object()) {
        throw Error(fmt::format("scraper {:?}: settings must be a map", name));
      }
    }
    if (collection_interval <= Duration::zero()) {
      throw Error("collection_interval must be positive");
    }
  }
};

struct FileLogSettings {
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  std::map<std::string, std::string> attributes;
  std::map<std::string, std::string> resource;
  bool include_file_name = true;
  bool include_file_path = false;
  std::string start_at = "end";
  static constexpr auto kFields = json::Fields{
      json::Field{"include", &FileLogSettings::include},
      json::Field{"exclude", &FileLogSettings::exclude},
      json::Field{"attributes", &FileLogSettings::attributes},
      json::Field{"resource", &FileLogSettings::resource},
      json::Field{"include_file_name", &FileLogSettings::include_file_name},
      json::Field{"include_file_path", &FileLogSettings::include_file_path},
      json::Field{"start_at", &FileLogSettings::start_at},
  };
  void Check() const {
    if (include.empty()) throw Error("'include' must be specified");
    if (start_at != "beginning" && start_at != "end") {
      throw Error("invalid value for parameter 'start_at'");
    }
  }
};

// A receiver that produces nothing by itself (for the types whose data
// sources are started by their owner).
class IdleReceiver : public Receiver {};

struct NoSettings {
  static constexpr auto kFields = json::Fields{};
  void Check() const {}
};

}  // namespace

FactoryPtr OtlpReceiverFactory() {
  return MakeReceiverFactory<OtlpReceiverSettings>(
      "otlp", true, true,
      [](const ComponentEnv& env, OtlpReceiverSettings s,
         ReceiverConsumers next) -> std::unique_ptr<Receiver> {
        return std::make_unique<OtlpReceiver>(env, std::move(s), next);
      });
}

FactoryPtr PrometheusSimpleReceiverFactory() {
  return MakeReceiverFactory<PrometheusSimpleSettings>(
      "prometheus_simple", true, false,
      [](const ComponentEnv& env, PrometheusSimpleSettings s,
         ReceiverConsumers next) -> std::unique_ptr<Receiver> {
        return std::make_unique<PrometheusSimpleReceiver>(env, std::move(s), next);
      });
}

FactoryPtr HostMetricsReceiverFactory() {
  return MakeReceiverFactory<HostMetricsSettings>(
      "hostmetrics", true, false,
      [](const ComponentEnv&, HostMetricsSettings, ReceiverConsumers) -> std::unique_ptr<Receiver> {
        return std::make_unique<IdleReceiver>();
      });
}

FactoryPtr FileLogReceiverFactory() {
  return MakeReceiverFactory<FileLogSettings>(
      "filelog", false, true,
      [](const ComponentEnv&, FileLogSettings, ReceiverConsumers) -> std::unique_ptr<Receiver> {
        return std::make_unique<IdleReceiver>();
      });
}

FactoryPtr NopReceiverFactory() {
  return MakeReceiverFactory<NoSettings>(
      "nop", true, true,
      [](const ComponentEnv&, NoSettings, ReceiverConsumers) -> std::unique_ptr<Receiver> {
        return std::make_unique<IdleReceiver>();
      });
}

}  // namespace sentrel::platform::otelcol
