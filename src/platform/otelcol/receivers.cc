// The receivers: otlp, prometheus_simple, hostmetrics, filelog and nop.
#include <fmt/format.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "base/text.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "platform/grpcserver/call_deadlines.h"
#include "platform/grpcserver/http2_front.h"
#include "platform/grpcserver/limits.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/otelcol/component.h"
#include "platform/otelcol/filelog.h"
#include "platform/otelcol/hostmetrics.h"
#include "platform/otelcol/otlp_decode.h"
#include "platform/otelcol/otlp_json.h"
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
  try {
    next->Consume(Context::Background(), std::move(t));
    return grpc::Status::OK;
  } catch (const RefusedError& e) {
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, e.what());
  } catch (const std::exception& e) {
    return grpc::Status(grpc::StatusCode::INTERNAL, e.what());
  }
}

Metadata ClientMetadata(const grpc::ServerContextBase* ctx) {
  Metadata md;
  for (const auto& [k, v] : ctx->client_metadata()) {
    std::string key(k.data(), k.size());
    if (key.ends_with("-bin")) continue;
    md[key].emplace_back(v.data(), v.size());
  }
  return md;
}

// A header's value up to its parameters, trimmed, in lower case: the media
// type of a Content-Type, the coding of a Content-Encoding.
std::string HeaderToken(std::string_view value) {
  return AsciiLower(Trim(value.substr(0, value.find(';')), " \t"));
}

// Takes OTLP metrics and logs over gRPC and HTTP (protobuf or, over HTTP, JSON; bodies
// plain or gzip). Each request is counted in the collector's memory budget at
// its decoded size, within the memory limiter's limit, before it is decoded;
// one that does not fit is refused as the limiter refuses (gRPC UNAVAILABLE,
// HTTP 503), which senders retry; over HTTP, one that could never fit, not
// even in an empty collector, is refused as too large (413), which they do
// not. The charge goes on with the data. A signal
// without a pipeline is UNIMPLEMENTED over gRPC and has no HTTP path (404).
//
// gRPC calls run on gRPC's callback API, with no thread of their own. gRPC
// holds a request's bytes until the message is whole, out of sight of the
// budget: a memory quota of a quarter of the budget bounds what it holds
// (near it gRPC grants senders less room; at it gRPC itself resets
// streams), and a call whose request has not arrived whole within the
// request deadline is answered UNAVAILABLE, which frees what it held.
class OtlpReceiver : public Receiver {
 public:
  OtlpReceiver(const ComponentEnv& env, OtlpReceiverSettings s, ReceiverConsumers next,
               OtlpReceiverOptions options)
      : env_(env), s_(std::move(s)), next_(next), options_(options) {}
  ~OtlpReceiver() override { Shutdown(); }

  void Start(const Context&) override {
    if (s_.protocols.grpc) {
      const auto& g = *s_.protocols.grpc;
      auto [grpc_host, grpc_port] = SplitHostPort(g.endpoint);
      // A handful of senders, each with a connection or a few.
      constexpr int kMaxStreams = 100;
      front_ = std::make_unique<grpcserver::Http2Front>(
          grpc_host, grpc_port,
          grpcserver::Http2Front::Options{.max_connections = 256,
                                          .max_connections_per_peer = 64,
                                          .max_streams_before_ack = kMaxStreams});
      grpc_port_ = front_->port();
      grpc::ServerBuilder b;
      const size_t quota = GrpcMemoryBytes(g);
      grpcserver::ApplyServerLimits(b, "otlp-receiver",
                                    {.max_receive_message_bytes = MaxBytes(g),
                                     .memory_bytes = static_cast<int64_t>(quota),
                                     .max_concurrent_streams = kMaxStreams});
      deadlines_ = std::make_unique<grpcserver::CallDeadlines>(
          std::max<Duration>(options_.grpc_request_deadline / 8, std::chrono::milliseconds(10)));
      exports_ = std::make_unique<ExportService>(this);
      b.RegisterCallbackGenericService(exports_.get());
      grpc_ = b.BuildAndStart();
      if (!grpc_) {
        front_.reset();
        throw Error(fmt::format("cannot listen on {}", g.endpoint));
      }
      front_->Start(grpc_.get());
      Warn(g.endpoint);
    }
    if (s_.protocols.http) {
      const auto& h = *s_.protocols.http;
      http::Server::Options opts;
      size_t bodies = BodyShare(h);
      opts.max_body_bytes = std::min(MaxBytes(h), bodies);
      opts.max_body_bytes_in_flight = bodies;
      // OTLP senders retry 503 (not 408) and wait as Retry-After says: a
      // body cut for arriving too slowly is sent again.
      opts.slow_body_status = 503;
      opts.retry_after = std::chrono::seconds(1);
      http_ = std::make_unique<http::Server>(opts);
      if (next_.metrics) {
        http_->Handle("/v1/metrics",
                      [this](const http::Request& r) { return HandleHttp(r, Signal::kMetrics); });
      }
      if (next_.logs) {
        http_->Handle("/v1/logs",
                      [this](const http::Request& r) { return HandleHttp(r, Signal::kLogs); });
      }
      auto [host, port] = SplitHostPort(h.endpoint);
      http_->Start(host, port);
      Warn(h.endpoint);
    }
  }

