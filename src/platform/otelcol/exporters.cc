// The exporters: otlp_grpc, prometheus, debug and nop.
#include <fmt/format.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "base/backoff.h"
#include "base/file.h"
#include "base/ticker.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "platform/http/server.h"
#include "platform/otelcol/component.h"
#include "platform/otelcol/prometheus_names.h"
#include "platform/prom/text_format.h"

namespace sentrel::platform::otelcol {
namespace {

// A batch this large was, decoded, many times its size; once it is encoded
// the memory it took goes back to the system instead of waiting in the
// allocator for the next batch of the same size.
constexpr size_t kTrimAfterBytes = size_t{1} << 20;
constexpr size_t kTrimAfterSeries = 10'000;

namespace metrics_service = ::opentelemetry::proto::collector::metrics::v1;
namespace logs_service = ::opentelemetry::proto::collector::logs::v1;

template <typename Settings, typename Make>
class ExporterFactory : public Factory {
 public:
  ExporterFactory(std::string type, std::vector<std::string> aliases, bool logs, Make make)
      : type_(std::move(type)), aliases_(std::move(aliases)), logs_(logs), make_(std::move(make)) {}
  Kind kind() const override { return Kind::kExporter; }
  std::string type() const override { return type_; }
  std::vector<std::string> aliases() const override { return aliases_; }
  bool Supports(Signal s) const override { return s == Signal::kMetrics || logs_; }
  void Validate(const json::Json& config) const override {
    DecodeSettings<Settings>(config).Check();
  }
  std::unique_ptr<Exporter> CreateExporter(const ComponentEnv& env,
                                           const json::Json& config) const override {
    Settings s = DecodeSettings<Settings>(config);
    s.Check();
    return make_(env, std::move(s));
  }

