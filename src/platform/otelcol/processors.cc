// The processors: memory_limiter, batch, filter and transform.
#include <fmt/format.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/otelcol/component.h"
#include "platform/otelcol/ottl.h"

namespace sentrel::platform::otelcol {

namespace otlp_metrics = ::opentelemetry::proto::metrics::v1;

namespace otlp_logs = ::opentelemetry::proto::logs::v1;

namespace otlp_common = ::opentelemetry::proto::common::v1;
namespace {

using KVs = google::protobuf::RepeatedPtrField<otlp_common::KeyValue>;

template <typename Settings, typename Make>
class ProcessorFactory : public Factory {
 public:
  ProcessorFactory(std::string type, Make make, bool logs = true)
      : type_(std::move(type)), make_(std::move(make)), logs_(logs) {}
  Kind kind() const override { return Kind::kProcessor; }
  std::string type() const override { return type_; }
  bool Supports(Signal s) const override { return s == Signal::kMetrics || logs_; }
  void Validate(const json::Json& config) const override {
    Settings s = DecodeSettings<Settings>(config);
    s.Check();
  }
  std::unique_ptr<Processor> CreateProcessor(const ComponentEnv& env, const json::Json& config,
                                             Signal signal, Consumer* next) const override {
    Settings s = DecodeSettings<Settings>(config);
    s.Check();
    return make_(env, std::move(s), signal, next);
  }

 private:
  std::string type_;
  Make make_;
  bool logs_;
};

template <typename Settings, typename Make>
FactoryPtr MakeProcessorFactory(std::string type, Make make) {
  return std::make_shared<ProcessorFactory<Settings, Make>>(std::move(type), std::move(make));
}

// ---- memory_limiter ----

struct MemoryLimiterSettings {
  Duration check_interval{0};
  int64_t limit_mib = 0;
  int64_t spike_limit_mib = 0;
  int64_t limit_percentage = 0;
  int64_t spike_limit_percentage = 0;
  static constexpr auto kFields = json::Fields{
      json::Field{"check_interval", &MemoryLimiterSettings::check_interval},
      json::Field{"limit_mib", &MemoryLimiterSettings::limit_mib},
      json::Field{"spike_limit_mib", &MemoryLimiterSettings::spike_limit_mib},
      json::Field{"limit_percentage", &MemoryLimiterSettings::limit_percentage},
      json::Field{"spike_limit_percentage", &MemoryLimiterSettings::spike_limit_percentage},
  };
  void Check() const {
    if (check_interval <= Duration::zero()) {
      throw Error("check_interval must be greater than zero");
    }
    if (limit_mib <= 0 && limit_percentage <= 0) {
      throw Error("limit_mib or limit_percentage must be greater than zero");
    }
    if (limit_mib > 0 && spike_limit_mib >= limit_mib) {
      throw Error("spike_limit_mib must be smaller than limit_mib");
    }
    if (limit_percentage > 100 || spike_limit_percentage >= 100 ||
        (limit_percentage > 0 && spike_limit_percentage >= limit_percentage)) {
      throw Error(
          "limit_percentage and spike_limit_percentage must be percentages, the spike "
          "smaller");
    }
  }
  // The soft limit in bytes: data is refused while the held bytes pass it.
  int64_t SoftLimitBytes() const {
    if (limit_mib > 0) return (limit_mib - spike_limit_mib) << 20;
    int64_t total = static_cast<int64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGE_SIZE);
    return total / 100 * (limit_percentage - spike_limit_percentage);
  }
};

// Refuses data while the collector holds more than the soft limit: the
// limiter counts the telemetry the collector holds, decoded where it is held
// decoded, not the process's resident memory, which the agent's other
// components share. The soft limit also bounds the budget that receivers
// count a request in before they decode it, so that requests in flight count
// too and one past the limit is refused before it takes its room.
class MemoryLimiter : public Processor {
 public:
  MemoryLimiter(const ComponentEnv& env, MemoryLimiterSettings s, Consumer* next)
      : env_(env), soft_(s.SoftLimitBytes()), next_(next) {
    if (env_.memory) env_.memory->LimitTo(soft_);
  }
  void Consume(const Context& ctx, Telemetry data) override {
    int64_t used = env_.memory ? env_.memory->used() : 0;
    // Charged data is in `used` already.
    size_t uncounted = data.charge ? 0 : data.Bytes();
    if (used + static_cast<int64_t>(uncounted) > soft_) {
      env_.log.Warn()
          .Str("processor", env_.id.String())
          .Int("held_bytes", used)
          .Int("limit_bytes", soft_)
          .Msg("memory usage is above the soft limit, refusing data");
      throw RefusedError("data refused due to high memory usage");
    }
    if (!data.charge && env_.memory) data.charge = MemoryCharge::Add(env_.memory, uncounted);
    next_->Consume(ctx, std::move(data));
  }