  void Shutdown() override {
    if (grpc_) {
      front_->StopAccepting();
      grpc_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
      grpc_->Wait();
      grpc_.reset();
      front_.reset();
      deadlines_.reset();
    }
    if (http_) {
      http_->Shutdown();
      http_.reset();
    }
    bodies_.Reset();
    bodies_share_ = 0;
  }

 private:
  static size_t MaxBytes(const ProtocolSettings& p) {
    return static_cast<size_t>(p.max_recv_msg_size_mib) << 20;
  }

  // The HTTP server holds request bodies outside the memory budget, from
  // their first byte to their answer: they get a quarter of the budget,
  // taken out of it for as long as the receiver runs, so that the bodies
  // and the decoded data together stay within it. A quarter, since decoded
  // data takes a few to a hundred times the room of its encoding. A body
  // past the share could never be taken: it is refused as too large, which
  // senders do not retry. Without a budget, the bodies of sixteen requests
  // of the largest size at most. (A bound of 0 would be none.)
  size_t BodyShare(const ProtocolSettings& h) {
    if (!env_.memory || env_.memory->limit() == std::numeric_limits<int64_t>::max()) {
      return 16 * MaxBytes(h);
    }
    auto share = static_cast<size_t>(std::max<int64_t>(env_.memory->limit(), 0) / 4);
    bodies_ = MemoryCharge::Add(env_.memory, share);
    bodies_share_ = share;
    return std::max<size_t>(share, 1);
  }

  // What gRPC may hold for the gRPC port: a quarter of the collector's
  // budget (of 256 MiB without a memory limiter), room for four requests of
  // the largest size at least.
  size_t GrpcMemoryBytes(const ProtocolSettings& p) const {
    int64_t budget = 256 << 20;
    if (env_.memory && env_.memory->limit() < std::numeric_limits<int64_t>::max()) {
      budget = env_.memory->limit();
    }
    return std::max(static_cast<size_t>(std::max<int64_t>(budget, 0)) / 4, 4 * MaxBytes(p));
  }

  // Once the port is bound: a port that is taken is never said to listen.
  void Warn(const std::string& endpoint) {
    auto e = env_.log.Warn();
    e.Str("receiver", env_.id.String()).Str("endpoint", endpoint);
    if (!env_.ignored_settings.empty()) e.Strs("ignored_settings", env_.ignored_settings);
    e.Msg(
        "OTLP receiver listens without TLS or authentication: it accepts data from anyone "
        "who can reach the port");
  }

  Consumer* NextFor(Signal signal) const {
    return signal == Signal::kMetrics ? next_.metrics : next_.logs;
  }

  // Whether `bytes` could never be counted in the budget: more than it holds
  // beside the HTTP bodies' share, however empty the collector.
  bool NeverFits(size_t bytes) const {
    if (!env_.memory) return false;
    int64_t room = env_.memory->limit() - static_cast<int64_t>(bodies_share_);
    return static_cast<int64_t>(std::min<size_t>(bytes, INT64_MAX)) > room;
  }

