/*
 * Checks the collector from its parts up to whole pipelines: reference expansion, factory
 * registration, batch cutting, validation messages, then real runs over loopback ports. The run
 * tests that use the fixture share one path: YAML becomes a Collector, which runs on a background
 * thread, metrics go in through the OTLP receiver, and the result is read at a fake destination,
 * on a scraped page or in the captured log. Starting waits until the collector is up or has
 * failed, so tests can send at once. The exception from the background thread may be read only
 * after that thread is joined, which is why the tests stop the run before looking at it.
 */
#include "platform/otelcol/collector.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "platform/http/client.h"
#include "testing/fake_otlp/fake_otlp.h"
#include "testing/free_port.h"
#include "testing/log_capture.h"
#include "testing/promtool.h"
#include "testing/silent_listener.h"
#include "testing/temp_dir.h"
#include "testing/test_certs.h"

namespace sentrel::platform::otelcol {

namespace otlp_metrics = ::opentelemetry::proto::metrics::v1;

namespace otlp_logs = ::opentelemetry::proto::logs::v1;

namespace otlp_resource = ::opentelemetry::proto::resource::v1;

namespace otlp_common = ::opentelemetry::proto::common::v1;
namespace {

using ::testing::HasSubstr;
namespace ms = ::opentelemetry::proto::collector::metrics::v1;

// Probes a port by binding a throwaway socket to it on the wildcard address and closing it again,
// so a collector listener left behind on the port shows up as a failed bind.
bool CanBind(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // SO_REUSEADDR lets the bind succeed while old connections of a closed listener linger in
  // TIME_WAIT. On Linux a socket that is still listening makes the bind fail all the same, so a
  // leaked listener is still detected.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Gives the test collectors one common set of factories. "jaeger" is registered as an unsupported
// receiver, so the validation test can check that it is reported as an unknown type, in the same
// words as "attributes", which has no entry here.
FactorySet AllFactories() {
  return MakeFactorySet(
      {NopReceiverFactory(), OtlpReceiverFactory(), PrometheusSimpleReceiverFactory(),
       HostMetricsReceiverFactory(), FileLogReceiverFactory(), MemoryLimiterProcessorFactory(),
       BatchProcessorFactory(), FilterProcessorFactory(), TransformProcessorFactory(),
       OtlpGrpcExporterFactory(), PrometheusExporterFactory(), DebugExporterFactory(),
       NopExporterFactory(), UnsupportedFactory(Kind::kReceiver, "jaeger")});
}

class CollectorTest : public ::testing::Test {
 protected:
  // Writes the YAML into the fixture's directory and points the collector at it with a `file:`
  // URI. `env` supplies the values for `${env:...}` references, so a test does not have to change
  // the process environment. The file name is the same on each call, so a test that loops finishes
  // with one collector before it makes the next.
  Collector Make(const std::string& yaml, std::map<std::string, std::string> env = {}) {
    CollectorSettings s;
    s.factories = AllFactories();
    s.config.uris = {"file:" + dir_.Write("config.yaml", yaml).string()};
    s.config.env = std::move(env);
    // Collector can be neither copied nor moved. Returning a temporary works because it is
    // constructed directly in the caller's object; a named local could not be returned here.
    return Collector(std::move(s));
  }

  // Runs `c` on a thread of the test until the returned context is cancelled.
  struct Running {
    CancelableContext ctx = WithCancel(Context::Background());
    // Written by the run's thread without a lock. Read it only after `Stop`, whose join makes the
    // write visible to the test.
    std::exception_ptr error;
    std::promise<void> started;
    std::jthread thread;
    // Covers a test that leaves early through a failed ASSERT. The jthread's own destructor would
    // join as well, but it does not cancel `ctx`, so it would wait for a run that never ends.
    ~Running() { Stop(); }
    // May be called more than once: the explicit call in a test is followed by the one from the
    // destructor, where `joinable` is already false.
    void Stop() {
      ctx.Cancel();
      if (thread.joinable()) thread.join();
    }
  };
  // Runs the collector in the background and returns once it is up or has failed to start; the
  // caller tells the two apart by `error` after `Stop`. `c` is held by reference, so it must
  // outlive the returned object. Tests get this by declaring the collector first.
  std::unique_ptr<Running> Start(Collector& c) {
    auto r = std::make_unique<Running>();
    // The thread keeps the raw address of the heap object. Returning the unique_ptr moves the
    // pointer and not the object, so the address stays valid.
    r->thread = std::jthread([&c, r = r.get()] {
      // Makes sure the promise is set exactly once. A second `set_value` would throw on this
      // thread, outside the try block, and end the process. No lock is needed, as `Run` calls the
      // callback on the thread that called it.
      bool told = false;
      try {
        c.Run(r->ctx, [&] {
          told = true;
          r->started.set_value();
        });
      } catch (...) {
        // An exception leaving a thread's function would terminate the test program, so it is kept
        // for the test to inspect or rethrow.
        r->error = std::current_exception();
      }
      // Reached without the callback having run when the start failed. The waiting test must be
      // released here too, or it would block for good.
      if (!told) r->started.set_value();
    });
    // Every port is bound (or the start failed) when this returns.
    r->started.get_future().wait();
    return r;
  }

  // Sends one request with a gauge of one data point for each name, all under a single resource
  // and scope, and waits for the receiver's answer. One call therefore carries `names.size()`
  // items. Its status is how the tests see whether the pipeline took the data or refused it.
  static grpc::Status Send(int port, const std::string& scope,
                           const std::vector<std::string>& names) {
    auto channel =
        grpc::CreateChannel(fmt::format("127.0.0.1:{}", port), grpc::InsecureChannelCredentials());
    auto stub = ms::MetricsService::NewStub(channel);
    ms::ExportMetricsServiceRequest req;
    auto* sm = req.add_resource_metrics()->add_scope_metrics();
    for (const auto& n : names) {
      auto* m = sm->add_metrics();
      m->set_name(n);
      m->mutable_gauge()->add_data_points()->set_as_double(1);
    }
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    // With wait-for-ready the call waits for the connection instead of failing at once when the
    // first attempt does not succeed. The deadline set above bounds that wait to 20 seconds.
    ctx.set_wait_for_ready(true);
    // An empty scope sends no header at all, which differs from sending the header with an empty
    // value. The batching test uses this key in `metadata_keys`.
    if (!scope.empty()) ctx.AddMetadata("x-auth-scope", scope);
    ms::ExportMetricsServiceResponse resp;
    return stub->Export(&ctx, req, &resp);
  }

  testing::TempDir dir_{"otelcol-test"};
};

// Pins down expansion as a single pass. `$$` becomes `$`, a `$` before any other character than
// `{` stays as it is, and text that came from a variable is not looked at again. So a value such
// as `s3cr$t` survives whole, and `REF` yields the literal text `${env:KEY}`.
TEST(ConfmapTest, ExpandsReferencesOnce) {
  std::map<std::string, std::string> table = {{"KEY", "s3cr$t"}, {"REF", "${env:KEY}"}};
  // Returns nullopt for a name that is not in the table, which keeps unset apart from set. The
  // cases expect an unset name to expand to nothing, or to the text after `:-` when there is one.
  auto lookup = [&](const std::string& n) -> std::optional<std::string> {
    auto it = table.find(n);
    return it == table.end() ? std::nullopt : std::optional(it->second);
  };
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"${env:KEY}", "s3cr$t"},      {"a-$$-b", "a-$-b"},
      {"$${env:KEY}", "${env:KEY}"},  // an escaped reference stays a text
      {"${env:REF}", "${env:KEY}"},   // values are not expanded again
      {"${env:UNSET}", ""},          {"${env:UNSET:-dflt}", "dflt"},
      {"cost $5", "cost $5"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandReferences(c.in, lookup), c.out) << c.in;
  // References that cannot be honoured are errors and are not left in the text: a scheme other
  // than `env`, a name with a character that is not allowed, and a reference without its closing
  // brace.
  EXPECT_THROW(ExpandReferences("${file:/etc/passwd}", lookup), Error);
  EXPECT_THROW(ExpandReferences("${env:A-B}", lookup), Error);
  EXPECT_THROW(ExpandReferences("${env:KEY", lookup), Error);
}

// Within one kind a name may be claimed once, and an alias counts as a claim. The second case
// registers "otlp" first, so the clash comes from the alias of "otlp_grpc", and the message must
// name both.
TEST(FactoriesTest, RefusesDuplicates) {
  try {
    MakeFactorySet({BatchProcessorFactory(), BatchProcessorFactory()});
    // Reached only when no exception was thrown. ADD_FAILURE records the failure without throwing,
    // so the handler below does not catch it.
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "duplicate component factory \"batch\"");
  }
  try {
    MakeFactorySet({UnsupportedFactory(Kind::kExporter, "otlp"), OtlpGrpcExporterFactory()});
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "duplicate component factory \"otlp\" (alias of \"otlp_grpc\")");
  }
  // The same type in two kinds is no clash.
  EXPECT_NO_THROW(MakeFactorySet({NopReceiverFactory(), NopExporterFactory()}));
}