 private:
  ComponentEnv env_;
  int64_t soft_;
  Consumer* next_;
};

// ---- splitting ----

// The elements of `field`, taken out of it in order.
template <typename T>
std::vector<std::unique_ptr<T>> TakeAll(google::protobuf::RepeatedPtrField<T>* field) {
  std::vector<std::unique_ptr<T>> out;
  if (field->empty()) return out;
  std::vector<T*> raw(static_cast<size_t>(field->size()));
  field->ExtractSubrange(0, field->size(), raw.data());
  out.reserve(raw.size());
  for (T* e : raw) out.emplace_back(e);
  return out;
}

// Data cut into pieces of `max` items each but the last, filled in order.
template <typename Data>
class Pieces {
 public:
  explicit Pieces(size_t max) : max_(max) {}
  // Whether `items` more go whole into the piece that takes them: the last
  // one, or a new one when the last is full.
  bool Fits(size_t items) {
    if (out_.empty() || (items > 0 && room_ == 0)) {
      out_.emplace_back();
      room_ = max_;
    }
    return items <= room_;
  }
  void Took(size_t items) { room_ -= items; }
  Data& last() { return out_.back(); }
  size_t count() const { return out_.size(); }
  std::vector<Data> Take() { return std::move(out_); }

 private:
  size_t max_;
  size_t room_ = 0;
  std::vector<Data> out_;
};

// The copy, in the current piece, of an element whose children are cut
// apart: the element without its children, made on first use in each piece.
template <typename Msg>
class Header {
 public:
  explicit Header(const Msg& src) : src_(src) {}
  template <typename Add>
  Msg* In(size_t piece, Add add) {
    if (piece != piece_) {
      dst_ = add();
      *dst_ = src_;
      piece_ = piece;
    }
    return dst_;
  }

