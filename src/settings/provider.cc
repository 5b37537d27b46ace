#include "settings/provider.h"

#include <openssl/evp.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/ticker.h"
#include "link/stream/mail_executor.h"
#include "log/log.h"
#include "settings/export.h"

namespace sentrel::settings {

namespace {

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
      throw Error("failed to initialise SHA-256");
    }
  }
  void Add(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  void Add(unsigned char byte) { EVP_DigestUpdate(ctx_.get(), &byte, 1); }
  std::string HexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
      out += kHex[digest[i] >> 4];
      out += kHex[digest[i] & 0xf];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

constexpr unsigned char kFieldEnd = 0x00;
constexpr unsigned char kRecordEnd = 0xff;

template <typename List>
void AddList(Sha256& h, const List& items) {
  for (const auto& item : items) {
    h.Add(std::string_view(item));
    h.Add(std::string_view(","));
  }
}

}  // namespace

std::string ComputeSettingsHash(Payload* payload) {
  if (payload == nullptr) return "";
  if (payload->gucs().empty() && payload->hba_entries().empty()) return "";

  struct Summary {
    std::string_view name, current_value, boot_value;
  };
  std::vector<Summary> gucs;
  gucs.reserve(payload->gucs_size());
  for (const auto& g : payload->gucs())
    gucs.push_back({g.name(), g.current_value(), g.boot_value()});
  std::sort(gucs.begin(), gucs.end(),
            [](const Summary& a, const Summary& b) { return a.name < b.name; });
  auto* rules = payload->mutable_hba_entries();
  std::stable_sort(rules->begin(), rules->end(),
                   [](const auto& a, const auto& b) { return a.line_number() < b.line_number(); });

  Sha256 h;
  for (const Summary& g : gucs) {
    h.Add(g.name);
    h.Add(kFieldEnd);
    h.Add(g.current_value);
    h.Add(kFieldEnd);
    h.Add(g.boot_value);
    h.Add(kRecordEnd);
  }
  for (const auto& r : *rules) {
    h.Add(std::string_view(std::to_string(r.line_number())));
    h.Add(kFieldEnd);
    h.Add(r.type());
    h.Add(kFieldEnd);
    AddList(h, r.database());
    h.Add(kFieldEnd);
    AddList(h, r.user_name());
    h.Add(kFieldEnd);
    h.Add(r.address());
    h.Add(kFieldEnd);
    h.Add(r.netmask());
    h.Add(kFieldEnd);
    h.Add(r.auth_method());
    h.Add(kFieldEnd);
    AddList(h, r.options());
    h.Add(kFieldEnd);
    h.Add(r.error());
    h.Add(kRecordEnd);
  }
  return h.HexDigest();
}

// A poller's place at the gate.
struct PollThreads::Waiter {
  std::function<void()> wake;  // the entry's waker; set by Start
  bool queued = false;         // in the gate's queue
  bool granted = false;        // a slot was passed to it, not yet used
};

// The hand-overs under way: at most `slots` at once; the polls that find
// none taken are queued and woken, in order, as slots are passed on.
class PollThreads::Gate {
 public:
  explicit Gate(size_t slots) : free_(slots) {}

  // A slot for `w`, or false and `w` queued (woken when one is passed to
  // it).
  bool TryAcquire(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(mu_);
    if (w->granted) {
      w->granted = false;
      return true;
    }
    if (free_ > 0) {
      --free_;
      return true;
    }
    if (!w->queued) {
      w->queued = true;
      queue_.push_back(w);
    }
    return false;
  }

  // Passes a slot on to the first in the queue, or frees it.
  void Release() {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        ++free_;
        return;
      }
      std::shared_ptr<Waiter> next = std::move(queue_.front());
      queue_.pop_front();
      next->queued = false;
      next->granted = true;
      wake = next->wake;
    }
    if (wake) wake();
  }

  // Sets the waker of `w`, waking it when a slot was passed to it already.
  void SetWaker(const std::shared_ptr<Waiter>& w, std::function<void()> wake) {
    bool granted = false;
    {
      std::lock_guard lock(mu_);
      w->wake = wake;
      granted = w->granted;
    }
    if (granted) wake();
  }

  // `w`'s entry has ended: out of the queue, and a slot it holds unused goes
  // to the next.
  void Leave(const std::shared_ptr<Waiter>& w) {
    bool granted = false;
    {
      std::lock_guard lock(mu_);
      if (w->queued) {
        queue_.erase(std::find(queue_.begin(), queue_.end(), w));
        w->queued = false;
      }
      granted = std::exchange(w->granted, false);
      w->wake = nullptr;
    }
    if (granted) Release();
  }

 private:
  std::mutex mu_;  // guards everything below and the waiters' fields
  size_t free_;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

PollThreads::PollThreads(PollThreadsOptions options, Clock& clock) {
  if (options.handovers == 0) throw Error("settings poll threads need at least one hand-over");
  pool_ = std::make_unique<link::stream::MailExecutor>(
      link::stream::MailExecutorOptions{.name = "settings",
                                        .threads = options.threads,
                                        .max_threads = options.max_threads,
                                        .stall_interval = options.stall_interval});
  pool_->Start();
  gate_ = std::make_shared<Gate>(options.handovers);
  link::stream::MailExecutor* pool = pool_.get();
  scheduler_ = std::make_unique<Scheduler>(
      clock, [pool](std::function<void()> task) { pool->Submit(std::move(task)); });
}

PollThreads::~PollThreads() { scheduler_.reset(); }

size_t PollThreads::PoolWorkers() const { return pool_->Workers(); }