 private:
  std::string type_;
  std::vector<std::string> aliases_;
  bool logs_;
  Make make_;
};

template <typename Settings, typename Make>
FactoryPtr MakeExporterFactory(std::string type, std::vector<std::string> aliases, bool logs,
                               Make make) {
  return std::make_shared<ExporterFactory<Settings, Make>>(std::move(type), std::move(aliases),
                                                           logs, std::move(make));
}

// A certificate chain or a key; a bundle of a few hundred authorities is
// well under this.
constexpr size_t kMaxPemFileBytes = 1 << 20;

std::string ReadPem(const std::string& path) {
  try {
    return ReadFileWithin(path, kMaxPemFileBytes);
  } catch (const Error& e) {
    throw Error(fmt::format("failed to read TLS file: {}", e.what()));
  }
}

// ---- otlp_grpc ----

struct ClientTLSSettings {
  bool insecure = false;
  bool insecure_skip_verify = false;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  std::string server_name_override;
  static constexpr auto kFields = json::Fields{
      json::Field{"insecure", &ClientTLSSettings::insecure},
      json::Field{"insecure_skip_verify", &ClientTLSSettings::insecure_skip_verify},
      json::Field{"ca_file", &ClientTLSSettings::ca_file},
      json::Field{"cert_file", &ClientTLSSettings::cert_file},
      json::Field{"key_file", &ClientTLSSettings::key_file},
      json::Field{"server_name_override", &ClientTLSSettings::server_name_override},
  };
};

struct QueueSettings {
  bool enabled = true;
  int64_t num_consumers = 1;
  int64_t queue_size = 1000;
  static constexpr auto kFields = json::Fields{
      json::Field{"enabled", &QueueSettings::enabled},
      json::Field{"num_consumers", &QueueSettings::num_consumers},
      json::Field{"queue_size", &QueueSettings::queue_size},
  };
};

struct RetrySettings {
  bool enabled = true;
  Duration initial_interval = std::chrono::seconds(5);
  Duration max_interval = std::chrono::seconds(30);
  Duration max_elapsed_time = std::chrono::minutes(5);
  double multiplier = 1.5;
  double randomization_factor = 0.5;
  static constexpr auto kFields = json::Fields{
      json::Field{"enabled", &RetrySettings::enabled},
      json::Field{"initial_interval", &RetrySettings::initial_interval},
      json::Field{"max_interval", &RetrySettings::max_interval},
      json::Field{"max_elapsed_time", &RetrySettings::max_elapsed_time},
      json::Field{"multiplier", &RetrySettings::multiplier},
      json::Field{"randomization_factor", &RetrySettings::randomization_factor},
  };
};

struct OtlpExporterSettings {
  std::string endpoint;
  ClientTLSSettings tls;
  std::map<std::string, std::string> headers;
  Duration timeout = std::chrono::seconds(5);
  QueueSettings sending_queue;
  RetrySettings retry_on_failure;
  static constexpr auto kFields = json::Fields{
      json::Field{"endpoint", &OtlpExporterSettings::endpoint},
      json::Field{"tls", &OtlpExporterSettings::tls},
      json::Field{"headers", &OtlpExporterSettings::headers},
      json::Field{"timeout", &OtlpExporterSettings::timeout},
      json::Field{"sending_queue", &OtlpExporterSettings::sending_queue},
      json::Field{"retry_on_failure", &OtlpExporterSettings::retry_on_failure},
  };
  void Check() const {
    if (endpoint.empty()) throw Error("requires a non-empty \"endpoint\"");
    if (sending_queue.enabled && sending_queue.queue_size <= 0) {
      throw Error("\"queue_size\" must be positive");
    }
    if (sending_queue.num_consumers <= 0 || sending_queue.num_consumers > 64) {
      throw Error("\"num_consumers\" must be between 1 and 64");
    }
    if (timeout <= Duration::zero()) throw Error("\"timeout\" must be positive");
    if (tls.cert_file.empty() != tls.key_file.empty()) {
      throw Error("tls: cert_file and key_file must be given together");
    }
  }
};

// The codes OTLP senders retry. RESOURCE_EXHAUSTED is retried only when
// the server says when to (`ServerRetryDelay`): without that, it refuses
// what it will go on refusing.
bool Retryable(grpc::StatusCode code, bool server_gave_delay) {
  switch (code) {
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DATA_LOSS:
      return true;
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return server_gave_delay;
    default:
      return false;
  }
}

// The delay of the RetryInfo among the details of `status` (the
// google.rpc.Status that the server sends in its trailers), at most
// `ceiling`; nullopt without one.
std::optional<Duration> ServerRetryDelay(const grpc::Status& status, Duration ceiling) {
  if (status.error_details().empty()) return std::nullopt;
  google::rpc::Status details;
  if (!details.ParseFromString(status.error_details())) return std::nullopt;
  for (const auto& any : details.details()) {
    google::rpc::RetryInfo info;
    if (!any.Is<google::rpc::RetryInfo>() || !any.UnpackTo(&info)) continue;
    const auto& d = info.retry_delay();
    // Whole seconds are compared before they are converted, which a delay of
    // any size would overflow.
    const auto ceiling_s = std::chrono::ceil<std::chrono::seconds>(ceiling).count();
    if (d.seconds() < 0 || (d.seconds() == 0 && d.nanos() <= 0)) return Duration::zero();
    if (d.seconds() > ceiling_s) return ceiling;
    return std::min<Duration>(
        ceiling, std::chrono::seconds(d.seconds()) + std::chrono::nanoseconds(d.nanos()));
  }
  return std::nullopt;
}

// gRPC's reconnect back-off as an int channel argument, in milliseconds.
int ReconnectMillis(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 1, std::numeric_limits<int>::max()));
}