 private:
  const Msg& src_;
  size_t piece_ = std::numeric_limits<size_t>::max();
  Msg* dst_ = nullptr;
};

// The data points of `data`, moved in order into pieces of `max` points
// each but the last. Each point keeps its resource, its scope and its
// metric's name, description, unit, type and temporality; what fits whole
// into a piece moves whole.
std::vector<otlp_metrics::MetricsData> SplitMetrics(otlp_metrics::MetricsData& data, size_t max) {
  Pieces<otlp_metrics::MetricsData> pieces(max);
  for (auto& rm : TakeAll(data.mutable_resource_metrics())) {
    size_t n = DataPoints(*rm);
    if (pieces.Fits(n)) {
      pieces.last().mutable_resource_metrics()->AddAllocated(rm.release());
      pieces.Took(n);
      continue;
    }
    auto scopes = TakeAll(rm->mutable_scope_metrics());
    Header<otlp_metrics::ResourceMetrics> rh(*rm);
    auto resource = [&] {
      return rh.In(pieces.count(), [&] { return pieces.last().add_resource_metrics(); });
    };
    for (auto& sm : scopes) {
      size_t n = DataPoints(*sm);
      if (pieces.Fits(n)) {
        resource()->mutable_scope_metrics()->AddAllocated(sm.release());
        pieces.Took(n);
        continue;
      }
      auto metrics = TakeAll(sm->mutable_metrics());
      Header<otlp_metrics::ScopeMetrics> sh(*sm);
      auto scope = [&] {
        return sh.In(pieces.count(), [&] { return resource()->add_scope_metrics(); });
      };
      for (auto& m : metrics) {
        size_t n = DataPoints(*m);
        if (pieces.Fits(n)) {
          scope()->mutable_metrics()->AddAllocated(m.release());
          pieces.Took(n);
          continue;
        }
        Header<otlp_metrics::Metric> mh(*m);
        auto metric = [&] { return mh.In(pieces.count(), [&] { return scope()->add_metrics(); }); };
        auto move_points = [&](auto points_of) {
          for (auto& p : TakeAll(points_of(*m))) {
            pieces.Fits(1);
            points_of(*metric())->AddAllocated(p.release());
            pieces.Took(1);
          }
        };
        VisitPointKind(*m, move_points);
      }
    }
  }
  return pieces.Take();
}

// The log records of `data`, moved in order into pieces of `max` records
// each but the last; each record keeps its resource and its scope.
std::vector<otlp_logs::LogsData> SplitLogs(otlp_logs::LogsData& data, size_t max) {
  Pieces<otlp_logs::LogsData> pieces(max);
  for (auto& rl : TakeAll(data.mutable_resource_logs())) {
    size_t n = LogRecords(*rl);
    if (pieces.Fits(n)) {
      pieces.last().mutable_resource_logs()->AddAllocated(rl.release());
      pieces.Took(n);
      continue;
    }
    auto scopes = TakeAll(rl->mutable_scope_logs());
    Header<otlp_logs::ResourceLogs> rh(*rl);
    auto resource = [&] {
      return rh.In(pieces.count(), [&] { return pieces.last().add_resource_logs(); });
    };
    for (auto& sl : scopes) {
      size_t n = static_cast<size_t>(sl->log_records_size());
      if (pieces.Fits(n)) {
        resource()->mutable_scope_logs()->AddAllocated(sl.release());
        pieces.Took(n);
        continue;
      }
      auto records = TakeAll(sl->mutable_log_records());
      Header<otlp_logs::ScopeLogs> sh(*sl);
      for (auto& r : records) {
        pieces.Fits(1);
        sh.In(pieces.count(), [&] { return resource()->add_scope_logs(); })
            ->mutable_log_records()
            ->AddAllocated(r.release());
        pieces.Took(1);
      }
    }
  }
  return pieces.Take();
}

// `data`, of `items` items, cut into pieces of `max` items each but the
// last, in order. Each piece carries its share of the data's charge by
// items, the last one the rest, so that the budget counts the same bytes.
std::vector<Telemetry> Split(Telemetry&& data, size_t items, size_t max) {
  std::vector<Telemetry> out;
  auto add = [&]() -> Telemetry& {
    Telemetry& t = out.emplace_back();
    t.signal = data.signal;
    t.metadata = data.metadata;
    return t;
  };
  if (data.signal == Signal::kMetrics) {
    for (auto& m : SplitMetrics(data.metrics, max)) add().metrics.Swap(&m);
  } else {
    for (auto& l : SplitLogs(data.logs, max)) add().logs.Swap(&l);
  }
  size_t bytes = data.charge.bytes();
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    auto share = static_cast<unsigned __int128>(bytes) * max / items;
    out[i].charge = data.charge.Split(static_cast<size_t>(share));
  }
  if (!out.empty()) out.back().charge = std::move(data.charge);
  return out;
}

// ---- batch ----

struct BatchSettings {
  Duration timeout = std::chrono::milliseconds(200);
  int64_t send_batch_size = 8192;
  int64_t send_batch_max_size = 0;
  std::vector<std::string> metadata_keys;
  int64_t metadata_cardinality_limit = 1000;
  static constexpr auto kFields = json::Fields{
      json::Field{"timeout", &BatchSettings::timeout},
      json::Field{"send_batch_size", &BatchSettings::send_batch_size},
      json::Field{"send_batch_max_size", &BatchSettings::send_batch_max_size},
      json::Field{"metadata_keys", &BatchSettings::metadata_keys},
      json::Field{"metadata_cardinality_limit", &BatchSettings::metadata_cardinality_limit},
  };
  void Check() const {
    if (send_batch_size < 0 || send_batch_max_size < 0) {
      throw Error("send_batch_size and send_batch_max_size must not be negative");
    }
    if (send_batch_max_size > 0 && send_batch_max_size < send_batch_size) {
      throw Error("send_batch_max_size must be greater or equal to send_batch_size");
    }
    if (metadata_cardinality_limit <= 0) {
      throw Error("metadata_cardinality_limit must be greater than zero");
    }
  }
};