// What a processor hands on, kept in order.
class BatchSink : public Consumer {
 public:
  // Locked so that a processor may deliver from a task of its own while the test thread reads.
  void Consume(const Context&, Telemetry data) override {
    std::lock_guard lock(mu_);
    got_.push_back(std::move(data));
  }
  // Moves the batches out and leaves the sink empty. The caller then owns them together with their
  // memory charges, so the budget is released when the caller drops them.
  std::vector<Telemetry> Take() {
    std::lock_guard lock(mu_);
    return std::move(got_);
  }

 private:
  std::mutex mu_;
  std::vector<Telemetry> got_;
};

// Resources of scopes of point counts: for metrics, one metric per count,
// the metric types taken in turn; for logs, a scope's records are the sum of
// its counts. Every item, resource, scope and metric is told apart.
using BatchShape = std::vector<std::vector<std::vector<int>>>;

// Builds data whose items can be told apart after cutting, with item numbers stored as timestamps
// counting from 1. For metrics, `{{{3, 4}, {1}}, {{2}}}` gives resource h0 with scope s0 (m0 a
// gauge with items 1-3, m1 a sum with 4-7) and scope s1 (m2 a histogram with 8), then resource h1
// with scope s2 (m3 an exponential histogram with 9 and 10). `signal` must be metrics or logs.
Telemetry MakeBatchData(Signal signal, const BatchShape& shape) {
  Telemetry t;
  t.signal = signal;
  int scope_no = 0, metric_no = 0;
  uint64_t item = 0;
  for (size_t r = 0; r < shape.size(); ++r) {
    otlp_resource::Resource resource;
    auto* a = resource.add_attributes();
    a->set_key("host.name");
    a->mutable_value()->set_string_value(fmt::format("h{}", r));
    std::string schema = fmt::format("https://schema.invalid/{}", r);
    // One of `rm` and `rl` is set, chosen by the signal, and the code below branches on which one
    // it is.
    auto* rm = signal == Signal::kMetrics ? t.metrics.add_resource_metrics() : nullptr;
    auto* rl = signal == Signal::kLogs ? t.logs.add_resource_logs() : nullptr;
    if (rm) {
      *rm->mutable_resource() = resource;
      rm->set_schema_url(schema);
    } else {
      *rl->mutable_resource() = resource;
      rl->set_schema_url(schema);
    }
    for (const auto& counts : shape[r]) {
      otlp_common::InstrumentationScope scope;
      scope.set_name(fmt::format("s{}", scope_no++));
      scope.set_version("1.0");
      if (rl) {
        auto* sl = rl->add_scope_logs();
        *sl->mutable_scope() = scope;
        // Log records have no level that matches a metric, so the counts of a scope simply add up:
        // `{3, 4}` makes seven records in one scope.
        for (int n : counts) {
          for (int i = 0; i < n; ++i) sl->add_log_records()->set_time_unix_nano(++item);
        }
        continue;
      }
      auto* sm = rm->add_scope_metrics();
      *sm->mutable_scope() = scope;
      for (int n : counts) {
        auto* m = sm->add_metrics();
        // Counts across scopes and resources, so names never repeat and the type follows from the
        // number: m0 is a gauge, m1 a sum, and m5 a gauge again.
        int k = metric_no++;
        m->set_name(fmt::format("m{}", k));
        m->set_description(fmt::format("metric {}", k));
        m->set_unit("By");
        for (int i = 0; i < n; ++i) {
          // The `mutable_` calls run once for each point. The first selects the metric's type and
          // the later ones return the same message, so repeating the settings changes nothing.
          switch (k % 5) {
            case 0:
              m->mutable_gauge()->add_data_points()->set_time_unix_nano(++item);
              break;
            case 1:
              // Monotonicity and temporality belong to the metric and not to its points. Setting
              // them lets the comparison notice a cut that fails to copy them to the second part.
              m->mutable_sum()->set_is_monotonic(true);
              m->mutable_sum()->set_aggregation_temporality(
                  otlp_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
              m->mutable_sum()->add_data_points()->set_time_unix_nano(++item);
              break;
            case 2:
              m->mutable_histogram()->set_aggregation_temporality(
                  otlp_metrics::AGGREGATION_TEMPORALITY_DELTA);
              m->mutable_histogram()->add_data_points()->set_time_unix_nano(++item);
              break;
            case 3:
              m->mutable_exponential_histogram()->add_data_points()->set_time_unix_nano(++item);
              break;
            case 4:
              m->mutable_summary()->add_data_points()->set_time_unix_nano(++item);
              break;
          }
        }
      }
    }
  }
  return t;
}

// One line per item, in order: the item with its resource, scope and metric.
std::vector<std::string> ItemLines(const Telemetry& t) {
  std::vector<std::string> out;
  // `msg` is taken by value, so `clear` empties the children of a copy and leaves the data being
  // examined intact. What remains is the header: the message's own fields without the items below
  // it.
  auto header = [](auto msg, auto clear) {
    clear(msg);
    return msg.ShortDebugString();
  };
  for (const auto& rl : t.logs.resource_logs()) {
    auto r = header(rl, [](auto& x) { x.clear_scope_logs(); });
    for (const auto& sl : rl.scope_logs()) {
      auto s = header(sl, [](auto& x) { x.clear_log_records(); });
      for (const auto& lr : sl.log_records())
        out.push_back(r + "|" + s + "|" + lr.ShortDebugString());
    }
  }
  for (const auto& rm : t.metrics.resource_metrics()) {
    auto r = header(rm, [](auto& x) { x.clear_scope_metrics(); });
    for (const auto& sm : rm.scope_metrics()) {
      auto s = header(sm, [](auto& x) { x.clear_metrics(); });
      for (const auto& m : sm.metrics()) {
        // Shared by the metric types, which differ only in where their points live. `points` lists
        // them and `clear` removes them from the copy that becomes the header, so a line holds one
        // point and not its siblings.
        auto add = [&](const auto& points, auto clear) {
          auto h = header(m, clear);
          for (const auto& p : points)
            out.push_back(r + "|" + s + "|" + h + "|" + p.ShortDebugString());
        };
        switch (m.data_case()) {
          case otlp_metrics::Metric::kGauge:
            add(m.gauge().data_points(), [](auto& x) { x.mutable_gauge()->clear_data_points(); });
            break;
          case otlp_metrics::Metric::kSum:
            add(m.sum().data_points(), [](auto& x) { x.mutable_sum()->clear_data_points(); });
            break;
          case otlp_metrics::Metric::kHistogram:
            add(m.histogram().data_points(),
                [](auto& x) { x.mutable_histogram()->clear_data_points(); });
            break;
          case otlp_metrics::Metric::kExponentialHistogram:
            add(m.exponential_histogram().data_points(),
                [](auto& x) { x.mutable_exponential_histogram()->clear_data_points(); });
            break;
          case otlp_metrics::Metric::kSummary:
            add(m.summary().data_points(),
                [](auto& x) { x.mutable_summary()->clear_data_points(); });
            break;
          // A metric without a type has no points and gives no line.
          case otlp_metrics::Metric::DATA_NOT_SET:
            break;
        }
      }
    }
  }
  return out;
}

// Feeds one piece of data through a batch processor and checks three things at once: batch sizes,
// the unchanged sequence of items, and the memory charge. With ten items and a limit of 4 the
// batches are 4, 4 and 2.
TEST(BatchProcessorTest, CutsDataPastTheUpperLimitIntoBatchesInOrder) {
  // In the case that cuts every type, five metrics of five points hold items 1-25 and the cuts
  // come after 4, 8, 12, 16, 20 and 24. Those after 4, 8, 12, 16 and 24 fall inside m0, m1, m2, m3
  // and m4 in turn, so each point type is split once, and the last batch holds one item.
  struct Case {
    const char* name;
    Signal signal;
    BatchShape shape;
    std::vector<size_t> want;  // items per batch; the upper limit is 4
  } cases[] = {
      // The cuts fall inside the first resource, its first scope and a metric.
      {"metrics of 2.5 x max", Signal::kMetrics, {{{3, 4}, {1}}, {{2}}}, {4, 4, 2}},
      {"one metric of 2.5 x max", Signal::kMetrics, {{{10}}}, {4, 4, 2}},
      {"metrics of every type cut", Signal::kMetrics, {{{5, 5, 5, 5, 5}}}, {4, 4, 4, 4, 4, 4, 1}},
      {"metrics that fit", Signal::kMetrics, {{{1}, {2}}}, {3}},
      {"metrics at max", Signal::kMetrics, {{{2}}, {{2}}}, {4}},
      {"metrics one past max", Signal::kMetrics, {{{4}}, {{1}}}, {4, 1}},
      {"logs of 2.5 x max", Signal::kLogs, {{{3, 4}, {1}}, {{2}}}, {4, 4, 2}},
      {"logs that fit", Signal::kLogs, {{{3}}}, {3}},
      {"logs at max", Signal::kLogs, {{{4}}}, {4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `budget` and `sink` are declared before the processor, which is given pointers to them, so
    // they outlive it.
    MemoryBudget budget;
    BatchSink sink;
    // The one-hour time-out keeps the timer out of the test. What leaves the processor does so
    // because of its size or because of the shutdown.
    auto batch = BatchProcessorFactory()->CreateProcessor(
        ComponentEnv{ComponentID::Parse("batch"), log::Default(), &budget},
        json::Json{{"send_batch_size", 4}, {"send_batch_max_size", 4}, {"timeout", "1h"}}, c.signal,
        &sink);
    batch->Start(Context::Background());
    Telemetry data = MakeBatchData(c.signal, c.shape);
    // The expected lines and the byte count have to be taken now, as `data` is moved away two
    // lines further down.
    std::vector<std::string> want = ItemLines(data);
    size_t bytes = data.Bytes();
    batch->Consume(Context::Background(), std::move(data));
    batch->Shutdown();  // sends what waits for the time-out

    std::vector<Telemetry> got = sink.Take();
    std::vector<size_t> sizes;
    std::vector<std::string> items;
    size_t charged = 0;
    for (const auto& t : got) {
      sizes.push_back(t.Items());
      auto i = ItemLines(t);
      items.insert(items.end(), i.begin(), i.end());
      // Each batch must carry a share of the charge. One batch holding it all would release the
      // budget too early or too late when batches are dropped at different times.
      EXPECT_GT(t.charge.bytes(), 0u);
      charged += t.charge.bytes();
    }
    EXPECT_EQ(sizes, c.want);
    EXPECT_EQ(items, want);
    // The batches' charges are the data's, counted once.
    EXPECT_EQ(charged, bytes);
    // While the test still holds the batches, the budget counts exactly their bytes, so cutting
    // neither lost nor doubled a charge. Dropping them afterwards must bring it back to zero.
    EXPECT_EQ(budget.used(), static_cast<int64_t>(bytes));
    got.clear();
    EXPECT_EQ(budget.used(), 0);
  }
}

// Validation has to say what is wrong, not merely fail. The cases cover processor settings,
// component types, pipeline wiring, and exporter and receiver settings, and each expects a
// fragment that names the cause.
TEST_F(CollectorTest, DryRunNamesTheProblem) {
  const std::string pipeline = R"(
service:
  pipelines:
    metrics: {receivers: [nop], processors: [PROC], exporters: [nop]}
)";
  // Builds a full configuration around one processor block. `processors` is already indented to
  // sit below the `processors:` key, and `proc_id` replaces the upper-case PROC in the pipeline;
  // the lower-case `processors` there does not match the search.
  auto with = [&](const std::string& processors, const std::string& proc_id) {
    std::string p = pipeline;
    p.replace(p.find("PROC"), 4, proc_id);
    return "receivers: {nop: {}}\nexporters: {nop: {}}\nprocessors:\n" + processors + p;
  };
  struct Case {
    std::string yaml;
    const char* error;
  } cases[] = {
      {with("  filter:\n    metrics: {metric: ['Nope(name)']}\n", "filter"),
       "unknown converter \"Nope\""},
      {with("  transform:\n    metric_statements: [{context: datapoint, statements: "
            "['truncate_all(attributes, 3)']}]\n",
            "transform"),
       "unknown function \"truncate_all\""},
      {with("  transform:\n    metric_statements: [{context: datapoint, statements: "
            "['delete_key(span.attributes, \"a\")']}]\n",
            "transform"),
       "unknown path \"span.attributes\""},
      {with("  transform:\n    metric_statements: [{context: span, statements: []}]\n",
            "transform"),
       "unknown context \"span\""},
      {with("  batch: {timeout: 1s, sendbatchsize: 3}\n", "batch"), "sendbatchsize"},
      {with("  memory_limiter: {limit_mib: 10}\n", "memory_limiter"),
       "check_interval must be greater than zero"},
      {with("  attributes: {}\n", "attributes"), "unknown type: \"attributes\""},
      {"receivers: {jaeger: {}}\nexporters: {nop: {}}\nservice: {pipelines: {metrics: "
       "{receivers: [jaeger], exporters: [nop]}}}\n",
       "unknown type: \"jaeger\""},
      {"receivers: {nop: {}}\nservice: {pipelines: {metrics: {receivers: [nop]}}}\n",
       "must have at least one exporter"},
      {"receivers: {nop: {}}\nexporters: {nop: {}}\nservice: {pipelines: {metrics: "
       "{receivers: [nop], exporters: [debug]}}}\n",
       "references exporter \"debug\" which is not configured"},
      {"receivers: {nop: {}}\nexporters: {prometheus: {endpoint: '0.0.0.0:1', tls: {ca_file: "
       "''}}}\nservice: {pipelines: {metrics: {receivers: [nop], exporters: [prometheus]}}}\n",
       "a certificate and its key"},
      {"receivers: {filelog/x: {include: [a]}}\nexporters: {prometheus: {endpoint: "
       "'0.0.0.0:1'}}\nservice: {pipelines: {logs: {receivers: [filelog/x], exporters: "
       "[prometheus]}}}\n",
       "does not support logs"},
      {"receivers: {otlp: {protocols: {}}}\nexporters: {nop: {}}\nservice: {pipelines: "
       "{metrics: {receivers: [otlp], exporters: [nop]}}}\n",
       "at least one protocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    try {
      Make(c.yaml).DryRun();
      ADD_FAILURE() << "validated";
    } catch (const Error& e) {
      // Compares a substring, because the message may also name the component or the place around
      // the problem.
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
  }
}

// Sends for scopes a, b and a again within the batch time-out, so batching could merge them. With
// `metadata_keys` set, data from different header values must never share an outgoing request.
TEST_F(CollectorTest, OtlpReceiverKeepsScopesInSeparateBatchesAndWarns) {
  testing::LogCapture logs;
  testing::FakeOtlpServer fake;
  int port = testing::FreePort();
  // The template goes through fmt, so literal braces are doubled: `${{{{env:KEY}}}}` in spirit,
  // and what the collector reads is `${env:KEY}`, resolved from the map passed to `Make`.
  Collector c = Make(fmt::format(R"(
receivers:
  otlp: {{protocols: {{grpc: {{endpoint: "0.0.0.0:{}", include_metadata: true}}}}}}
processors:
  batch: {{timeout: 200ms, send_batch_size: 1000, metadata_keys: [x-auth-scope]}}
exporters:
  otlp_grpc: {{endpoint: "{}", tls: {{insecure: true}}, headers: {{x-access-key: "${{env:KEY}}"}}}}
  debug: {{verbosity: detailed}}
service:
  pipelines:
    metrics: {{receivers: [otlp], processors: [batch], exporters: [otlp_grpc, debug]}}
)",
                                 port, fake.address()),
                     {{"KEY", "k-123"}});
  auto run = Start(c);
  ASSERT_TRUE(Send(port, "a", {"a1"}).ok());
  ASSERT_TRUE(Send(port, "b", {"b1"}).ok());
  ASSERT_TRUE(Send(port, "a", {"a2"}).ok());
  // Reduces a request to one letter for each metric, so a1 and a2 sent together read "aa". A
  // string of one repeated letter means one scope.
  auto points = [](const testing::OtlpRequest& r) {
    std::string names;
    for (const auto& rm : r.metrics.resource_metrics()) {
      for (const auto& sm : rm.scope_metrics()) {
        for (const auto& m : sm.metrics()) names += m.name()[0];
      }
    }
    return names;
  };
  ASSERT_TRUE(fake.WaitFor(WithTimeout(Context::Background(), std::chrono::seconds(20)),
                           [&](const auto& reqs) {
                             // Counts points and not requests: a1 and a2 may travel together or
                             // apart, depending on when the 200 ms time-out falls.
                             size_t n = 0;
                             for (const auto& r : reqs) n += points(r).size();
                             return n == 3;
                           }))
      << logs.Text();
  for (const auto& r : fake.Requests()) {
    std::string p = points(r);
    EXPECT_TRUE(p.find_first_not_of('a') == std::string::npos ||
                p.find_first_not_of('b') == std::string::npos)
        << "one batch mixes scopes: " << p;
    EXPECT_EQ(r.Header("x-access-key"), "k-123");
  }
  run->Stop();
  ASSERT_FALSE(run->error);
  // The receiver listens on the wildcard address with neither TLS nor authentication, and the
  // start-up log has to say so.
  EXPECT_GE(logs.Count("OTLP receiver listens without TLS or authentication: it accepts data "
                       "from anyone who can reach the port"),
            1);
  // The access key is sent to the destination as a header, but its value must not appear in the
  // log.
  EXPECT_THAT(logs.Text(), ::testing::Not(HasSubstr("k-123")));
  // The debug exporter writes at info level, below the collector's minimum.
  EXPECT_EQ(logs.Count("MetricsExporter"), 0);
}

// Walks through the ways an exporter gives up on data: refused at a full queue, or dropped once
// the retry window of 3 seconds has passed.
TEST_F(CollectorTest, ExporterRetriesWithBackoffThenDropsPastTheQueueBound) {
  testing::LogCapture logs;
  testing::FakeOtlpServer fake;
  // Over a million failures, far more than the retries in this test can use up, so the destination
  // stays down throughout.
  fake.FailNext(1 << 20);
  int port = testing::FreePort();
  Collector c = Make(fmt::format(R"(
receivers:
  otlp: {{protocols: {{grpc: {{endpoint: "127.0.0.1:{}"}}}}}}
exporters:
  otlp_grpc:
    endpoint: "{}"
    tls: {{insecure: true}}
    sending_queue: {{queue_size: 1}}
    retry_on_failure: {{initial_interval: 20ms, max_interval: 40ms, max_elapsed_time: 3s}}
service:
  pipelines:
    metrics: {{receivers: [otlp], exporters: [otlp_grpc]}}
)",
                                 port, fake.address()));
  auto run = Start(c);
  // The first request is being retried, the second waits in the queue of one,
  // the later ones are refused.
  int refused = 0;
  // How many of the six are refused depends on how fast the exporter takes the first one off the
  // queue, so the check below asks for at least one.
  for (int i = 0; i < 6; ++i) refused += !Send(port, "", {"m"}).ok();
  EXPECT_GE(refused, 1);
  EXPECT_TRUE(logs.WaitFor("Dropping data because sending_queue is full", 1));
  EXPECT_TRUE(logs.WaitFor("Exporting failed. Will retry the request after interval.", 2));
  EXPECT_TRUE(logs.WaitFor("Exporting failed. Dropping data.", 1));
  // The two retry entries and the final drop each follow a failed call, which makes three the
  // least the destination can have seen.
  EXPECT_GE(fake.failed(), 3);
  for (const auto& e : logs.Entries()) {
    if (e.value("msg", "") == "Dropping data because sending_queue is full") {
      // Each request carries one metric with one point, so a refused request accounts for one
      // item.
      EXPECT_EQ(e.value("dropped_items", 0), 1);
    }
  }
  run->Stop();
  EXPECT_FALSE(run->error);
}

// A destination down for longer than `max_elapsed_time`: the batch being
// tried when the window ends is dropped, those waiting in the queue meanwhile
// keep their whole window and arrive in order when it comes back, and one
// past `queue_size` is refused. With `max_elapsed_time: 0` the first batch
// is tried until it is taken.
TEST_F(CollectorTest, ExporterKeepsWhatItsQueueHeldThroughAnOutageLongerThanItsWindow) {
  // With "1s", "a" is given up about one second into an outage of 1.5 seconds. Only then does the
  // window of "b" begin, so it has about half a second left when the destination returns, and
  // "bcd" arrives. With "0s" there is no window and "a" arrives too.
  struct OutageCase {
    const char* max_elapsed_time;
    const char* arrived;  // the first letters of the batches, in order
    int dropped;          // batches dropped after their retries
  } cases[] = {
      {"1s", "bcd", 1},
      {"0s", "abcd", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.max_elapsed_time);
    testing::LogCapture logs;
    testing::FakeOtlpServer fake;
    fake.FailNext(1 << 20);
    int port = testing::FreePort();
    // Equal intervals, a multiplier of 1 and no randomisation make the retry delay a constant 25
    // ms, so the timing of the test depends on the window alone.
    Collector c = Make(fmt::format(R"(
receivers:
  otlp: {{protocols: {{grpc: {{endpoint: "127.0.0.1:{}"}}}}}}
exporters:
  otlp_grpc:
    endpoint: "{}"
    tls: {{insecure: true}}
    sending_queue: {{queue_size: 3}}
    retry_on_failure:
      initial_interval: 25ms
      max_interval: 25ms
      multiplier: 1
      randomization_factor: 0
      max_elapsed_time: {}
service:
  pipelines:
    metrics: {{receivers: [otlp], exporters: [otlp_grpc]}}
)",
                                   port, fake.address(), tc.max_elapsed_time));
    auto run = Start(c);
    ASSERT_TRUE(Send(port, "", {"a"}).ok());
    // Waiting for the first call shows that "a" has left the queue. Otherwise it might still take
    // one of the three places and "d" would be refused.
    ASSERT_TRUE(fake.WaitForCalls(WithTimeout(Context::Background(), std::chrono::seconds(10)), 1));
    // "a" is being tried; the queue of three holds the next ones and refuses
    // the one after them.
    for (const char* name : {"b", "c", "d"}) ASSERT_TRUE(Send(port, "", {name}).ok()) << name;
    // The refusal has to reach the sender as a failed call, and be logged, instead of the data
    // vanishing silently.
    EXPECT_FALSE(Send(port, "", {"e"}).ok());
    EXPECT_EQ(logs.Count("Dropping data because sending_queue is full"), 1);
    // The outage lasts half a window longer than "a"'s retries may.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Ends the outage: calls from now on succeed.
    fake.FailNext(0);
    auto arrived = [&] {
      std::string names;
      for (const auto& r : fake.Requests()) {
        for (const auto& rm : r.metrics.resource_metrics()) {
          for (const auto& sm : rm.scope_metrics()) {
            for (const auto& m : sm.metrics()) names += m.name();
          }
        }
      }
      return names;
    };
    // There is no batch processor in the pipeline, so each batch is one request, and the number of
    // letters expected is the number of requests to wait for.
    EXPECT_TRUE(fake.WaitFor(WithTimeout(Context::Background(), std::chrono::seconds(10)),
                             [&](const auto& reqs) { return reqs.size() >= strlen(tc.arrived); }))
        << arrived() << "\n"
        << logs.Text();
    // Before the stop, which may cut the last answer short.
    int dropped = logs.Count("Exporting failed. Dropping data.");
    run->Stop();
    EXPECT_FALSE(run->error);
    EXPECT_EQ(arrived(), tc.arrived) << logs.Text();
    EXPECT_EQ(dropped, tc.dropped) << logs.Text();
  }
}