  // Counts, decodes and delivers one request's bytes (the body after its
  // content coding). `too_large`, when given, is set for a request that is
  // refused since it could never fit the budget.
  grpc::Status Receive(Signal signal, std::string_view wire, Metadata metadata,
                       bool* too_large = nullptr) {
    Consumer* next = NextFor(signal);
    if (!next) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "signal not accepted here");
    std::optional<size_t> bytes = DecodedBytes(signal, wire);
    if (!bytes) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "malformed OTLP request");
    Telemetry t;
    t.signal = signal;
    if (env_.memory) {
      auto charge = MemoryCharge::TryAdd(env_.memory, *bytes);
      if (!charge) {
        if (too_large) *too_large = NeverFits(*bytes);
        env_.log.Warn()
            .Str("receiver", env_.id.String())
            .Int("held_bytes", env_.memory->used())
            .Uint("request_bytes", *bytes)
            .Int("limit_bytes", env_.memory->limit())
            .Msg("memory usage would pass the soft limit, refusing data");
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "data refused due to high memory usage");
      }
      t.charge = std::move(*charge);
    }
    bool ok = signal == Signal::kMetrics
                  ? t.metrics.ParseFromArray(wire.data(), static_cast<int>(wire.size()))
                  : t.logs.ParseFromArray(wire.data(), static_cast<int>(wire.size()));
    if (!ok) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "malformed OTLP request");
    t.metadata = std::move(metadata);
    return Deliver(next, std::move(t));
  }

  grpc::Status HandleGrpc(const grpc::ServerContextBase* ctx, const grpc::ByteBuffer& req,
                          Signal signal) {
    grpc::Slice slice;
    if (!req.DumpToSingleSlice(&slice).ok()) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "cannot read the request");
    }
    std::string_view wire(reinterpret_cast<const char*>(slice.begin()), slice.size());
    return Receive(signal, wire,
                   s_.protocols.grpc->include_metadata ? ClientMetadata(ctx) : Metadata{});
  }

  // Both encodings answer in their own: the export response, or a
  // google.rpc.Status for a refusal, as OTLP senders read them.
  http::Response HandleHttp(const http::Request& r, Signal signal) {
    if (r.method != "POST") return {405, "text/plain", "only POST is allowed", {}};
    std::string type = HeaderToken(r.Header("content-type"));
    bool json = type == "application/json";
    if (!json && type != "application/x-protobuf") {
      return {
          415, "text/plain", "only application/x-protobuf and application/json are accepted", {}};
    }
    auto answer = [&](int status, grpc::StatusCode code, std::string_view message) {
      return json ? http::Response{status,
                                   "application/json",
                                   StatusJson(static_cast<int>(code), message),
                                   {}}
                  : http::Response{status,
                                   "application/x-protobuf",
                                   StatusProto(static_cast<int>(code), message),
                                   {}};
    };
    const size_t max_bytes = MaxBytes(*s_.protocols.http);
    std::string_view wire = r.body;
    std::string inflated, transcoded;
    std::string encoding = HeaderToken(r.Header("content-encoding"));
    try {
      if (encoding == "gzip") {
        inflated = Gunzip(r.body, max_bytes);
        wire = inflated;
      } else if (!encoding.empty() && encoding != "identity") {
        return answer(415, grpc::StatusCode::INVALID_ARGUMENT,
                      "only gzip and identity content encodings are accepted");
      }
      if (json) {
        transcoded = OtlpJsonToProto(signal, wire, max_bytes);
        wire = transcoded;
      }
    } catch (const BodyTooLargeError& e) {
      return answer(413, grpc::StatusCode::INVALID_ARGUMENT, e.what());
    } catch (const Error& e) {
      return answer(400, grpc::StatusCode::INVALID_ARGUMENT, e.what());
    }
    // The copy of the body that is decoded counts too, while it is held.
    if (json) std::string().swap(inflated);
    MemoryCharge copy;
    if (size_t held = inflated.size() + transcoded.size(); env_.memory && held > 0) {
      auto c = MemoryCharge::TryAdd(env_.memory, held);
      if (!c) {
        if (NeverFits(held)) {
          return answer(413, grpc::StatusCode::INVALID_ARGUMENT,
                        "request larger than the collector's memory limit could ever hold");
        }
        return answer(503, grpc::StatusCode::UNAVAILABLE, "data refused due to high memory usage");
      }
      copy = std::move(*c);
    }
    Metadata md;
    if (s_.protocols.http->include_metadata) {
      for (const auto& [k, v] : r.headers) md[k].push_back(v);
    }
    bool too_large = false;
    grpc::Status st = Receive(signal, wire, std::move(md), &too_large);
    // Refused for good: a sender that retried it would only be refused again
    // until its time ran out.
    if (too_large) {
      return answer(413, grpc::StatusCode::INVALID_ARGUMENT,
                    "request larger than the collector's memory limit could ever hold");
    }
    if (st.ok()) {
      http::Response resp;
      if (json) {
        resp.content_type = "application/json";
        resp.body = "{}";
      } else {
        resp.content_type = "application/x-protobuf";
        resp.body = signal == Signal::kMetrics
                        ? metrics_service::ExportMetricsServiceResponse().SerializeAsString()
                        : logs_service::ExportLogsServiceResponse().SerializeAsString();
      }
      return resp;
    }
    int status = 500;
    switch (st.error_code()) {
      case grpc::StatusCode::UNAVAILABLE:
        status = 503;
        break;
      case grpc::StatusCode::INVALID_ARGUMENT:
        status = 400;
        break;
      case grpc::StatusCode::UNIMPLEMENTED:
        status = 404;
        break;
      default:
        break;
    }
    return answer(status, st.error_code(), st.error_message());
  }

  // One export call, from its headers to its end.
  class ExportCall final : public grpc::ServerGenericBidiReactor,
                           public grpcserver::CallDeadlines::Call {
   public:
    ExportCall(OtlpReceiver* receiver, grpc::GenericCallbackServerContext* ctx)
        : receiver_(receiver), ctx_(ctx) {
      const std::string& method = ctx->method();
      if (method == kMetricsExport) {
        signal_ = Signal::kMetrics;
      } else if (method == kLogsExport) {
        signal_ = Signal::kLogs;
      } else {
        FinishOnce(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
        return;
      }
      receiver_->deadlines_->Watch(this,
                                   SteadyClock::now() + receiver_->options_.grpc_request_deadline);
      StartRead(&request_);
    }

    void OnReadDone(bool ok) override {
      // From here nothing else finishes the call.
      receiver_->deadlines_->Unwatch(this);
      if (Finished()) return;
      if (!ok) {
        FinishOnce(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request message"));
        return;
      }
      grpc::Status st = receiver_->HandleGrpc(ctx_, request_, *signal_);
      request_.Clear();
      if (!st.ok()) {
        FinishOnce(st);
        return;
      }
      // Both services' responses are empty messages: no bytes.
      grpc::Slice empty;
      response_ = grpc::ByteBuffer(&empty, 1);
      MarkFinished();
      StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
    }

    void Expire() override {
      FinishOnce(
          grpc::Status(grpc::StatusCode::UNAVAILABLE,
                       fmt::format("the request did not arrive within {}",
                                   FormatDuration(receiver_->options_.grpc_request_deadline))));
    }

    void OnDone() override {
      receiver_->deadlines_->Unwatch(this);
      delete this;
    }

   private:
    bool Finished() {
      std::lock_guard lock(mu_);
      return finished_;
    }
    void MarkFinished() {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    void FinishOnce(const grpc::Status& status) {
      {
        std::lock_guard lock(mu_);
        if (finished_) return;
        finished_ = true;
      }
      Finish(status);
    }

    OtlpReceiver* const receiver_;
    grpc::GenericCallbackServerContext* const ctx_;
    std::optional<Signal> signal_;
    grpc::ByteBuffer request_, response_;
    std::mutex mu_;  // guards finished_
    bool finished_ = false;
  };

  class ExportService final : public grpc::CallbackGenericService {
   public:
    explicit ExportService(OtlpReceiver* receiver) : receiver_(receiver) {}
    grpc::ServerGenericBidiReactor* CreateReactor(
        grpc::GenericCallbackServerContext* ctx) override {
      return new ExportCall(receiver_, ctx);
    }

   private:
    OtlpReceiver* const receiver_;
  };

  inline static const std::string kMetricsExport =
      fmt::format("/{}/Export", metrics_service::MetricsService::service_full_name());
  inline static const std::string kLogsExport =
      fmt::format("/{}/Export", logs_service::LogsService::service_full_name());

  ComponentEnv env_;
  OtlpReceiverSettings s_;
  ReceiverConsumers next_;
  const OtlpReceiverOptions options_;
  int grpc_port_ = 0;
  std::unique_ptr<grpcserver::CallDeadlines> deadlines_;
  std::unique_ptr<grpcserver::Http2Front> front_;
  std::unique_ptr<ExportService> exports_;
  std::unique_ptr<grpc::Server> grpc_;
  std::unique_ptr<http::Server> http_;
  MemoryCharge bodies_;  // the HTTP bodies' share of the budget
  size_t bodies_share_ = 0;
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

// ---- hostmetrics ----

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
    for (const auto& [name, cfg] : scrapers) {
      if (!cfg.is_null() && !cfg.is_object()) {
        throw Error(fmt::format("scraper {:?}: settings must be a map", name));
      }
    }
    if (collection_interval <= Duration::zero()) {
      throw Error("collection_interval must be positive");
    }
    // Unknown scrapers, metrics and keys.
    HostMetricsSampler check(scrapers, root_path, log::Logger());
  }
};

// Samples the host right after start and then every collection interval, on
// its own thread.
class HostMetricsReceiver : public Receiver {
 public:
  HostMetricsReceiver(const ComponentEnv& env, HostMetricsSettings s, ReceiverConsumers next)
      : env_(env), s_(std::move(s)), next_(next.metrics) {}
  ~HostMetricsReceiver() override { Shutdown(); }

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
    HostMetricsSampler sampler(s_.scrapers, s_.root_path, env_.log);
    for (;;) {
      TimePoint started = SteadyClock::now();
      Telemetry t;
      t.signal = Signal::kMetrics;
      t.metrics = sampler.Scrape(NowUnixNano());
      if (!sampler.errors().empty()) {
        env_.log.Warn()
            .Str("receiver", env_.id.String())
            .Int("errors", static_cast<int64_t>(sampler.errors().size()))
            .Str("error", sampler.errors().front())
            .Msg("Error scraping host metrics");
      }
      if (next_ && !t.Empty()) {
        try {
          next_->Consume(ctx_, std::move(t));
        } catch (const std::exception& e) {
          if (ctx_.Done()) return;
          env_.log.Warn()
              .Str("receiver", env_.id.String())
              .Err(e)
              .Msg("Host metrics refused by the pipeline");
        }
      }
      if (!ctx_.SleepUntil(started + s_.collection_interval)) return;
    }
  }

  ComponentEnv env_;
  HostMetricsSettings s_;
  Consumer* next_;
  CancelableContext ctx_ = WithCancel(Context::Background());
  std::jthread thread_;
};