void Append(Telemetry& into, Telemetry&& from) {
  into.charge.Merge(std::move(from.charge));
  if (into.signal == Signal::kMetrics) {
    for (auto& rm : *from.metrics.mutable_resource_metrics()) {
      into.metrics.add_resource_metrics()->Swap(&rm);
    }
  } else {
    for (auto& rl : *from.logs.mutable_resource_logs()) {
      into.logs.add_resource_logs()->Swap(&rl);
    }
  }
}

// Gathers data into batches, one per distinct value set of the metadata
// keys, and sends a batch when it reaches `send_batch_size` items or when
// `timeout` has passed since its first item. Sending happens on the
// processor's own thread; the receivers' threads only hand data over. A
// batch that would pass `send_batch_max_size` is sent first, and data of
// more items than that is cut into pieces of that many, in order, each
// gathered like data of its own. What a batch holds is counted in the memory
// budget through its data's charges, which are shared out among the pieces
// and go on with the batch to the exporters.
class BatchProcessor : public Processor {
 public:
  BatchProcessor(const ComponentEnv& env, BatchSettings s, Signal signal, Consumer* next)
      : env_(env), s_(std::move(s)), signal_(signal), next_(next) {
    for (auto& k : s_.metadata_keys) k = AsciiLowerCopy(k);
  }
  ~BatchProcessor() override { Shutdown(); }

  void Start(const Context& ctx) override {
    ctx_ = WithCancel(ctx);
    thread_ = std::jthread([this] { Loop(); });
  }
  void Shutdown() override {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
    ctx_.Cancel();
  }

  void Consume(const Context& ctx, Telemetry data) override {
    if (data.Empty()) return;
    Metadata key;
    for (const auto& k : s_.metadata_keys) {
      if (auto it = data.metadata.find(k); it != data.metadata.end()) key[k] = it->second;
    }
    size_t items = data.Items();
    if (!data.charge && env_.memory) data.charge = MemoryCharge::Add(env_.memory, data.Bytes());
    auto max = static_cast<size_t>(s_.send_batch_max_size);
    // Cut before the lock is taken: the pieces are ready to be gathered.
    std::vector<Telemetry> pieces;
    if (max > 0 && items > max) pieces = Split(std::move(data), items, max);
    std::lock_guard lock(mu_);
    if (stopping_) throw RefusedError("the batch processor is stopping");
    auto it = batches_.find(key);
    if (it == batches_.end()) {
      if (batches_.size() >= static_cast<size_t>(s_.metadata_cardinality_limit)) {
        throw RefusedError(fmt::format("too many batcher metadata-value combinations (limit {})",
                                       s_.metadata_cardinality_limit));
      }
      it = batches_.emplace(key, Pending{}).first;
      it->second.data.signal = signal_;
      it->second.data.metadata = key;
    }
    Pending& p = it->second;
    if (pieces.empty()) {
      GatherLocked(p, std::move(data), items);
    } else {
      // Every piece but the last holds `max` items.
      for (size_t i = 0; i < pieces.size(); ++i) {
        GatherLocked(p, std::move(pieces[i]), i + 1 < pieces.size() ? max : items - i * max);
      }
    }
    ++generation_;
    cv_.notify_all();
  }

 private:
  struct Pending {
    Telemetry data;
    size_t items = 0;
    TimePoint since;
  };

