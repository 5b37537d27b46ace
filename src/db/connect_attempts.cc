#include "db/connect_attempts.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <utility>

#include "db/errors.h"
#include "db/host_attempts.h"
#include "db/pg_conn.h"

namespace sentrel::db {

namespace {

// Milliseconds for poll() until `at`, rounded up so that a wake-up is never
// early; at most a day (the caller loops).
int PollTimeout(TimePoint now, TimePoint at) {
  if (at <= now) return 0;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(
      std::min<SteadyClock::duration>(at - now, std::chrono::hours(24)));
  return static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
}

}  // namespace

MadeConn::MadeConn() noexcept = default;
MadeConn::~MadeConn() = default;
MadeConn::MadeConn(MadeConn&&) noexcept = default;
MadeConn& MadeConn::operator=(MadeConn&&) noexcept = default;
MadeConn::MadeConn(std::unique_ptr<internal::PgConn> conn) : conn_(std::move(conn)) {}
std::unique_ptr<internal::PgConn> MadeConn::Take() { return std::move(conn_); }

struct ConnectAttempts::Attempt {
  Attempt() = default;
  ~Attempt() { PQfinish(conn); }  // null once taken over
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  // Starts the next server's attempt; false when none is left.
  bool Advance() {
    PQfinish(std::exchange(conn, nullptr));
    while ((conn = hosts->StartNext()) != nullptr) {
      // Notices may quote data; they are not for the agent's log (a
      // connection kept becomes a pool's, which drops them the same way).
      PQsetNoticeProcessor(
          conn, [](void*, const char*) {}, nullptr);
      // A fresh attempt waits to write, as libpq's documentation has it.
      status = PGRES_POLLING_WRITING;
      if (PQstatus(conn) != CONNECTION_BAD) return true;
      hosts->Failed(conn);
      PQfinish(std::exchange(conn, nullptr));
    }
    return false;
  }
  // The server under way failed: the next one, or the attempt's failure.
  std::exception_ptr FailedOver() { return Advance() ? nullptr : hosts->Failure(); }
  // The earlier of the caller's limit and the server's connect_timeout.
  std::optional<TimePoint> WakeAt() const {
    std::optional<TimePoint> at = hosts->deadline();
    if (limit) at = at ? std::min(*at, *limit) : *limit;
    return at;
  }

  std::unique_ptr<internal::HostAttempts> hosts;
  PGconn* conn = nullptr;
  bool keep = false;
  std::optional<TimePoint> limit;  // the caller's, over every server
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
};

ConnectAttempts::ConnectAttempts() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake_fd_ < 0) throw Error(fmt::format("eventfd: {}", std::strerror(errno)));
}

ConnectAttempts::~ConnectAttempts() {
  attempts_.clear();
  ::close(wake_fd_);
}

void ConnectAttempts::Start(Key key, const ConnConfig& config, std::optional<Duration> limit,
                            bool keep) {
  Forget(key);
  auto attempt = std::make_unique<Attempt>();
  attempt->keep = keep;
  if (limit) attempt->limit = SteadyClock::now() + *limit;
  try {
    attempt->hosts = std::make_unique<internal::HostAttempts>(config);
    if (std::exception_ptr failed = attempt->FailedOver()) {
      ended_.push_back({key, failed});
      return;
    }
  } catch (...) {
    ended_.push_back({key, std::current_exception()});
    return;
  }
  attempts_[key] = std::move(attempt);
}

void ConnectAttempts::Forget(Key key) {
  attempts_.erase(key);
  std::erase_if(ended_, [key](const Outcome& o) { return o.key == key; });
}

void ConnectAttempts::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

std::vector<ConnectAttempts::Outcome> ConnectAttempts::Wait(const Context& ctx, TimePoint until) {
  std::vector<Outcome> out = std::exchange(ended_, {});
  if (!out.empty()) return out;
  std::unique_ptr<CancelCallback> on_cancel;
  if (ctx.StopToken().stop_possible()) on_cancel = ctx.OnCancel([this] { Wake(); });

  std::vector<pollfd> fds;
  std::vector<Key> polled;
  while (out.empty() && !ctx.Done()) {
    TimePoint now = SteadyClock::now();
    TimePoint wake_at = until;
    for (auto it = attempts_.begin(); it != attempts_.end();) {
      Attempt& a = *it->second;
      std::exception_ptr ended;
      if (a.limit && *a.limit <= now) {
        ended = a.hosts->GaveUp();
      } else if (std::optional<TimePoint> deadline = a.hosts->deadline();
                 deadline && *deadline <= now) {
        a.hosts->TimedOut();
        ended = a.FailedOver();
      }
      if (ended) {
        out.push_back({it->first, ended});
        it = attempts_.erase(it);
        continue;
      }
      if (std::optional<TimePoint> at = a.WakeAt()) wake_at = std::min(wake_at, *at);
      ++it;
    }
    if (!out.empty() || now >= until) break;

    fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
    polled.clear();
    for (auto it = attempts_.begin(); it != attempts_.end();) {
      int sock = PQsocket(it->second->conn);
      if (sock < 0) {
        it->second->hosts->Failed(it->second->conn);
        if (std::exception_ptr failed = it->second->FailedOver()) {
          out.push_back({it->first, failed});
          it = attempts_.erase(it);
        }
        continue;
      }
      short events = it->second->status == PGRES_POLLING_READING ? POLLIN : POLLOUT;
      fds.push_back({sock, events, 0});
      polled.push_back(it->first);
      ++it;
    }
    if (!out.empty()) break;

    int n = ::poll(fds.data(), fds.size(), PollTimeout(now, wake_at));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ConnError(fmt::format("poll: {}", std::strerror(errno)));
    }
    if (fds[0].revents != 0) {
      uint64_t count;
      [[maybe_unused]] ssize_t r = ::read(wake_fd_, &count, sizeof count);
      break;
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      auto it = attempts_.find(polled[i - 1]);
      Attempt& a = *it->second;
      a.status = PQconnectPoll(a.conn);
      if (a.status == PGRES_POLLING_OK) {
        Outcome o{it->first, nullptr, {}};
        if (a.keep) {
          try {
            o.conn = MadeConn(internal::PgConn::Adopt(std::exchange(a.conn, nullptr)));
          } catch (...) {
            o.error = std::current_exception();
          }
        }
        out.push_back(std::move(o));
        attempts_.erase(it);
      } else if (a.status == PGRES_POLLING_FAILED) {
        a.hosts->Failed(a.conn);
        if (std::exception_ptr failed = a.FailedOver()) {
          out.push_back({it->first, failed});
          attempts_.erase(it);
        }
      }
    }
  }
  return out;
}

}  // namespace sentrel::db