// ---- filelog ----

struct FileLogSettings {
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  std::map<std::string, std::string> attributes;
  std::map<std::string, std::string> resource;
  bool include_file_name = true;
  bool include_file_path = false;
  std::string start_at = "end";
  Duration poll_interval = std::chrono::milliseconds(200);
  static constexpr auto kFields = json::Fields{
      json::Field{"include", &FileLogSettings::include},
      json::Field{"exclude", &FileLogSettings::exclude},
      json::Field{"attributes", &FileLogSettings::attributes},
      json::Field{"resource", &FileLogSettings::resource},
      json::Field{"include_file_name", &FileLogSettings::include_file_name},
      json::Field{"include_file_path", &FileLogSettings::include_file_path},
      json::Field{"start_at", &FileLogSettings::start_at},
      json::Field{"poll_interval", &FileLogSettings::poll_interval},
  };
  void Check() const {
    if (include.empty()) throw Error("'include' must be specified");
    if (start_at != "beginning" && start_at != "end") {
      throw Error("invalid value for parameter 'start_at'");
    }
    if (poll_interval <= Duration::zero()) throw Error("poll_interval must be positive");
  }
};

// Follows the matched files on its own thread, one poll every poll
// interval; each poll's lines of one file become one logs request.
class FileLogReceiver : public Receiver {
 public:
  FileLogReceiver(const ComponentEnv& env, FileLogSettings s, ReceiverConsumers next)
      : env_(env), s_(std::move(s)), next_(next.logs) {}
  ~FileLogReceiver() override { Shutdown(); }