  static std::string AsciiLowerCopy(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  // Adds `data` of `items` items to the batch `p`, sending the batch first
  // when it would pass the upper limit and after when it is full.
  void GatherLocked(Pending& p, Telemetry&& data, size_t items) {
    if (s_.send_batch_max_size > 0 && p.items > 0 &&
        p.items + items > static_cast<size_t>(s_.send_batch_max_size)) {
      ready_.push_back(TakeLocked(p));
    }
    if (p.items == 0) p.since = SteadyClock::now();
    Append(p.data, std::move(data));
    p.items += items;
    if (p.items >= static_cast<size_t>(s_.send_batch_size)) ready_.push_back(TakeLocked(p));
  }

  Telemetry TakeLocked(Pending& p) {
    Telemetry r = std::move(p.data);
    p.data = Telemetry{};
    p.data.signal = signal_;
    p.data.metadata = r.metadata;
    p.items = 0;
    return r;
  }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      // Batches past their time-out become ready.
      TimePoint now = SteadyClock::now();
      std::optional<TimePoint> next_due;
      for (auto it = batches_.begin(); it != batches_.end();) {
        Pending& p = it->second;
        if (p.items > 0 && (stopping_ || now - p.since >= s_.timeout)) {
          ready_.push_back(TakeLocked(p));
        }
        if (p.items == 0) {
          it = batches_.erase(it);
          continue;
        }
        TimePoint due = p.since + s_.timeout;
        if (!next_due || due < *next_due) next_due = due;
        ++it;
      }
      while (!ready_.empty()) {
        Telemetry r = std::move(ready_.front());
        ready_.pop_front();
        lock.unlock();
        Send(std::move(r));
        lock.lock();
      }
      if (ctx_.Done()) stopping_ = true;
      if (stopping_ && batches_.empty()) return;
      if (stopping_) continue;
      // A new batch (with an earlier time-out) or a full one wakes the loop.
      uint64_t seen = generation_;
      auto wake = [&] { return stopping_ || !ready_.empty() || generation_ != seen; };
      if (next_due) {
        WaitUntil(ctx_, cv_, lock, *next_due, wake);
      } else {
        WaitUntil(ctx_, cv_, lock, wake);
      }
    }
  }

  void Send(Telemetry r) {
    try {
      next_->Consume(ctx_, std::move(r));
    } catch (const std::exception& e) {
      env_.log.Warn().Str("processor", env_.id.String()).Err(e).Msg("Sender failed");
    }
  }

  ComponentEnv env_;
  BatchSettings s_;
  Signal signal_;
  Consumer* next_;
  CancelableContext ctx_ = WithCancel(Context::Background());
  std::mutex mu_;  // guards batches_, ready_ and stopping_
  std::condition_variable_any cv_;
  std::map<Metadata, Pending> batches_;
  std::deque<Telemetry> ready_;
  bool stopping_ = false;
  uint64_t generation_ = 0;  // counts hand-overs
  std::jthread thread_;
};

// ---- walking metrics ----

// Calls `fn(env, attributes)` for every data point; `fn` returns false to
// drop the point. Empty metrics, scopes and resources are removed.
template <typename Fn>
void ForEachPoint(otlp_metrics::MetricsData& data, Fn fn) {
  auto* rms = data.mutable_resource_metrics();
  for (int r = rms->size() - 1; r >= 0; --r) {
    auto* rm = rms->Mutable(r);
    auto* sms = rm->mutable_scope_metrics();
    for (int s = sms->size() - 1; s >= 0; --s) {
      auto* sm = sms->Mutable(s);
      auto* ms = sm->mutable_metrics();
      for (int m = ms->size() - 1; m >= 0; --m) {
        auto* metric = ms->Mutable(m);
        ottl::Env env{rm->mutable_resource(), sm->mutable_scope(), metric, nullptr};
        auto filter = [&](auto* points) {
          int out = 0;
          for (int i = 0; i < points->size(); ++i) {
            auto* dp = points->Mutable(i);
            env.point_attributes = dp->mutable_attributes();
            if (fn(env)) {
              if (out != i) points->SwapElements(out, i);
              ++out;
            }
          }
          points->DeleteSubrange(out, points->size() - out);
        };
        VisitPointKind(*metric, [&](auto points_of) { filter(points_of(*metric)); });
        if (DataPoints(*metric) == 0) ms->DeleteSubrange(m, 1);
      }
      if (ms->empty()) sms->DeleteSubrange(s, 1);
    }
    if (sms->empty()) rms->DeleteSubrange(r, 1);
  }
}