// Sends OTLP over gRPC from a bounded queue: `Consume` only enqueues (or
// refuses, logging the count of items, when the queue is full); the consumer
// threads send, retry retryable failures with exponential back-off, and drop
// what they cannot send, logging the count of dropped items.
//
// A server that names a delay (a RetryInfo in the status's details) is
// retried after that delay, at most `max_interval`, in place of the
// back-off's. While the destination cannot be reached, a retry waits for the
// channel rather than for its delay alone: it goes out as soon as the
// channel connects, and at the latest after its delay waits up to `timeout`
// for it, as any call does. The channel tries to reconnect at least every
// `initial_interval` (gRPC's own reconnect back-off would stretch to two
// minutes), so a destination that comes back has the batch within about
// that time.
//
// As in the OpenTelemetry collector, `max_elapsed_time` bounds the retries
// of one batch from its first attempt (0: no bound, retried until it is
// sent or the exporter stops): a retry whose delay would end past it is not
// made, except that a batch whose destination cannot be reached waits for
// it until the bound; a batch waiting in the queue does not age.
// While the destination is down the queue fills toward `queue_size` (and
// the memory limiter's bound, which counts the queued bytes), losing one
// batch per `max_elapsed_time` at its head; what arrives while it is full
// is refused. When the destination comes back the queue drains in order.
//
// A queued batch is kept encoded: the export requests share their field
// numbering with MetricsData and LogsData, so the encoded data is the
// request's body as it stands. Decoded OTLP takes several times the room of
// its encoding, and a queue that waits out an unreachable server holds many
// batches; the memory limiter counts these same bytes.
class OtlpGrpcExporter : public Exporter {
 public:
  OtlpGrpcExporter(const ComponentEnv& env, OtlpExporterSettings s) : env_(env), s_(std::move(s)) {}
  ~OtlpGrpcExporter() override { Shutdown(); }