// Retrying must not alter, split or duplicate the data. The destination fails twice and then has
// to receive exactly one request, equal to the one that was sent.
TEST_F(CollectorTest, ExporterSendsAQueuedBatchUnchangedAfterRetries) {
  testing::LogCapture logs;
  testing::FakeOtlpServer fake;
  fake.FailNext(2);
  int port = testing::FreePort();
  Collector c = Make(fmt::format(R"(
receivers:
  otlp: {{protocols: {{grpc: {{endpoint: "127.0.0.1:{}"}}}}}}
exporters:
  otlp_grpc:
    endpoint: "{}"
    tls: {{insecure: true}}
    retry_on_failure: {{initial_interval: 20ms, max_interval: 40ms, max_elapsed_time: 10s}}
service:
  pipelines:
    metrics: {{receivers: [otlp], exporters: [otlp_grpc]}}
)",
                                 port, fake.address()));
  auto run = Start(c);
  ASSERT_TRUE(Send(port, "", {"first", "second"}).ok());
  ASSERT_TRUE(fake.WaitFor(WithTimeout(Context::Background(), std::chrono::seconds(20)),
                           [](const auto& reqs) { return !reqs.empty(); }))
      << logs.Text();
  run->Stop();
  EXPECT_EQ(fake.failed(), 2);
  // Rebuilds by hand the request that `Send` makes for these two names. Keep the two in step, as
  // the comparison below is on serialised bytes.
  ms::ExportMetricsServiceRequest want;
  auto* sm = want.add_resource_metrics()->add_scope_metrics();
  for (const char* n : {"first", "second"}) {
    auto* m = sm->add_metrics();
    m->set_name(n);
    m->mutable_gauge()->add_data_points()->set_as_double(1);
  }
  auto got = fake.Requests();
  // An ASSERT, because the next check reads the first element.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].metrics.SerializeAsString(), want.SerializeAsString())
      << got[0].metrics.DebugString();
}