// ---- filter ----

struct FilterMetricsSettings {
  std::vector<std::string> metric;
  std::vector<std::string> datapoint;
  static constexpr auto kFields = json::Fields{
      json::Field{"metric", &FilterMetricsSettings::metric},
      json::Field{"datapoint", &FilterMetricsSettings::datapoint},
  };
};

struct FilterSettings {
  std::string error_mode = "propagate";
  FilterMetricsSettings metrics;
  static constexpr auto kFields = json::Fields{
      json::Field{"error_mode", &FilterSettings::error_mode},
      json::Field{"metrics", &FilterSettings::metrics},
  };
  void Check() const {
    if (error_mode != "propagate" && error_mode != "ignore" && error_mode != "silent") {
      throw Error(fmt::format("unknown error_mode {:?}", error_mode));
    }
    Parse();
  }
  std::pair<std::vector<ottl::Condition>, std::vector<ottl::Condition>> Parse() const {
    std::vector<ottl::Condition> m, d;
    for (const auto& c : metrics.metric) {
      m.push_back(ottl::Condition::Parse(c, ottl::ContextKind::kMetric));
    }
    for (const auto& c : metrics.datapoint) {
      d.push_back(ottl::Condition::Parse(c, ottl::ContextKind::kDataPoint));
    }
    return {std::move(m), std::move(d)};
  }
};

// Drops the metrics and data points that match any of its conditions.
class FilterProcessor : public Processor {
 public:
  FilterProcessor(FilterSettings s, Signal signal, Consumer* next) : signal_(signal), next_(next) {
    std::tie(metric_, datapoint_) = s.Parse();
  }
  void Consume(const Context& ctx, Telemetry data) override {
    if (signal_ == Signal::kMetrics) {
      if (!metric_.empty()) {
        for (auto& rm : *data.metrics.mutable_resource_metrics()) {
          for (auto& sm : *rm.mutable_scope_metrics()) {
            auto* ms = sm.mutable_metrics();
            int out = 0;
            for (int i = 0; i < ms->size(); ++i) {
              ottl::Env env{rm.mutable_resource(), sm.mutable_scope(), ms->Mutable(i), nullptr};
              bool drop = false;
              for (const auto& c : metric_) {
                if (c.Eval(env)) {
                  drop = true;
                  break;
                }
              }
              if (!drop) {
                if (out != i) ms->SwapElements(out, i);
                ++out;
              }
            }
            ms->DeleteSubrange(out, ms->size() - out);
          }
        }
      }
      ForEachPoint(data.metrics, [&](const ottl::Env& env) {
        for (const auto& c : datapoint_) {
          if (c.Eval(env)) return false;
        }
        return true;
      });
      if (data.Empty()) return;
    }
    next_->Consume(ctx, std::move(data));
  }

 private:
  Signal signal_;
  Consumer* next_;
  std::vector<ottl::Condition> metric_, datapoint_;
};

// ---- transform ----

struct TransformGroupSettings {
  std::string context;
  std::vector<std::string> conditions;
  std::vector<std::string> statements;
  static constexpr auto kFields = json::Fields{
      json::Field{"context", &TransformGroupSettings::context},
      json::Field{"conditions", &TransformGroupSettings::conditions},
      json::Field{"statements", &TransformGroupSettings::statements},
  };
};