  void Start(const Context& ctx) override {
    std::shared_ptr<grpc::ChannelCredentials> creds;
    if (s_.tls.insecure) {
      creds = grpc::InsecureChannelCredentials();
    } else if (s_.tls.insecure_skip_verify) {
      grpc::experimental::TlsChannelCredentialsOptions options;
      options.set_verify_server_certs(false);
      options.set_check_call_host(false);
      options.set_certificate_verifier(
          std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
      creds = grpc::experimental::TlsCredentials(options);
    } else {
      grpc::SslCredentialsOptions ssl;
      if (!s_.tls.ca_file.empty()) ssl.pem_root_certs = ReadPem(s_.tls.ca_file);
      if (!s_.tls.cert_file.empty()) {
        ssl.pem_cert_chain = ReadPem(s_.tls.cert_file);
        ssl.pem_private_key = ReadPem(s_.tls.key_file);
      }
      creds = grpc::SslCredentials(ssl);
    }
    grpc::ChannelArguments args;
    if (!s_.tls.server_name_override.empty()) {
      args.SetSslTargetNameOverride(s_.tls.server_name_override);
    }
    const int reconnect_ms = ReconnectMillis(s_.retry_on_failure.initial_interval);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, reconnect_ms);
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS,
                std::min(reconnect_ms, kDefaultInitialReconnectMillis));
    channel_ = grpc::CreateCustomChannel(s_.endpoint, creds, args);
    stub_ = std::make_unique<grpc::GenericStub>(channel_);
    ctx_ = WithCancel(ctx);
    for (int64_t i = 0; i < s_.sending_queue.num_consumers; ++i) {
      threads_.emplace_back([this] { Loop(); });
    }
  }

  void Shutdown() override {
    ctx_.Cancel();
    cv_.notify_all();
    threads_.clear();  // joins
    std::lock_guard lock(mu_);
    size_t dropped = 0;
    for (auto& t : queue_) {
      dropped += t.items;
      if (env_.memory) env_.memory->Release(t.body.size());
    }
    queue_.clear();
    if (dropped > 0) {
      env_.log.Warn()
          .Str("exporter", env_.id.String())
          .Uint("dropped_items", dropped)
          .Msg("Shutdown: dropping the queued data");
    }
  }

  void Consume(const Context& ctx, Telemetry data) override {
    if (data.Empty()) return;
    {
      std::lock_guard lock(mu_);
      if (static_cast<int64_t>(queue_.size() + encoding_) >= s_.sending_queue.queue_size) {
        env_.log.Error()
            .Str("exporter", env_.id.String())
            .Uint("dropped_items", data.Items())
            .Msg("Dropping data because sending_queue is full");
        throw RefusedError("sending queue is full");
      }
      ++encoding_;  // the place is kept while the batch is encoded outside the lock
    }
    Encoded e{data.signal, {}, data.Items()};
    bool encoded = data.signal == Signal::kMetrics ? data.metrics.SerializeToString(&e.body)
                                                   : data.logs.SerializeToString(&e.body);
    data = Telemetry{};  // the decoded form goes before the batch waits
    if (e.body.size() >= kTrimAfterBytes) malloc_trim(0);
    {
      std::lock_guard lock(mu_);
      --encoding_;
      if (!encoded) {
        env_.log.Error()
            .Str("exporter", env_.id.String())
            .Uint("dropped_items", e.items)
            .Msg("Dropping data that cannot be encoded");
        throw RefusedError("data cannot be encoded");
      }
      if (env_.memory) env_.memory->Add(e.body.size());
      queue_.push_back(std::move(e));
    }
    cv_.notify_one();
  }

 private:
  // One queued batch: the encoded request and its count of items.
  struct Encoded {
    Signal signal = Signal::kMetrics;
    std::string body;
    size_t items = 0;
  };

  // gRPC's first reconnect delay, kept unless `initial_interval` is shorter.
  static constexpr int kDefaultInitialReconnectMillis = 1000;

  // One attempt; with `wait_for_channel`, it first waits up to that long for
  // the channel to connect, where an attempt otherwise fails at once.
  grpc::Status Send(const std::shared_ptr<const Encoded>& t, Duration wait_for_channel) {
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + wait_for_channel + s_.timeout);
    if (wait_for_channel > Duration::zero()) call.set_wait_for_ready(true);
    for (const auto& [k, v] : s_.headers) call.AddMetadata(AsciiLower(k), v);
    auto cancel = ctx_.OnCancel([&call] { call.TryCancel(); });
    static const std::string metrics_method =
        fmt::format("/{}/Export", metrics_service::MetricsService::service_full_name());
    static const std::string logs_method =
        fmt::format("/{}/Export", logs_service::LogsService::service_full_name());
    // The request is the queued body itself, not a copy of it, for as long
    // as gRPC holds it: an attempt that waits for the channel holds it for
    // as long as the destination is down.
    auto* held = new std::shared_ptr<const Encoded>(t);
    grpc::Slice slice(
        const_cast<char*>(t->body.data()), t->body.size(),
        [](void* p) { delete static_cast<std::shared_ptr<const Encoded>*>(p); }, held);
    grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer response;  // the server's partial-success note is not read
    grpc::Status status;
    grpc::CompletionQueue cq;
    auto rpc = stub_->PrepareUnaryCall(
        &call, t->signal == Signal::kMetrics ? metrics_method : logs_method, request, &cq);
    rpc->StartCall();
    rpc->Finish(&response, &status, this);
    void* tag = nullptr;
    bool ok = false;
    cq.Next(&tag, &ok);
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
    return status;
  }

  static std::string AsciiLower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  void Loop() {
    for (;;) {
      std::shared_ptr<const Encoded> t;
      {
        std::unique_lock lock(mu_);
        if (!WaitUntil(ctx_, cv_, lock, [&] { return !queue_.empty(); })) return;
        t = std::make_shared<const Encoded>(std::move(queue_.front()));
        queue_.pop_front();
      }
      size_t bytes = t->body.size();
      SendWithRetry(t);
      if (env_.memory) env_.memory->Release(bytes);
    }
  }

  void SendWithRetry(const std::shared_ptr<const Encoded>& t) {
    const RetrySettings& r = s_.retry_on_failure;
    BackoffPolicy policy{r.initial_interval, r.max_interval, r.multiplier, r.randomization_factor};
    Backoff backoff(policy);
    const Duration max_elapsed = r.max_elapsed_time;
    const bool bounded = max_elapsed > Duration::zero();
    const TimePoint give_up = SteadyClock::now() + max_elapsed;
    Duration wait_for_channel = Duration::zero();
    grpc::Status unreachable;  // why the destination could not be reached
    for (;;) {
      grpc::Status st = Send(t, wait_for_channel);
      if (st.ok()) return;
      const bool connected = channel_->GetState(false) == GRPC_CHANNEL_READY;
      if (!connected && wait_for_channel > Duration::zero() &&
          st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED && !unreachable.ok()) {
        // Its deadline passed while it waited for the channel: what failed is
        // still the connection, which says more than the deadline.
        st = unreachable;
      }
      if (!connected) unreachable = st;
      const std::optional<Duration> asked = ServerRetryDelay(st, r.max_interval);
      bool retry = r.enabled && Retryable(st.error_code(), asked.has_value()) && !ctx_.Done();
      Duration delay = asked.value_or(backoff.Next());
      // Without an answer from the server, the next attempt waits for the
      // channel, up to the window's end.
      const bool wait = !connected && !asked;
      const Duration left = give_up - SteadyClock::now();
      if (retry && bounded && delay > left) {
        if (wait && left > Duration::zero()) {
          delay = left;
        } else {
          retry = false;
        }
      }
      if (!retry) {
        env_.log.Error()
            .Str("exporter", env_.id.String())
            .Str("error", st.error_message())
            .Int("code", st.error_code())
            .Uint("dropped_items", t->items)
            .Msg("Exporting failed. Dropping data.");
        return;
      }
      env_.log.Warn()
          .Str("exporter", env_.id.String())
          .Str("error", st.error_message())
          .Dur("interval", delay)
          .Msg("Exporting failed. Will retry the request after interval.");
      wait_for_channel = wait ? delay : Duration::zero();
      if (!wait && !ctx_.SleepFor(delay)) {
        env_.log.Error()
            .Str("exporter", env_.id.String())
            .Uint("dropped_items", t->items)
            .Msg("Exporting failed. Dropping data.");
        return;
      }
    }
  }

  ComponentEnv env_;
  OtlpExporterSettings s_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<grpc::GenericStub> stub_;
  CancelableContext ctx_ = WithCancel(Context::Background());
  std::mutex mu_;  // guards queue_ and encoding_
  std::condition_variable_any cv_;
  std::deque<Encoded> queue_;
  size_t encoding_ = 0;  // places taken by batches being encoded
  std::vector<std::jthread> threads_;
};