// Waits until the log holds `n` entries with message `msg`, for as long as a
// loaded machine may take.
bool WaitForLog(const testing::LogCapture& logs, const std::string& msg, int n) {
  const auto until = SteadyClock::now() + std::chrono::seconds(60);
  // Counts before looking at the clock, so an entry that is already there succeeds at once. More
  // than `n` entries are accepted as well.
  while (logs.Count(msg) < n) {
    if (SteadyClock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The first letters of the metrics the destination received, in order.
std::string Arrived(const testing::FakeOtlpServer& fake) {
  // Joins whole names. The tests send names of one letter, so the string reads as the order of the
  // batches, such as "abc".
  std::string names;
  for (const auto& r : fake.Requests()) {
    for (const auto& rm : r.metrics.resource_metrics()) {
      for (const auto& sm : rm.scope_metrics()) {
        for (const auto& m : sm.metrics()) names += m.name();
      }
    }
  }
  return names;
}

// A destination that refuses connections and then comes back on its port:
// the batch being retried goes out as soon as the channel connects again,
// well before the long delay its back-off drew, and nothing is dropped
// while the batch's window lasts. In the second case, that long delay would
// end past the window.
TEST_F(CollectorTest, ExporterSendsSoonAfterItsDestinationComesBack) {
  // The back-off waits 1 s after the first failure and 1 s x 30 = 30 s after the second, still
  // below the 5-minute cap. A window of 20 s ends before that delay would, so in the second case
  // sleeping it out would lose the batch.
  for (const char* max_elapsed_time : {"5m", "20s"}) {
    SCOPED_TRACE(max_elapsed_time);
    testing::LogCapture logs;
    // Nothing listens on this port until the fake server is created further down, so connections
    // are refused at first.
    const int dest = testing::FreePort();
    int port = testing::FreePort();
    Collector c = Make(fmt::format(R"(
receivers:
  otlp: {{protocols: {{grpc: {{endpoint: "127.0.0.1:{}"}}}}}}
exporters:
  otlp_grpc:
    endpoint: "127.0.0.1:{}"
    tls: {{insecure: true}}
    retry_on_failure:
      initial_interval: 1s
      max_interval: 5m
      multiplier: 30
      randomization_factor: 0
      max_elapsed_time: {}
service:
  pipelines:
    metrics: {{receivers: [otlp], exporters: [otlp_grpc]}}
)",
                                   port, dest, max_elapsed_time));
    auto run = Start(c);
    ASSERT_TRUE(Send(port, "", {"a"}).ok());
    const std::string retry = "Exporting failed. Will retry the request after interval.";
    ASSERT_TRUE(WaitForLog(logs, retry, 1)) << logs.Text();
    // These two wait in the queue behind "a", and they too must arrive, in order, once the
    // destination is back.
    for (const char* name : {"b", "c"}) ASSERT_TRUE(Send(port, "", {name}).ok()) << name;
    // The second failure draws the long delay (30 s).
    ASSERT_TRUE(WaitForLog(logs, retry, 2)) << logs.Text();
    // Taken before the server starts, so the measured gap includes its start and cannot be
    // negative.
    const TimePoint back = SteadyClock::now();
    testing::FakeOtlpServer fake(dest);
    EXPECT_TRUE(fake.WaitFor(WithTimeout(Context::Background(), std::chrono::seconds(60)),
                             [](const auto& reqs) { return reqs.size() >= 3; }))
        << Arrived(fake) << "\n"
        << logs.Text();
    auto calls = fake.CallTimes();
    ASSERT_FALSE(calls.empty());
    // Ten seconds leaves room for a slow machine and is still well below the 30-second delay, so
    // passing shows that the reconnection and not the timer set off the retry.
    EXPECT_LE(calls.front() - back, std::chrono::seconds(10)) << logs.Text();
    int dropped = logs.Count("Exporting failed. Dropping data.");
    // Stopped explicitly, since `fake` is declared after `run` and would otherwise be destroyed
    // while the collector still sends to it.
    run->Stop();
    EXPECT_FALSE(run->error);
    EXPECT_EQ(Arrived(fake), "abc") << logs.Text();
    EXPECT_EQ(dropped, 0) << logs.Text();
  }
}

// A server that says when to retry (a RetryInfo in the status's details) is
// retried after that delay, at most max_interval, whatever the code;
// RESOURCE_EXHAUSTED without one is not retried.
TEST_F(CollectorTest, ExporterRetriesAfterTheDelayTheServerGives) {
  // A case without `retry_delay` sends a bare status. The last case asks for 876,000 hours, about
  // a century, and must be retried after the 2 s of `max_interval`.
  struct DelayCase {
    grpc::StatusCode code;
    std::optional<Duration> retry_delay;
    Duration waited;  // at least, between the refusal and the retry; 0: no retry
  } cases[] = {
      {grpc::StatusCode::RESOURCE_EXHAUSTED, std::nullopt, Duration::zero()},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, std::chrono::milliseconds(1500),
       std::chrono::milliseconds(1500)},
      {grpc::StatusCode::UNAVAILABLE, std::chrono::milliseconds(1500),
       std::chrono::milliseconds(1500)},
      // Past max_interval: the server's delay is cut to it.
      {grpc::StatusCode::UNAVAILABLE, std::chrono::hours(24 * 365 * 100), std::chrono::seconds(2)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << "code " << tc.code << ", delay "
                                      << (tc.retry_delay ? tc.retry_delay->count() : -1));
    testing::LogCapture logs;
    testing::FakeOtlpServer fake;
    // Fails the first call only, so at most one retry is needed and the call times hold the
    // refusal and what followed it.
    fake.FailNext(1, tc.code, tc.retry_delay);
    int port = testing::FreePort();
    // The exporter's own first delay is 20 ms, so a wait of 1.5 s or more can only come from the
    // server's answer. The window is switched off so that it cannot drop the batch.
    Collector c = Make(fmt::format(R"(
receivers:
  otlp: {{protocols: {{grpc: {{endpoint: "127.0.0.1:{}"}}}}}}
exporters:
  otlp_grpc:
    endpoint: "{}"
    tls: {{insecure: true}}
    retry_on_failure: {{initial_interval: 20ms, max_interval: 2s, max_elapsed_time: 0s}}
service:
  pipelines:
    metrics: {{receivers: [otlp], exporters: [otlp_grpc]}}
)",
                                   port, fake.address()));
    auto run = Start(c);
    ASSERT_TRUE(Send(port, "", {"a"}).ok());
    // The case without a retry: the batch is dropped at the first refusal, with no retry entry in
    // the log and the server's code in the drop entry.
    if (tc.waited == Duration::zero()) {
      EXPECT_TRUE(WaitForLog(logs, "Exporting failed. Dropping data.", 1)) << logs.Text();
      EXPECT_EQ(logs.Count("Exporting failed. Will retry the request after interval."), 0);
      for (const auto& e : logs.Entries()) {
        if (e.value("msg", "") == "Exporting failed. Dropping data.") {
          EXPECT_EQ(e.value("code", 0), static_cast<int>(tc.code));
        }
      }
      // A later batch still goes out: only the refused one was given up.
      ASSERT_TRUE(Send(port, "", {"b"}).ok());
      EXPECT_TRUE(fake.WaitFor(WithTimeout(Context::Background(), std::chrono::seconds(60)),
                               [](const auto& reqs) { return !reqs.empty(); }));
      run->Stop();
      EXPECT_EQ(Arrived(fake), "b");
      // One call for the refused "a" and one for "b"; a hidden retry of "a" would make three.
      EXPECT_EQ(fake.CallTimes().size(), 2u);
      continue;
    }
    EXPECT_TRUE(fake.WaitFor(WithTimeout(Context::Background(), std::chrono::seconds(60)),
                             [](const auto& reqs) { return !reqs.empty(); }))
        << logs.Text();
    run->Stop();
    auto calls = fake.CallTimes();
    // An ASSERT, because the gap below reads both elements.
    ASSERT_EQ(calls.size(), 2u) << logs.Text();
    // Only a lower bound is checked, since a loaded machine may retry later than asked but must
    // not retry earlier.
    EXPECT_GE(calls[1] - calls[0], tc.waited) << logs.Text();
    EXPECT_EQ(Arrived(fake), "a");
  }
}

