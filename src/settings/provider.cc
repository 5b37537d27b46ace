#include "settings/provider.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ticker.h"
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

SettingsPoller::SettingsPoller(Kind kind, Identity identity, PollIntervals intervals,
                               std::unique_ptr<Fetcher> fetcher, Clock& clock)
    : identity_(std::move(identity)),
      intervals_(intervals),
      fetcher_(std::move(fetcher)),
      clock_(clock),
      state_(std::make_shared<State>(kind)) {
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
  if (ctx_) ctx_->Cancel();
}

void SettingsPoller::Start(const Context& ctx, std::shared_ptr<workpool::ItemChannel> out) {
  if (auto* init = dynamic_cast<InitFetcher*>(fetcher_.get())) init->Init(ctx);
  ctx_ = WithCancel(ctx);
  task_ = std::jthread([this, out = std::move(out)] { Run(*ctx_, out); });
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

void SettingsPoller::Run(const Context& ctx, std::shared_ptr<workpool::ItemChannel> out) {
  Ticker ticker(intervals_.interval, clock_);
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
  while (ticker.Wait(ctx)) {
    if (!Poll(ctx, *out)) return;
  }
}

bool SettingsPoller::Poll(const Context& ctx, workpool::ItemChannel& out) {
  Payload payload;
  try {
    payload = fetcher_->Settings(ctx);
  } catch (const std::exception& e) {
    if (ctx.Done()) return false;
    log::Error().Err(e).Msg("failed fetching settings");
    return true;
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
    return true;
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
  return out.Send(ctx, std::any(std::move(item)));
}

}  // namespace sentrel::settings