// ---- prometheus ----

struct ServerTLSSettings {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  static constexpr auto kFields = json::Fields{
      json::Field{"ca_file", &ServerTLSSettings::ca_file},
      json::Field{"cert_file", &ServerTLSSettings::cert_file},
      json::Field{"key_file", &ServerTLSSettings::key_file},
  };
};

struct PrometheusExporterSettings {
  std::string endpoint;
  std::string namespace_;
  std::map<std::string, std::string> const_labels;
  bool send_timestamps = false;
  Duration metric_expiration = std::chrono::minutes(5);
  bool enable_open_metrics = false;
  std::optional<ServerTLSSettings> tls;
  static constexpr auto kFields = json::Fields{
      json::Field{"endpoint", &PrometheusExporterSettings::endpoint},
      json::Field{"namespace", &PrometheusExporterSettings::namespace_},
      json::Field{"const_labels", &PrometheusExporterSettings::const_labels},
      json::Field{"send_timestamps", &PrometheusExporterSettings::send_timestamps},
      json::Field{"metric_expiration", &PrometheusExporterSettings::metric_expiration},
      json::Field{"enable_open_metrics", &PrometheusExporterSettings::enable_open_metrics},
      json::Field{"tls", &PrometheusExporterSettings::tls},
  };
  void Check() const {
    if (endpoint.empty()) throw Error("endpoint must be specified");
    SplitHostPort(endpoint);
    if (tls && (tls->cert_file.empty() || tls->key_file.empty())) {
      throw Error("tls: a certificate and its key (cert_file, key_file) are required");
    }
    if (enable_open_metrics) throw Error("enable_open_metrics is not supported");
    if (metric_expiration <= Duration::zero()) throw Error("metric_expiration must be positive");
  }
};