// A receiver's port that is taken: the start fails, and the log never said
// that the receiver listens.
TEST_F(CollectorTest, OtlpReceiverOnATakenPortIsNeverSaidToListen) {
  for (const char* protocol : {"grpc", "http"}) {
    SCOPED_TRACE(protocol);
    testing::LogCapture logs;
    // Holds the port for the whole round, so the receiver's own bind has to fail.
    testing::SilentListener taken;
    Collector c = Make(fmt::format(R"(
receivers:
  otlp: {{protocols: {{{}: {{endpoint: "127.0.0.1:{}"}}}}}}
exporters:
  nop: {{}}
service:
  pipelines:
    metrics: {{receivers: [otlp], exporters: [nop]}}
)",
                                   protocol, taken.port()));
    auto run = Start(c);
    // Joins the thread of the failed run, after which `error` may be read.
    run->Stop();
    // Rethrowing a null exception pointer is undefined behaviour, so the test must not go on
    // without an error.
    ASSERT_TRUE(run->error);
    try {
      std::rethrow_exception(run->error);
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr("failed to start receiver"));
    }
    // The warning that the receiver listens may be logged only after the bind succeeded; logged
    // earlier, it would appear here for a port the receiver never got.
    EXPECT_EQ(logs.Count("OTLP receiver listens without TLS or authentication: it accepts data "
                         "from anyone who can reach the port"),
              0)
        << logs.Text();
  }
}