struct TransformSettings {
  std::string error_mode = "propagate";
  std::vector<TransformGroupSettings> metric_statements;
  static constexpr auto kFields = json::Fields{
      json::Field{"error_mode", &TransformSettings::error_mode},
      json::Field{"metric_statements", &TransformSettings::metric_statements},
  };
  struct Group {
    ottl::ContextKind context;
    std::vector<ottl::Condition> conditions;
    std::vector<ottl::Statement> statements;
  };
  void Check() const {
    if (error_mode != "propagate" && error_mode != "ignore" && error_mode != "silent") {
      throw Error(fmt::format("unknown error_mode {:?}", error_mode));
    }
    Parse();
  }
  std::vector<Group> Parse() const {
    std::vector<Group> out;
    for (const auto& g : metric_statements) {
      Group group;
      group.context = ottl::ParseContextKind(g.context);
      for (const auto& c : g.conditions) {
        group.conditions.push_back(ottl::Condition::Parse(c, group.context));
      }
      for (const auto& s : g.statements) {
        group.statements.push_back(ottl::Statement::Parse(s, group.context));
      }
      out.push_back(std::move(group));
    }
    return out;
  }
};

// Runs its statement groups in order, each on every element of its context
// for which one of the group's conditions holds (all, without conditions).
class TransformProcessor : public Processor {
 public:
  TransformProcessor(TransformSettings s, Signal signal, Consumer* next)
      : signal_(signal), next_(next), groups_(s.Parse()) {}

  void Consume(const Context& ctx, Telemetry data) override {
    if (signal_ == Signal::kMetrics) {
      for (const auto& g : groups_) Run(g, data.metrics);
    }
    next_->Consume(ctx, std::move(data));
  }

 private:
  static void Apply(const TransformSettings::Group& g, const ottl::Env& env) {
    if (!g.conditions.empty()) {
      bool any = false;
      for (const auto& c : g.conditions) {
        if (c.Eval(env)) {
          any = true;
          break;
        }
      }
      if (!any) return;
    }
    for (const auto& s : g.statements) s.Execute(env);
  }

  static void Run(const TransformSettings::Group& g, otlp_metrics::MetricsData& data) {
    if (g.context == ottl::ContextKind::kDataPoint) {
      ForEachPoint(data, [&](const ottl::Env& env) {
        Apply(g, env);
        return true;
      });
      return;
    }
    for (auto& rm : *data.mutable_resource_metrics()) {
      if (g.context == ottl::ContextKind::kResource) {
        Apply(g, ottl::Env{rm.mutable_resource(), nullptr, nullptr, nullptr});
        continue;
      }
      for (auto& sm : *rm.mutable_scope_metrics()) {
        if (g.context == ottl::ContextKind::kScope) {
          Apply(g, ottl::Env{rm.mutable_resource(), sm.mutable_scope(), nullptr, nullptr});
          continue;
        }
        for (auto& m : *sm.mutable_metrics()) {
          Apply(g, ottl::Env{rm.mutable_resource(), sm.mutable_scope(), &m, nullptr});
        }
      }
    }
  }

  Signal signal_;
  Consumer* next_;
  std::vector<TransformSettings::Group> groups_;
};

}  // namespace

FactoryPtr MemoryLimiterProcessorFactory() {
  return MakeProcessorFactory<MemoryLimiterSettings>(
      "memory_limiter",
      [](const ComponentEnv& env, MemoryLimiterSettings s, Signal,
         Consumer* next) -> std::unique_ptr<Processor> {
        return std::make_unique<MemoryLimiter>(env, std::move(s), next);
      });
}

FactoryPtr BatchProcessorFactory() {
  return MakeProcessorFactory<BatchSettings>(
      "batch",
      [](const ComponentEnv& env, BatchSettings s, Signal signal,
         Consumer* next) -> std::unique_ptr<Processor> {
        return std::make_unique<BatchProcessor>(env, std::move(s), signal, next);
      });
}

FactoryPtr FilterProcessorFactory() {
  return MakeProcessorFactory<FilterSettings>(
      "filter",
      [](const ComponentEnv&, FilterSettings s, Signal signal,
         Consumer* next) -> std::unique_ptr<Processor> {
        return std::make_unique<FilterProcessor>(std::move(s), signal, next);
      });
}

FactoryPtr TransformProcessorFactory() {
  return MakeProcessorFactory<TransformSettings>(
      "transform",
      [](const ComponentEnv&, TransformSettings s, Signal signal,
         Consumer* next) -> std::unique_ptr<Processor> {
        return std::make_unique<TransformProcessor>(std::move(s), signal, next);
      });
}

}  // namespace sentrel::platform::otelcol
