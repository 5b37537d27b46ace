#include "ai/collector.h"

#include <algorithm>
#include <set>

#include "log/log.h"

namespace sentrel::ai {

namespace {

// The first tick after `now` of a ticker whose next tick was `next`: ticks
// missed during a pass are not made up.
TimePoint NextTick(TimePoint next, Duration interval, TimePoint now) {
  return next + interval * ((now - next) / interval + 1);
}

}  // namespace

MNEXCollector::MNEXCollector(std::shared_ptr<DatabaseConnectionManager> db_conn_manager,
                             std::vector<std::shared_ptr<Collector>> collectors,
                             const config::MNEXCollector& settings, Scheduler& scheduler)
    : db_conn_manager_(std::move(db_conn_manager)),
      collectors_(std::move(collectors)),
      poll_interval_(settings.poll_interval),
      full_refresh_(settings.full_refresh_interval),
      scheduler_(scheduler) {
  if (poll_interval_ <= Duration::zero()) {
    throw Error(fmt::format("mnex collector: poll_interval must be positive, got {}",
                            FormatDuration(poll_interval_)));
  }
  if (full_refresh_ <= Duration::zero()) {
    throw Error(fmt::format("mnex collector: full_refresh_interval must be positive, got {}",
                            FormatDuration(full_refresh_)));
  }
}

MNEXCollector::~MNEXCollector() {
  if (cancel_prev_) cancel_prev_->Cancel();
  // The loop's handle stops it; its entry holds the loop it replaced.
  loop_.Stop();
}

void MNEXCollector::Start(const Context& ctx, const link::runner::RunnerConn& stream) {
  Collectors enabled;
  std::copy_if(collectors_.begin(), collectors_.end(), std::back_inserter(enabled),
               [](const auto& c) { return c->Enabled(); });
  if (enabled.empty()) {
    log::Info().Msg("no MNEX collectors enabled, MNEX collector not starting");
    return;
  }
  collectors_ = std::move(enabled);
  if (cancel_prev_) {
    log::Debug().Msg("cancelling previous MNEX collector loop");
    cancel_prev_->Cancel();
  }
  CancelableContext child = WithCancel(ctx);
  cancel_prev_ = child;
  // The old loop has been cancelled; its pass may still be running. The new
  // loop's first run waits for it, then starts the loop's ticks.
  auto prev = std::make_shared<Scheduler::Handle>(std::move(loop_));
  struct Ticks {
    TimePoint poll{}, full{};
    bool started = false;
  };
  loop_ = scheduler_.Schedule(
      child, scheduler_.clock().Now(),
      [this, prev, stream, collectors = collectors_,
       ticks = Ticks{}](const Context& c) mutable -> std::optional<TimePoint> {
        Clock& clock = scheduler_.clock();
        if (!ticks.started) {
          prev->Stop();
          const TimePoint start = clock.Now();
          ticks = {start + poll_interval_, start + full_refresh_, true};
          return std::min(ticks.poll, ticks.full);
        }
        const TimePoint now = clock.Now();
        // A pass never holds its pool thread past its deadline.
        CancelableContext pass = WithTimeout(c, kPassTimeout);
        try {
          if (ticks.full <= now) {
            ticks.full = NextTick(ticks.full, full_refresh_, now);
            log::Debug().Msg("MNEX collector: full refresh");
            Pass(pass, stream, true, collectors);
          } else if (ticks.poll <= now) {
            ticks.poll = NextTick(ticks.poll, poll_interval_, now);
            log::Debug().Msg("MNEX collector: incremental poll");
            Pass(pass, stream, false, collectors);
          }
        } catch (const std::exception& e) {
          log::Error().Err(e).Msg("mnex collector pass failed");
        }
        return std::min(ticks.poll, ticks.full);
      },
      [] { log::Info().Msg("MNEX collector stopped"); });
}

void MNEXCollector::Collect(const Context& ctx, const link::runner::RunnerConn& stream,
                            bool full_refresh) {
  Pass(ctx, stream, full_refresh, collectors_);
}

void MNEXCollector::Pass(const Context& ctx, const link::runner::RunnerConn& stream,
                         bool full_refresh, const Collectors& collectors) {
  std::unique_ptr<PGConnectionIterator> it;
  try {
    it = db_conn_manager_->ConnectionIterator(ctx);
  } catch (const std::exception& e) {
    log::Error().Err(e).Msg("mnex collector: failed to get connection iterator");
    return;
  }
  while (db::PooledConn* conn = it->Next()) {
    const std::string database = conn->Database();
    try {
      ValidateMNEXExtensionVersion(ctx, *conn);
    } catch (const std::exception& e) {
      if (ctx.Done()) break;  // the pass is over; the check failed because of it
      if (IsMNEXExtensionNotInstalledError(e)) {
        log::Debug()
            .Str("database", database)
            .Msg("mnex extension not installed, skipping collection");
      } else if (IsMNEXExtensionMinRequiredVersionNotInstalledError(e)) {
        log::Warn()
            .Err(e)
            .Str("database", database)
            .Msg("mnex extension version below minimum required, skipping collection");
      } else {
        log::Error().Err(e).Str("database", database).Msg("failed to validate mnex extension");
      }
      continue;
    }
    for (const auto& c : collectors) {
      try {
        c->CollectFromDB(ctx, *conn, database);
      } catch (const std::exception& e) {
        log::Error().Err(e).Str("database", database).Msg("mnex collector: collecting failed");
      }
    }
  }
  // Databases not reached after a cancellation would look gone: such a pass
  // reports nothing.
  if (ctx.Done()) return;

  // Every listed database counts as seen, also one that refused the
  // connection this time (a restart, the connection limit): forgetting it
  // would report its resources deleted and, one pass later, new again.
  const std::set<std::string> seen(it->Databases().begin(), it->Databases().end());
  it.reset();
  for (const auto& c : collectors) {
    for (const std::string& database : c->SourceDBs()) {
      if (!seen.contains(database)) c->ForgetDB(database);
    }
    try {
      c->SendUpdates(stream, full_refresh);
    } catch (const std::exception& e) {
      log::Error().Err(e).Msg("mnex collector send updates failed");
    }
  }
}

}  // namespace sentrel::ai