// An HTTPS GET trusting `ca_pem`, through curl.
std::string HttpsGet(int port, const std::string& ca_path) {
  // The URL uses `localhost` because curl checks the host name against the certificate. With `-sS`
  // errors go to stderr, which the pipe does not read, so a failed request gives an empty body.
  std::string cmd =
      fmt::format("curl -sS --max-time 20 --cacert {} https://localhost:{}/metrics", ca_path, port);
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Sends a gauge, a counter and a histogram through the pipeline and scrapes them back, once over
// HTTP and once over HTTPS, to check the naming rules and that promtool accepts the page.
TEST_F(CollectorTest, PrometheusExporterPassesPromtoolOverPlainAndTls) {
  testing::TestCA ca;
  auto cert = ca.Issue("localhost", {"localhost"}, {"127.0.0.1"}, {});
  std::string cert_path = dir_.Write("tls.crt", cert.cert_pem).string();
  std::string key_path = dir_.Write("tls.key", cert.key_pem).string();
  std::string ca_path = dir_.Write("ca.crt", ca.ca().cert_pem).string();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    int in = testing::FreePort(), out = testing::FreePort();
    // Begins with a comma because it is spliced into the exporter's settings right after the
    // namespace. It enters the larger template as an argument, so its braces are not interpreted a
    // second time.
    std::string tls_yaml =
        tls ? fmt::format(", tls: {{ca_file: '', cert_file: '{}', key_file: '{}'}}", cert_path,
                          key_path)
            : "";
    Collector c = Make(fmt::format(R"(
receivers:
  otlp: {{protocols: {{grpc: {{endpoint: "127.0.0.1:{}"}}}}}}
exporters:
  prometheus: {{endpoint: "127.0.0.1:{}", namespace: sentrel{}}}
service:
  pipelines:
    metrics: {{receivers: [otlp], exporters: [prometheus]}}
)",
                                   in, out, tls_yaml));
    auto run = Start(c);
    auto channel =
        grpc::CreateChannel(fmt::format("127.0.0.1:{}", in), grpc::InsecureChannelCredentials());
    auto stub = ms::MetricsService::NewStub(channel);
    ms::ExportMetricsServiceRequest req;
    auto* rm = req.add_resource_metrics();
    auto* kv = rm->mutable_resource()->add_attributes();
    // The resource's service name comes out as the label `job="db"` on the series checked below.
    kv->set_key("service.name");
    kv->mutable_value()->set_string_value("db");
    auto* sm = rm->add_scope_metrics();
    auto* g = sm->add_metrics();
    // Dots become underscores and the namespace goes in front, giving
    // `sentrel_system_cpu_utilization`; the attribute key `cpu.state` becomes `cpu_state` in the
    // same way.
    g->set_name("system.cpu.utilization");
    g->set_description("CPU use.");
    auto* dp = g->mutable_gauge()->add_data_points();
    dp->set_as_double(0.25);
    auto* a = dp->add_attributes();
    a->set_key("cpu.state");
    a->mutable_value()->set_string_value("user");
    auto* s = sm->add_metrics();
    s->set_name("postgres.xact.commits");
    s->set_description("Commits.");
    // A monotonic sum is exposed as a counter, and its name gains the `_total` suffix expected
    // below.
    s->mutable_sum()->set_is_monotonic(true);
    s->mutable_sum()->add_data_points()->set_as_int(12);
    auto* h = sm->add_metrics();
    h->set_name("query.seconds");
    h->set_description("Query time.");
    auto* hp = h->mutable_histogram()->add_data_points();
    hp->set_count(3);
    hp->set_sum(1.5);
    // One bound makes two buckets, up to 0.5 and above it. Their counts 1 and 2 add up to the
    // total of 3, and the bucket with `le="0.5"` reads 1.
    hp->add_explicit_bounds(0.5);
    hp->add_bucket_counts(1);
    hp->add_bucket_counts(2);
    grpc::ClientContext call;
    call.set_wait_for_ready(true);
    call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    ms::ExportMetricsServiceResponse resp;
    // The page is scraped right after this answer without waiting, so the test relies on the data
    // having reached the exporter by the time the receiver replies.
    ASSERT_TRUE(stub->Export(&call, req, &resp).ok());

    std::string body;
    if (tls) {
      body = HttpsGet(out, ca_path);
    } else {
      http::Client client;
      body = client
                 .Do(Context::Background(),
                     {"GET", fmt::format("http://127.0.0.1:{}/metrics", out), {}, {}})
                 .body;
    }
    EXPECT_THAT(body, HasSubstr("sentrel_system_cpu_utilization{cpu_state=\"user\",job=\"db\"} "
                                "0.25"));
    EXPECT_THAT(body, HasSubstr("# TYPE sentrel_postgres_xact_commits_total counter"));
    EXPECT_THAT(body, HasSubstr("sentrel_query_seconds_bucket{job=\"db\",le=\"0.5\"} 1"));
    auto check = testing::PromtoolCheckMetrics(body);
    EXPECT_EQ(check.status, 0) << check.output << body;
    run->Stop();
    EXPECT_FALSE(run->error);
  }
}

