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
#include <string_view>
#include <utility>

#include "db/errors.h"
#include "db/pg_conn.h"

namespace sentrel::db {

namespace {

std::exception_ptr AttemptFailure(PGconn* conn) {
  std::string_view text = conn != nullptr ? PQerrorMessage(conn) : "out of memory";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return std::make_exception_ptr(ConnError(fmt::format("failed to connect: {}", text)));
}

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
  explicit Attempt(PGconn* c) : conn(c) {}
  ~Attempt() { PQfinish(conn); }  // null once taken over
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  PGconn* conn;
  bool keep = false;
  std::optional<TimePoint> deadline;
  // A fresh attempt waits to write, as libpq's documentation has it.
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
  PGconn* raw = internal::StartConnect(config);
  if (raw == nullptr) {
    ended_.push_back({key, AttemptFailure(nullptr)});
    return;
  }
  auto attempt = std::make_unique<Attempt>(raw);
  attempt->keep = keep;
  // Notices may quote data; they are not for the agent's log (a connection
  // kept becomes a pool's, which drops them the same way).
  PQsetNoticeProcessor(
      raw, [](void*, const char*) {}, nullptr);
  if (PQstatus(raw) == CONNECTION_BAD) {
    ended_.push_back({key, AttemptFailure(raw)});
    return;
  }
  if (std::optional<Duration> timeout = internal::ConnectTimeout(config)) {
    limit = limit ? std::min(*limit, *timeout) : *timeout;
  }
  if (limit) attempt->deadline = SteadyClock::now() + *limit;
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
      const std::optional<TimePoint>& deadline = it->second->deadline;
      if (deadline && *deadline <= now) {
        out.push_back(
            {it->first, std::make_exception_ptr(ConnError("failed to connect: timeout expired"))});
        it = attempts_.erase(it);
        continue;
      }
      if (deadline) wake_at = std::min(wake_at, *deadline);
      ++it;
    }
    if (!out.empty() || now >= until) break;

    fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
    polled.clear();
    for (auto it = attempts_.begin(); it != attempts_.end();) {
      int sock = PQsocket(it->second->conn);
      if (sock < 0) {
        out.push_back({it->first, AttemptFailure(it->second->conn)});
        it = attempts_.erase(it);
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
        out.push_back({it->first, AttemptFailure(a.conn)});
        attempts_.erase(it);
      }
    }
  }
  return out;
}

}  // namespace sentrel::db