  void Start(const Context& ctx) override {
    ctx_ = WithCancel(ctx);
    FileFollowerOptions o;
    o.include = s_.include;
    o.exclude = s_.exclude;
    o.start_at_end = s_.start_at == "end";
    follower_ = std::make_unique<FileFollower>(std::move(o));
    // The first poll marks where reading starts before Start returns, so
    // that every line written afterwards is delivered.
    Deliver(follower_->Poll());
    thread_ = std::jthread([this] { Loop(); });
  }
  void Shutdown() override {
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    while (ctx_.SleepFor(s_.poll_interval)) Deliver(follower_->Poll());
  }

  void Deliver(std::vector<FileLines> files) {
    for (auto& file : files) {
      Telemetry t;
      t.signal = Signal::kLogs;
      auto* rl = t.logs.add_resource_logs();
      for (const auto& [k, v] : s_.resource) {
        auto* kv = rl->mutable_resource()->add_attributes();
        kv->set_key(k);
        kv->mutable_value()->set_string_value(v);
      }
      auto* sl = rl->add_scope_logs();
      uint64_t now = NowUnixNano();
      std::string name = file.path.substr(file.path.rfind('/') + 1);
      for (auto& line : file.lines) {
        auto* rec = sl->add_log_records();
        rec->set_observed_time_unix_nano(now);
        rec->mutable_body()->set_string_value(std::move(line));
        auto attr = [&](const std::string& k, const std::string& v) {
          auto* kv = rec->add_attributes();
          kv->set_key(k);
          kv->mutable_value()->set_string_value(v);
        };
        if (s_.include_file_name) attr("log.file.name", name);
        if (s_.include_file_path) attr("log.file.path", file.path);
        for (const auto& [k, v] : s_.attributes) attr(k, v);
      }
      if (!next_) continue;
      try {
        next_->Consume(ctx_, std::move(t));
      } catch (const std::exception& e) {
        if (ctx_.Done()) return;
        env_.log.Warn()
            .Str("receiver", env_.id.String())
            .Err(e)
            .Msg("Log lines refused by the pipeline");
      }
    }
  }