// One HTTP receiver serves two pipelines, with the path choosing the signal. Two valid posts must
// arrive, and two bad ones must be refused with the fitting status.
TEST_F(CollectorTest, OtlpHttpReceiverTakesMetricsAndLogs) {
  testing::FakeOtlpServer fake;
  int port = testing::FreePort();
  Collector c = Make(fmt::format(R"(
receivers:
  otlp: {{protocols: {{http: {{endpoint: "127.0.0.1:{}"}}}}}}
exporters:
  otlp_grpc: {{endpoint: "{}", tls: {{insecure: true}}}}
service:
  pipelines:
    metrics: {{receivers: [otlp], exporters: [otlp_grpc]}}
    logs: {{receivers: [otlp], exporters: [otlp_grpc]}}
)",
                                 port, fake.address()));
  auto run = Start(c);
  otlp_metrics::MetricsData metrics;
  auto* m = metrics.add_resource_metrics()->add_scope_metrics()->add_metrics();
  m->set_name("m");
  m->mutable_gauge()->add_data_points()->set_as_double(1);
  otlp_logs::LogsData logs;
  logs.add_resource_logs()->add_scope_logs()->add_log_records()->set_severity_text("WARN");
  http::Client::Options opts;
  // Keeps proxy settings in the environment from diverting requests meant for the loopback
  // address.
  opts.proxy_from_environment = false;
  http::Client client(opts);
  auto post = [&](const std::string& path, const std::string& type, const std::string& body) {
    return client.Do(
        Context::Background(),
        {"POST", fmt::format("http://127.0.0.1:{}{}", port, path), {{"Content-Type", type}}, body});
  };
  EXPECT_EQ(post("/v1/metrics", "application/x-protobuf", metrics.SerializeAsString()).status, 200);
  EXPECT_EQ(post("/v1/logs", "application/x-protobuf", logs.SerializeAsString()).status, 200);
  // An unsupported content type is refused as such, before the body matters.
  EXPECT_EQ(post("/v1/metrics", "text/plain", "{}").status, 415);
  // Both bytes have their continuation bit set, so the first protobuf tag never ends and parsing
  // fails.
  EXPECT_EQ(post("/v1/metrics", "application/x-protobuf", "\xff\xff").status, 400);
  // Exactly two requests: the refused posts must not reach the destination.
  ASSERT_TRUE(fake.WaitFor(WithTimeout(Context::Background(), std::chrono::seconds(20)),
                           [](const auto& reqs) { return reqs.size() == 2; }));
  auto reqs = fake.Requests();
  int logs_seen = 0;
  // Metrics and logs travel through separate pipelines and may arrive in either order, so each
  // request is recognised by its signal and not by its position.
  for (const auto& r : reqs) {
    if (r.is_logs) {
      ++logs_seen;
      EXPECT_EQ(r.logs.resource_logs(0).scope_logs(0).log_records(0).severity_text(), "WARN");
    } else {
      EXPECT_EQ(r.metrics.resource_metrics(0).scope_metrics(0).metrics(0).name(), "m");
    }
  }
  EXPECT_EQ(logs_seen, 1);
  run->Stop();
  EXPECT_FALSE(run->error);
}