// Keeps the latest value of every series it is given (delta points added
// up) and serves them in the text exposition format; series not updated
// within `metric_expiration` are left out and forgotten, at a scrape or by
// the exporter's one sweeping thread, whichever comes first, so that the
// store does not grow between scrapes or without them.
//
// A scrape is answered with a rendering of the store shared by every scrape
// that finds the store unchanged, so that concurrent scrapers, and slow
// ones, cost one text however many they are. At most two renderings are
// held: while one made before the current one is still being sent to some
// scraper (for as long as it keeps reading, within the server's longest
// write), scrapes get the
// current one even if the store changed since. The response bytes in
// flight are thus at most twice the store's byte limit.
class PrometheusExporter : public Exporter {
 public:
  PrometheusExporter(const ComponentEnv& env, PrometheusExporterSettings s,
                     const PrometheusExporterOptions& options)
      : env_(env),
        s_(std::move(s)),
        clock_(options.clock ? *options.clock : RealClock()),
        store_(SeriesStore::Options{
            .namespace_ = s_.namespace_,
            .const_labels = s_.const_labels,
            .send_timestamps = s_.send_timestamps,
            .max_series = options.max_series.value_or(SeriesStore::kDefaultMaxSeries),
            .max_bytes = options.max_bytes.value_or(SeriesStore::kDefaultMaxBytes),
            .log = env_.log.With("exporter", env_.id.String()),
        }) {}
  ~PrometheusExporter() override { Shutdown(); }

  void Start(const Context& ctx) override {
    http::Server::Options opts;
    if (s_.tls) opts.tls = http::TlsFiles{s_.tls->cert_file, s_.tls->key_file};
    // A large exposition read at the scraper's pace takes longer than the
    // write time-out; what is cut is a scraper that stops reading.
    opts.write_timeout_follows_progress = true;
    server_ = std::make_unique<http::Server>(opts);
    server_->SetFallback([this](const http::Request&) {
      http::Response r;
      r.content_type = std::string(prom::kTextContentType);
      r.shared_body = Rendering();
      return r;
    });
    auto [host, port] = SplitHostPort(s_.endpoint);
    server_->Start(host, port);
    ctx_ = WithCancel(ctx);
    sweeper_ = std::jthread([this] {
      Ticker ticker(SweepInterval(s_.metric_expiration), clock_);
      while (ticker.Wait(ctx_)) {
        // Series are small and many: what they took stays with the
        // allocator, spread over the arenas of the threads that made them,
        // unless it is handed back.
        if (store_.Expire(clock_.Now() - s_.metric_expiration) >= kTrimAfterSeries) {
          malloc_trim(0);
        }
      }
    });
  }
  void Shutdown() override {
    ctx_.Cancel();
    if (sweeper_.joinable()) sweeper_.join();
    if (server_) server_->Shutdown();
  }
  void Consume(const Context&, Telemetry data) override {
    if (data.signal == Signal::kMetrics) store_.Update(data.metrics, clock_.Now());
  }

  // Half the expiration, so that a series outlives it by at most that much,
  // within bounds that keep a short expiration from busying the sweeper
  // and a long one from holding dead series for long.
  static Duration SweepInterval(Duration expiration) {
    return std::clamp<Duration>(expiration / 2, std::chrono::seconds(1), std::chrono::minutes(1));
  }

 private:
  std::shared_ptr<const std::string> Rendering() {
    std::lock_guard lock(render_mu_);
    // Expiry first: a series that ended since the rendering changes it.
    store_.Expire(clock_.Now() - s_.metric_expiration);
    if (rendered_ && (store_.version() == rendered_version_ || !earlier_.expired())) {
      return rendered_;
    }
    earlier_ = rendered_;
    // Only the scrapes still sending it keep it now.
    rendered_.reset();
    auto text = std::make_shared<const std::string>(
        store_.Text(clock_.Now() - s_.metric_expiration, &rendered_version_));
    rendered_ = text;
    return text;
  }