  ComponentEnv env_;
  FileLogSettings s_;
  Consumer* next_;
  std::unique_ptr<FileFollower> follower_;
  CancelableContext ctx_ = WithCancel(Context::Background());
  std::jthread thread_;
};

// A receiver that produces nothing.
class IdleReceiver : public Receiver {};

struct NoSettings {
  static constexpr auto kFields = json::Fields{};
  void Check() const {}
};

}  // namespace

FactoryPtr OtlpReceiverFactory(OtlpReceiverOptions options) {
  return MakeReceiverFactory<OtlpReceiverSettings>(
      "otlp", true, true,
      [options](const ComponentEnv& env, OtlpReceiverSettings s,
                ReceiverConsumers next) -> std::unique_ptr<Receiver> {
        return std::make_unique<OtlpReceiver>(env, std::move(s), next, options);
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
      [](const ComponentEnv& env, HostMetricsSettings s,
         ReceiverConsumers next) -> std::unique_ptr<Receiver> {
        return std::make_unique<HostMetricsReceiver>(env, std::move(s), next);
      });
}

FactoryPtr FileLogReceiverFactory() {
  return MakeReceiverFactory<FileLogSettings>(
      "filelog", false, true,
      [](const ComponentEnv& env, FileLogSettings s,
         ReceiverConsumers next) -> std::unique_ptr<Receiver> {
        return std::make_unique<FileLogReceiver>(env, std::move(s), next);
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