// Runs a pipeline with several listeners and timers, some of them set to an hour, and stops it. A
// task that waited for its timer instead of for the cancellation would make `Stop` hang.
TEST_F(CollectorTest, CancellationEndsEveryTaskAndFreesThePorts) {
  testing::FakeOtlpServer fake;
  int grpc_port = testing::FreePort(), http_port = testing::FreePort(),
      prom_port = testing::FreePort(), scrape_port = testing::FreePort();
  Collector c = Make(fmt::format(R"(
receivers:
  otlp: {{protocols: {{grpc: {{endpoint: "0.0.0.0:{}"}}, http: {{endpoint: "0.0.0.0:{}"}}}}}}
  prometheus_simple: {{endpoint: "127.0.0.1:{}", collection_interval: 1h, tls: {{insecure: true}}}}
processors:
  batch: {{timeout: 1h}}
  memory_limiter: {{check_interval: 1s, limit_mib: 64, spike_limit_mib: 8}}
exporters:
  otlp_grpc: {{endpoint: "{}", tls: {{insecure: true}}}}
  prometheus: {{endpoint: "0.0.0.0:{}"}}
service:
  pipelines:
    metrics: {{receivers: [otlp, prometheus_simple], processors: [memory_limiter, batch],
               exporters: [otlp_grpc, prometheus]}}
)",
                                 grpc_port, http_port, scrape_port, fake.address(), prom_port));
  // A dry run must leave the collector usable: the same object is started on the next line, and
  // its ports must still be free.
  EXPECT_NO_THROW(c.DryRun());
  auto run = Start(c);
  // Data waits in the batch (its time-out is an hour) when the run ends.
  ASSERT_TRUE(Send(grpc_port, "a", {"m"}).ok());
  run->Stop();
  EXPECT_FALSE(run->error);
  // `scrape_port` is left out because the collector only connects to it as a scrape target and
  // never binds it.
  for (int p : {grpc_port, http_port, prom_port}) EXPECT_TRUE(CanBind(p)) << p;
  // The batch was flushed to the exporters on the way out or dropped with
  // them; in either case nothing runs any more and the fake saw at most it.
  EXPECT_LE(fake.Requests().size(), 1u);
}

// The OTLP exporter's certificate files are read at its start: one that is a
// FIFO or a device fails the start instead of holding it or filling the
// memory.
TEST_F(CollectorTest, ExporterTlsFilesThatAreNotRegularFilesFailTheStart) {
  // Opening a FIFO for reading blocks until something opens it for writing, which never happens
  // here; `/dev/zero` can be read without end. Both have to be refused by file type, before any
  // read.
  std::string fifo = (dir_.path() / "ca.pem").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    Collector c = Make(fmt::format(R"(
receivers: {{nop: {{}}}}
exporters:
  otlp_grpc: {{endpoint: "127.0.0.1:1", tls: {{ca_file: "{}"}}}}
service:
  pipelines:
    metrics: {{receivers: [nop], exporters: [otlp_grpc]}}
)",
                                   path));
    // Bounded, so that a start that goes through ends the run.
    auto ctx = WithTimeout(Context::Background(), std::chrono::seconds(10));
    try {
      // Runs on the test's own thread, as the start is expected to fail and throw from here.
      c.Run(ctx);
      ADD_FAILURE() << "started";
    } catch (const Error& e) {
      // The message has to hold the path and the reason. The words between the two fragments name
      // the kind of file, which differs between the two cases.
      EXPECT_THAT(e.what(), HasSubstr("read " + path + ": is a "));
      EXPECT_THAT(e.what(), HasSubstr(", not a regular file"));
    }
  }
}

// Exporters start before receivers, so the Prometheus exporter already holds its port when the
// OTLP receiver finds its own taken. The failure has to be thrown and the exporter's port given
// back.
TEST_F(CollectorTest, AStartFailureIsThrownAndUndone) {
  int prom_port = testing::FreePort();
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so the port is 0 and the kernel picks a free one; `getsockname` below reads
  // back which one it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(busy, 1);
  socklen_t len = sizeof a;
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  Collector c = Make(fmt::format(R"(
receivers:
  otlp: {{protocols: {{http: {{endpoint: "0.0.0.0:{}"}}}}}}
exporters:
  prometheus: {{endpoint: "0.0.0.0:{}"}}
service:
  pipelines:
    metrics: {{receivers: [otlp], exporters: [prometheus]}}
)",
                                 ntohs(a.sin_port), prom_port));
  // This context is never cancelled, so `Run` returns here only because the start fails.
  EXPECT_THROW(c.Run(Context::Background()), Error);
  EXPECT_TRUE(CanBind(prom_port));
  ::close(busy);
}

}  // namespace
}  // namespace sentrel::platform::otelcol