SettingsPoller::SettingsPoller(Kind kind, Identity identity, PollIntervals intervals,
                               std::unique_ptr<Fetcher> fetcher, PollThreads& threads)
    : identity_(std::move(identity)),
      intervals_(intervals),
      fetcher_(std::move(fetcher)),
      threads_(threads),
      clock_(threads.scheduler().clock()),
      state_(std::make_shared<State>(kind)),
      gate_(threads.gate_),
      waiter_(std::make_shared<PollThreads::Waiter>()) {
  if (intervals_.interval <= Duration::zero()) {
    throw Error(fmt::format("settings poll interval of node {} must be positive, got {}",
                            identity_.node_id, FormatDuration(intervals_.interval)));
  }
  if (intervals_.force_update_interval < Duration::zero()) {
    throw Error(
        fmt::format("settings force update interval of node {} must not be negative, got {}",
                    identity_.node_id, FormatDuration(intervals_.force_update_interval)));
  }
}

SettingsPoller::~SettingsPoller() {
  entry_.Stop();
  gate_->Leave(waiter_);
}

void SettingsPoller::State::HandleError(const std::exception_ptr& error) {
  log::Error().Err(error).Msg(
      kind == Kind::kSidecar
          ? "processing error handler for sidecar settings provider, clearing hash"
          : "processing error handler for settings provider, resetting cache");
  std::lock_guard lock(mu);
  cached_hash.clear();
}

void SettingsPoller::HandleError(const std::exception_ptr& error) { state_->HandleError(error); }

std::string SettingsPoller::CachedHash() const {
  std::lock_guard lock(state_->mu);
  return state_->cached_hash;
}

void SettingsPoller::Open(const Context& ctx) {
  if (auto* init = dynamic_cast<InitFetcher*>(fetcher_.get())) init->Init(ctx);
  opened_ = true;
}

void SettingsPoller::Start(const Context& ctx, std::shared_ptr<workpool::ItemChannel> out) {
  if (!opened_) Open(ctx);
  const Identity& id = identity_;
  if (state_->kind == Kind::kSidecar) {
    log::Info()
        .Str(log::kProjectID, id.project_id)
        .Str(log::kClusterID, id.cluster_id)
        .Str("group_id", id.group_id)
        .Str("node_id", id.node_id)
        .Str("cluster_type", id.cluster_type)
        .Dur("interval", intervals_.interval)
        .Dur("force_update_interval", intervals_.force_update_interval)
        .Msg("starting sidecar settings fetcher");
  } else {
    log::Info()
        .Str(log::kClusterID, id.cluster_id)
        .Str("group_id", id.group_id)
        .Str("node_id", id.node_id)
        .Str("cluster_type", id.cluster_type)
        .Str(log::kProjectID, id.project_id)
        .Dur("interval", intervals_.interval)
        .Dur("force_update_interval", intervals_.force_update_interval)
        .Msg("starting settings fetching worker");
  }
  out_ = std::move(out);
  next_ = clock_.Now() + intervals_.interval;
  entry_ = threads_.scheduler().Schedule(ctx, next_, [this](const Context& c) { return Run(c); });
  gate_->SetWaker(waiter_, entry_.Waker());
}

std::optional<TimePoint> SettingsPoller::Run(const Context& ctx) {
  if (!pending_) {
    // The tick being run; the next is reckoned as the poll starts, as a
    // Ticker reckons it as its waiter wakes.
    next_ = Ticker::After(next_, intervals_.interval, clock_.Now());
    pending_ = Poll(ctx);
    if (!pending_) return next_;
  }
  // Without a slot the item waits here, the thread goes back to the pool,
  // and the gate wakes the entry when a slot is passed to it.
  if (!gate_->TryAcquire(waiter_)) return TimePoint::max();
  bool sent = out_->Send(ctx, std::any(std::move(*pending_)));
  pending_.reset();
  gate_->Release();
  if (!sent) return std::nullopt;
  // A tick that passed during the hand-over polls at once.
  return next_;
}

std::optional<ProjectScopedSettings> SettingsPoller::Poll(const Context& ctx) {
  Payload payload;
  try {
    payload = fetcher_->Settings(ctx);
  } catch (const std::exception& e) {
    if (ctx.Done()) return std::nullopt;
    log::Error().Err(e).Msg("failed fetching settings");
    return std::nullopt;
  }
  std::string new_hash = ComputeSettingsHash(&payload);
  TimePoint now = clock_.Now();
  std::string previous;
  bool force = false;
  {
    std::lock_guard lock(state_->mu);
    previous = state_->cached_hash;
    // Never exported counts as longer ago than any interval.
    force = intervals_.force_update_interval > Duration::zero() &&
            (!state_->last_export || now - *state_->last_export > intervals_.force_update_interval);
  }
  if (state_->kind == Kind::kWorker) {
    log::Debug()
        .Str("previous_hash", previous)
        .Str("new_hash", new_hash)
        .Bool("force", force)
        .Int("gucs_count", payload.gucs_size())
        .Msg("evaluating settings export decision");
  }
  if (new_hash == previous && !force) {
    log::Debug().Str("settings_hash", new_hash).Msg("no changes in settings; skipping export");
    return std::nullopt;
  }
  log::Info()
      .Str("settings_hash", new_hash)
      .Msg(new_hash == previous ? "forcing export at interval with unchanged hash"
                                : "detected changed settings; exporting");
  ProjectScopedSettings item;
  item.project_id = identity_.project_id;
  item.settings = std::move(payload);
  item.callbacks.on_error = [state = state_](const Context&, const Payload*,
                                             const std::exception_ptr& e) {
    state->HandleError(e);
  };
  {
    // Recorded before the hand-over, so that an error reported for this
    // item clears the hash it set.
    std::lock_guard lock(state_->mu);
    state_->cached_hash = new_hash;
    state_->last_export = now;
  }
  return item;
}

}  // namespace sentrel::settings