  ComponentEnv env_;
  PrometheusExporterSettings s_;
  Clock& clock_;
  SeriesStore store_;
  std::mutex render_mu_;  // guards rendered_, rendered_version_ and earlier_
  std::shared_ptr<const std::string> rendered_;
  uint64_t rendered_version_ = 0;
  // The rendering before rendered_, while some scrape still sends it.
  std::weak_ptr<const std::string> earlier_;
  std::unique_ptr<http::Server> server_;
  CancelableContext ctx_ = WithCancel(Context::Background());
  std::jthread sweeper_;
};

// ---- debug and nop ----

struct DebugSettings {
  std::string verbosity = "basic";
  int64_t sampling_initial = 2;
  int64_t sampling_thereafter = 1;
  static constexpr auto kFields = json::Fields{
      json::Field{"verbosity", &DebugSettings::verbosity},
      json::Field{"sampling_initial", &DebugSettings::sampling_initial},
      json::Field{"sampling_thereafter", &DebugSettings::sampling_thereafter},
  };
  void Check() const {
    if (verbosity != "basic" && verbosity != "normal" && verbosity != "detailed") {
      throw Error(fmt::format("verbosity level {:?} is not supported", verbosity));
    }
  }
};

// Writes a line per batch to the collector's log at info level (so nothing
// shows below the collector's minimum level).
class DebugExporter : public Exporter {
 public:
  DebugExporter(const ComponentEnv& env, DebugSettings s) : env_(env), s_(std::move(s)) {}
  void Consume(const Context&, Telemetry data) override {
    uint64_t n = seen_.fetch_add(1);
    if (static_cast<int64_t>(n) >= s_.sampling_initial && s_.sampling_thereafter > 0 &&
        (n - s_.sampling_initial) % s_.sampling_thereafter != 0) {
      return;
    }
    auto e = env_.log.Info();
    e.Str("exporter", env_.id.String()).Uint("items", data.Items());
    if (s_.verbosity == "detailed") {
      e.Str("data", data.signal == Signal::kMetrics ? data.metrics.ShortDebugString()
                                                    : data.logs.ShortDebugString());
    }
    e.Msg(data.signal == Signal::kMetrics ? "MetricsExporter" : "LogsExporter");
  }

 private:
  ComponentEnv env_;
  DebugSettings s_;
  std::atomic<uint64_t> seen_{0};
};

struct NoSettings {
  static constexpr auto kFields = json::Fields{};
  void Check() const {}
};

class NopExporter : public Exporter {
 public:
  void Consume(const Context&, Telemetry) override {}
};

}  // namespace

FactoryPtr OtlpGrpcExporterFactory() {
  return MakeExporterFactory<OtlpExporterSettings>(
      "otlp_grpc", {"otlp"}, true,
      [](const ComponentEnv& env, OtlpExporterSettings s) -> std::unique_ptr<Exporter> {
        return std::make_unique<OtlpGrpcExporter>(env, std::move(s));
      });
}

FactoryPtr PrometheusExporterFactory(PrometheusExporterOptions options) {
  return MakeExporterFactory<PrometheusExporterSettings>(
      "prometheus", {}, false,
      [options](const ComponentEnv& env,
                PrometheusExporterSettings s) -> std::unique_ptr<Exporter> {
        return std::make_unique<PrometheusExporter>(env, std::move(s), options);
      });
}

FactoryPtr DebugExporterFactory() {
  return MakeExporterFactory<DebugSettings>(
      "debug", {}, true, [](const ComponentEnv& env, DebugSettings s) -> std::unique_ptr<Exporter> {
        return std::make_unique<DebugExporter>(env, std::move(s));
      });
}

FactoryPtr NopExporterFactory() {
  return MakeExporterFactory<NoSettings>(
      "nop", {}, true, [](const ComponentEnv&, NoSettings) -> std::unique_ptr<Exporter> {
        return std::make_unique<NopExporter>();
      });
}

}  // namespace sentrel::platform::otelcol
