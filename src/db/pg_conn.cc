/*
 * Drives one libpq connection without blocking and turns what the server sends into rows, command
 * tags or exceptions. A command is queued, flushed and then read with GetResult until that gives
 * null; waiting for the socket goes through PgConn::Wait, where a Context that ends wakes the
 * poll. A failure that leaves the protocol state unknown sets broken_, which CheckIdle and
 * Reusable consult before the connection is used again. RowsImpl holds the lease and keeps the
 * connection busy until the last result is read, then gives both up. CopyFrom takes the same
 * connection through COPY mode and back.
 */
#include "db/pg_conn.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "db/errors.h"
#include "db/host_attempts.h"

namespace sentrel::db::internal {

namespace {

// libpq ends its messages with a line break, which would split a composed error text. Text of
// nothing but blanks and breaks comes out empty, which callers use to pick a fallback.
std::string TrimMessage(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  return std::string(s);
}

// A field the report lacks comes back as null, from which a std::string must not be built. It
// becomes empty, and ResultError relies on that to notice a missing SQLSTATE.
std::string ErrField(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  return v != nullptr ? v : "";
}

// The server's report in a failed result.
PgError PgErrorOf(const PGresult* r) {
  return PgError(ErrField(r, PG_DIAG_SEVERITY_NONLOCALIZED), ErrField(r, PG_DIAG_SQLSTATE),
                 ErrField(r, PG_DIAG_MESSAGE_PRIMARY), ErrField(r, PG_DIAG_MESSAGE_DETAIL),
                 ErrField(r, PG_DIAG_MESSAGE_HINT));
}

}  // namespace

std::string LibpqMessage(const PGconn* conn) { return TrimMessage(PQerrorMessage(conn)); }

CommandResults::Kind CommandResults::Take(PgConn* conn, PGresult* result) {
  switch (PQresultStatus(result)) {
    case PGRES_TUPLES_OK:
      // In single-row mode the rows arrive as PGRES_SINGLE_TUPLE, and a closing PGRES_TUPLES_OK
      // without rows carries the tag. So the tag is set only once the statement has ended.
      tag_.text = PQcmdStatus(result);
      return Kind::kRows;
    case PGRES_SINGLE_TUPLE:
      return Kind::kRows;
    case PGRES_COMMAND_OK:
      tag_.text = PQcmdStatus(result);
      return Kind::kStatus;
    case PGRES_EMPTY_QUERY:
      // An empty query has no tag; the one from an earlier statement stays.
      return Kind::kStatus;
    case PGRES_COPY_IN:
      return Kind::kCopyIn;
    case PGRES_COPY_OUT:
      return Kind::kCopyOut;
    case PGRES_COPY_BOTH:
      return Kind::kCopyBoth;
    default:
      // Later failures are dropped without a call to ResultError, so only the first one can mark
      // the connection broken here. With no connection to mark, the error is built from the result
      // alone.
      if (!first_error_) {
        first_error_ = conn != nullptr ? conn->ResultError(result)
                                       : std::make_exception_ptr(PgErrorOf(result));
      }
      return Kind::kFailed;
  }
}

// libpq's blocking connect honours connect_timeout; the non-blocking one
// leaves that to its caller.
std::optional<Duration> ConnectTimeout(const ConnConfig& config) {
  auto t = config.other_params.find("connect_timeout");
  if (t == config.other_params.end()) return std::nullopt;
  int seconds = 0;
  // from_chars leaves seconds at 0 when the text does not start with a number or overflows an int,
  // and that means no limit. "10" gives 10 s, "1" is raised to 2 s, "0" and "-5" give nullopt.
  std::from_chars(t->second.data(), t->second.data() + t->second.size(), seconds);
  if (seconds <= 0) return std::nullopt;
  return std::chrono::seconds(std::max(seconds, 2));
}

// ---- PgConn --------------------------------------------------------------------------------

PgConn::PgConn(PGconn* conn) : conn_(conn) {
  // From here on the object owns the PGconn, and its destructor finishes it.
  created_at = last_used = SteadyClock::now();
  // Notices may quote data; they are not for the agent's log.
  PQsetNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);
}

PgConn::~PgConn() {
  if (conn_ != nullptr) PQfinish(conn_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

std::unique_ptr<PgConn> PgConn::Open(const Context& ctx, const ConnConfig& config) {
  ctx.ThrowIfDone();
  HostAttempts attempts(config);
  while (PGconn* raw = attempts.StartNext()) {
    // Wrapped at once, so that each way out of this iteration, by continue or by exception, closes
    // the attempt. The calls to Failed(raw) still see a live PGconn, because conn is destroyed
    // only when the iteration ends.
    std::unique_ptr<PgConn> conn(new PgConn(raw));
    // A connect that failed at the start must not be polled, so this check comes before the first
    // PQconnectPoll.
    if (PQstatus(raw) == CONNECTION_BAD) {
      attempts.Failed(raw);
      continue;
    }
    // Declared outside the if because wait_ctx points into it for the whole polling loop.
    std::optional<CancelableContext> bounded;
    const Context* wait_ctx = &ctx;
    if (std::optional<Duration> limit = attempts.timeout()) {
      bounded = WithTimeout(ctx, *limit);
      wait_ctx = &*bounded;
    }
    // libpq asks that a fresh attempt be treated as if PQconnectPoll had last asked for writing,
    // so the first wait is for a writable socket.
    PostgresPollingStatusType status = PGRES_POLLING_WRITING;
    try {
      while (status != PGRES_POLLING_OK && status != PGRES_POLLING_FAILED) {
        conn->Wait(*wait_ctx, status == PGRES_POLLING_READING, status == PGRES_POLLING_WRITING);
        status = PQconnectPoll(raw);
      }
    } catch (const CanceledError&) {
      // The caller's Context is still live, so only this attempt's own limit ran out: with a limit
      // of 2 s and a caller deadline of 10 s, the next server still gets its turn.
      if (!ctx.Done()) {
        attempts.TimedOut();
        continue;
      }
      // The caller's own deadline: say which server did not answer.
      if (ctx.DeadlineExceeded()) std::rethrow_exception(attempts.GaveUp(std::current_exception()));
      throw;
    }
    if (status == PGRES_POLLING_FAILED) {
      attempts.Failed(raw);
      continue;
    }
    conn->Ready();
    return conn;
  }
  // StartNext has no further attempt to offer; the error gathered from the earlier ones goes out.
  std::rethrow_exception(attempts.Failure());
}

std::unique_ptr<PgConn> PgConn::Adopt(PGconn* connected) {
  // Owned before Ready runs, so a throw there closes the connection.
  std::unique_ptr<PgConn> conn(new PgConn(connected));
  conn->Ready();
  return conn;
}

void PgConn::Ready() {
  if (PQsetnonblocking(conn_, 1) != 0) {
    throw ConnError(fmt::format("failed to connect: {}", LibpqMessage(conn_)));
  }
  // Set last: until then CancelAndBreak sends no cancel request, as no statement can be running
  // during the login.
  connected_ = true;
}

// Two sources: our own flag covers a connection libpq still thinks is fine but whose protocol
// state we lost, and PQstatus covers a loss that libpq noticed itself.
bool PgConn::broken() const { return broken_ || PQstatus(conn_) != CONNECTION_OK; }

void PgConn::CheckIdle() const {
  // Busy is a plain Error because the connection itself is still good; only a broken one is
  // reported as ConnError.
  if (busy_) throw Error("conn busy: the results of the previous statement are still being read");
  if (broken()) throw ConnError("conn closed");
}

bool PgConn::Reusable() const {
  // PQTRANS_IDLE rules out an open or failed transaction as well as a running command, so no
  // session passes its transaction on to the next user.
  return !broken() && !busy_ && PQtransactionStatus(conn_) == PQTRANS_IDLE &&
         PQpipelineStatus(conn_) == PQ_PIPELINE_OFF;
}

bool PgConn::LooksHealthy() {
  if (!Reusable()) return false;
  pollfd p{PQsocket(conn_), POLLIN, 0};
  // The zero timeout makes this a look, not a wait. A failing poll gives -1 and so counts as
  // unhealthy too.
  int n = ::poll(&p, 1, 0);
  // Whatever arrives while idle (a termination notice, end of file, a
  // changed setting) is reason enough to open a fresh connection instead.
  return n == 0;
}

void PgConn::CancelAndBreak() {
  // The flag also keeps a second call from sending a second request.
  if (connected_ && !broken_) {
    if (PGcancel* cancel = PQgetCancel(conn_)) {
      char err[256];
      // PQcancel opens a connection of its own to the server and blocks until the request is
      // delivered; conn_ is not touched. The server may still finish the statement first, so the
      // outcome of a cancelled statement is unknown.
      PQcancel(cancel, err, sizeof err);
      PQfreeCancel(cancel);
    }
  }
  broken_ = true;
}

// Returns as soon as the socket reports something, which need not be what the caller hoped for.
// Callers therefore loop: they call libpq again and wait again if it still is not ready.
void PgConn::Wait(const Context& ctx, bool read, bool write) {
  // Made on the first wait: a connection driven by an event loop never needs one.
  if (wake_fd_ < 0) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
      broken_ = true;
      throw ConnError(fmt::format("eventfd: {}", std::strerror(errno)));
    }
  }
  // Declared outside the if so that the callback stays registered during the whole loop below.
  std::unique_ptr<CancelCallback> on_cancel;
  if (ctx.StopToken().stop_possible()) {
    if (ctx.Done()) {
      CancelAndBreak();
      ctx.ThrowIfDone();
    }
    // Does nothing but write to the eventfd, as it may run on another thread while this one sits
    // in poll. A write that comes before the poll starts is not lost: the counter stays readable
    // and the poll returns at once.
    on_cancel = ctx.OnCancel([fd = wake_fd_] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    });
  }
  while (true) {
    // Asked for on each wait and not stored, because libpq may change sockets while it connects.
    int sock = PQsocket(conn_);
    if (sock < 0) {
      broken_ = true;
      throw ConnError("connection has no socket");
    }
    short events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
    pollfd fds[2] = {{sock, events, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      broken_ = true;
      throw ConnError(fmt::format("poll: {}", std::strerror(errno)));
    }
    // Looked at before the socket, so an ended Context wins when both are ready.
    if (fds[1].revents != 0) {
      uint64_t count;
      // Reading resets the counter to zero; otherwise each further poll would return immediately
      // and the loop would spin.
      [[maybe_unused]] ssize_t r = ::read(wake_fd_, &count, sizeof count);
      if (ctx.Done()) {
        CancelAndBreak();
        ctx.ThrowIfDone();
      }
      // A wake-up left over from an earlier Context: keep waiting.
    }
    // poll also reports POLLERR and POLLHUP here without being asked. They end the wait too, and
    // the caller's next libpq call turns them into an error.
    if (fds[0].revents != 0) return;
  }
}

void PgConn::ThrowConnError(std::string_view what) {
  broken_ = true;
  std::string message = LibpqMessage(conn_);
  throw ConnError(message.empty() ? std::string(what) : fmt::format("{}: {}", what, message));
}

std::exception_ptr PgConn::ResultError(const PGresult* result) {
  // libpq's own errors, such as a lost connection, carry no SQLSTATE; a server report does.
  if (!ErrField(result, PG_DIAG_SQLSTATE).empty()) {
    std::string severity = ErrField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
    // Both severities end the session, yet libpq may not have seen the end of file, so PQstatus
    // could still say OK. The nonlocalized field is compared because the plain one follows the
    // server's message language.
    if (severity == "FATAL" || severity == "PANIC") broken_ = true;
    return std::make_exception_ptr(PgErrorOf(result));
  }
  std::string message = TrimMessage(PQresultErrorMessage(result));
  if (message.empty()) message = LibpqMessage(conn_);
  if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
  return std::make_exception_ptr(ConnError(message));
}

void PgConn::Flush(const Context& ctx) {
  while (true) {
    int r = PQflush(conn_);
    // 0 means that all is sent, 1 that some is still buffered and the socket must be waited for.
    if (r == 0) return;
    if (r < 0) ThrowConnError("failed to send");
    // The server may be waiting for us to read before it reads more.
    Wait(ctx, true, true);
    if (PQconsumeInput(conn_) == 0) ThrowConnError("failed to read");
  }
}

void PgConn::QueueParams(const std::string& sql, const std::vector<Value>& params,
                         bool single_row) {
  CheckIdle();
  // Must outlive the send call and not change once filled: values below holds pointers into its
  // strings.
  std::vector<EncodedParam> encoded;
  encoded.reserve(params.size());
  for (const Value& v : params) encoded.push_back(EncodeParam(v));
  std::vector<Oid> types(encoded.size());
  std::vector<const char*> values(encoded.size());
  std::vector<int> lengths(encoded.size()), formats(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    types[i] = encoded[i].type_oid;
    // A null pointer is SQL NULL; an empty string goes as a pointer to "" and stays distinct from
    // it.
    values[i] = encoded[i].null ? nullptr : encoded[i].text.c_str();
    lengths[i] = static_cast<int>(encoded[i].text.size());
    formats[i] = encoded[i].binary ? 1 : 0;
  }
  if (PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(encoded.size()), types.data(),
                        values.data(), lengths.data(), formats.data(), 0) == 0) {
    ThrowConnError("failed to send statement");
  }
  // libpq accepts this only between sending the query and fetching its first result, so it cannot
  // wait until the caller reads.
  if (single_row) PQsetSingleRowMode(conn_);
}

void PgConn::QueueSimple(const std::string& sql, bool single_row) {
  CheckIdle();
  if (PQsendQuery(conn_, sql.c_str()) == 0) ThrowConnError("failed to send statement");
  if (single_row) PQsetSingleRowMode(conn_);
}

void PgConn::SendParams(const Context& ctx, const std::string& sql,
                        const std::vector<Value>& params, bool single_row) {
  QueueParams(sql, params, single_row);
  Flush(ctx);
}

void PgConn::SendSimple(const Context& ctx, const std::string& sql, bool single_row) {
  QueueSimple(sql, single_row);
  Flush(ctx);
}

ResultPtr PgConn::GetResult(const Context& ctx) {
  // PQgetResult would block while a result is incomplete, so input is taken in until PQisBusy says
  // it is whole. A command counts as over for libpq only when this method has returned null.
  while (PQisBusy(conn_) != 0) {
    Wait(ctx, true, false);
    if (PQconsumeInput(conn_) == 0) ThrowConnError("failed to read");
  }
  return ResultPtr(PQgetResult(conn_));
}

// Reads on past a failure until the results are done, as the connection could not take another
// command otherwise, and throws afterwards. With several statements the last tag wins: "INSERT 0
// 1" followed by "UPDATE 3" returns "UPDATE 3".
CommandTag PgConn::FinishCommand(const Context& ctx) {
  CommandResults results;
  while (ResultPtr r = GetResult(ctx)) {
    switch (results.Take(this, r.get())) {
      case CommandResults::Kind::kRows:
      case CommandResults::Kind::kStatus:
      case CommandResults::Kind::kFailed:
        break;
      case CommandResults::Kind::kCopyIn:
        // Ending the COPY with an error text makes the server fail it, so the loop next meets a
        // kFailed result and the caller gets that error.
        PutCopyEnd(ctx, "COPY FROM STDIN is only supported through CopyFrom");
        break;
      case CommandResults::Kind::kCopyOut: {
        // Read and drop the data; the statement's tag follows.
        while (true) {
          char* buf = nullptr;
          // The last argument asks for no blocking: above 0 is a row, 0 means wait for more, -1 is
          // the end of the data and -2 an error.
          int n = PQgetCopyData(conn_, &buf, 1);
          if (buf != nullptr) PQfreemem(buf);
          if (n > 0) continue;
          if (n == 0) {
            Wait(ctx, true, false);
            if (PQconsumeInput(conn_) == 0) ThrowConnError("failed to read");
            continue;
          }
          if (n == -2) ThrowConnError("failed to read COPY data");
          break;
        }
        break;
      }
      case CommandResults::Kind::kCopyBoth:
        // Reading on cannot finish this mode, so the connection is given up.
        broken_ = true;
        throw ConnError("replication protocol is not supported");
    }
  }
  if (results.first_error()) std::rethrow_exception(results.first_error());
  return results.tag();
}

CommandTag PgConn::Exec(const Context& ctx, std::string_view sql, const Args& args) {
  last_used = SteadyClock::now();
  if (args.empty()) {
    SendSimple(ctx, std::string(sql));
  } else {
    BoundStatement bound = Bind(sql, args);
    SendParams(ctx, bound.sql, bound.params, false);
  }
  return FinishCommand(ctx);
}

void PgConn::Ping(const Context& ctx) {
  // A text with only a comment is an empty query: it makes the round trip and runs nothing.
  SendSimple(ctx, "-- ping");
  FinishCommand(ctx);
  // Set after the answer, so a ping that fails does not count as use.
  last_used = SteadyClock::now();
}

void PgConn::PutCopyData(const Context& ctx, const std::string& data) {
  while (true) {
    // On 0 nothing of data was queued, so the retry passes all of it again. On 1 it is queued but
    // maybe not yet sent; the Flush in PutCopyEnd pushes out the remainder.
    int r = PQputCopyData(conn_, data.data(), static_cast<int>(data.size()));
    if (r == 1) return;
    if (r < 0) ThrowConnError("failed to send COPY data");
    Wait(ctx, true, true);
    if (PQconsumeInput(conn_) == 0) ThrowConnError("failed to read");
  }
}

void PgConn::PutCopyEnd(const Context& ctx, const char* error) {
  while (true) {
    // A null error ends the COPY normally; any text makes the server fail it.
    int r = PQputCopyEnd(conn_, error);
    if (r == 1) break;
    if (r < 0) ThrowConnError("failed to end COPY");
    Wait(ctx, true, true);
    if (PQconsumeInput(conn_) == 0) ThrowConnError("failed to read");
  }
  Flush(ctx);
}

std::string PgConn::QuoteIdentifier(const std::string& name) {
  // Adds the double quotes and doubles those inside: a"b becomes "a""b". The result is libpq's
  // memory and must go back through PQfreemem.
  char* quoted = PQescapeIdentifier(conn_, name.data(), name.size());
  if (quoted == nullptr) {
    throw Error(fmt::format("invalid identifier: {}", LibpqMessage(conn_)));
  }
  std::string out(quoted);
  PQfreemem(quoted);
  return out;
}

// ---- Rows ----------------------------------------------------------------------------------

// Rows read from a streaming command on a leased connection, or from results
// already in memory.
class RowsImpl {
 public:
  // Streaming: the first result has been read already.
  RowsImpl(std::shared_ptr<Lease> lease, const Context& ctx)
      : lease_(std::move(lease)), conn_(&lease_->conn()), ctx_(ctx) {
    // Set only after the command was sent, since CheckIdle refuses a busy connection. StartQuery
    // therefore sends first and builds this object second.
    conn_->set_busy(true);
  }
  // conn_ stays null and there is no lease, so nothing here waits or reads from a server.
  explicit RowsImpl(std::vector<ResultPtr> results) {
    for (auto& r : results) pending_.push_back(std::move(r));
  }
  ~RowsImpl() { Close(); }

  static Rows Make(std::unique_ptr<RowsImpl> impl) { return Rows(std::move(impl)); }

  // Takes the next result; returns false at the end.
  bool NextResult() {
    ResultPtr r;
    if (!pending_.empty()) {
      r = std::move(pending_.front());
      pending_.erase(pending_.begin());
    } else if (conn_ != nullptr && !done_) {
      try {
        r = conn_->GetResult(ctx_);
      } catch (...) {
        // Gives the lease back before the error leaves, so the connection is not held by a Rows
        // that can deliver nothing more.
        Finish();
        throw;
      }
    }
    if (!r) {
      Finish();
      return false;
    }
    switch (results_.Take(conn_, r.get())) {
      case CommandResults::Kind::kRows:
        // Each single-row result repeats the column description, so it is taken once. A query
        // without rows still has a PGRES_TUPLES_OK result, which makes the columns known even
        // then.
        if (!have_fields_) {
          int n = PQnfields(r.get());
          fields_.reserve(n);
          for (int i = 0; i < n; ++i) {
            fields_.push_back(FieldDescription{PQfname(r.get(), i), PQftype(r.get(), i)});
          }
          have_fields_ = true;
        }
        break;
      case CommandResults::Kind::kStatus:
        break;
      case CommandResults::Kind::kCopyIn:
      case CommandResults::Kind::kCopyOut:
      case CommandResults::Kind::kCopyBoth:
        // The connection sits in COPY mode; reading on would never end.
        if (conn_ != nullptr) conn_->MarkBroken();
        // Comes after MarkBroken because Finish clears conn_ and lets go of the lease.
        Finish();
        throw Error("COPY runs through CopyFrom, not Query");
      case CommandResults::Kind::kFailed: {
        // The first failure ends the rows at once: nothing before it was
        // read, since each earlier result was handed on.
        std::exception_ptr err = results_.first_error();
        // Reads the command to its end so that the connection can be used again. If that fails,
        // the error from reading goes out in place of err.
        Drain();
        std::rethrow_exception(err);
      }
    }
    current_ = std::move(r);
    // Stands before the first row; Next moves it to 0.
    row_ = -1;
    return true;
  }

  bool Next() {
    if (closed_) return false;
    // A streamed query with two rows gives results of 1, 1 and 0 rows, then null. Next returns
    // true twice, and the third call steps over the empty result, meets the null and returns
    // false.
    while (true) {
      if (current_ && row_ + 1 < PQntuples(current_.get())) {
        ++row_;
        return true;
      }
      current_.reset();
      if (!NextResult()) return false;
    }
  }

  // Runs in the destructor, so it swallows errors. The unread rows are still received and dropped,
  // so closing a large result early can take as long as reading it.
  void Close() {
    if (closed_) return;
    try {
      Drain();
    } catch (...) {
      if (conn_ != nullptr) conn_->MarkBroken();
      Finish();
    }
    closed_ = true;
    current_.reset();
  }

  FieldView Field(int i) const {
    if (!current_ || row_ < 0) throw Error("no current row: call Next first");
    if (i < 0 || i >= static_cast<int>(fields_.size())) {
      throw ScanError(fmt::format("column {} out of range (the row has {})", i, fields_.size()));
    }
    FieldView f;
    f.null = PQgetisnull(current_.get(), row_, i) != 0;
    if (!f.null) {
      // A view into current_, not a copy: it dangles once Next moves to another result or the rows
      // are closed.
      f.text = std::string_view(PQgetvalue(current_.get(), row_, i),
                                static_cast<size_t>(PQgetlength(current_.get(), row_, i)));
    }
    f.type_oid = fields_[i].type_oid;
    f.name = fields_[i].name;
    f.index = i;
    return f;
  }

  const std::vector<FieldDescription>& fields() const { return fields_; }
  const CommandTag& tag() const { return results_.tag(); }
  bool closed() const { return closed_; }

 private:
  // Reads the rest of the command's results.
  void Drain() {
    pending_.clear();
    current_.reset();
    if (conn_ != nullptr && !done_) {
      try {
        // These results bypass Take, so rows closed early keep the tag they had, and a failure
        // among the skipped results is not reported.
        while (ResultPtr r = conn_->GetResult(ctx_)) {
        }
      } catch (...) {
        Finish();
        throw;
      }
    }
    Finish();
  }

  // The command is over: the connection is free again.
  void Finish() {
    if (done_) return;
    done_ = true;
    if (conn_ != nullptr) {
      // Everything on the connection is settled before the lease goes, because its release may
      // hand the connection to its owner, after which it must not be touched.
      conn_->set_busy(false);
      conn_->last_used = SteadyClock::now();
    }
    conn_ = nullptr;
    lease_.reset();
  }

  // Must stay declared before conn_, whose initializer reads lease_.
  std::shared_ptr<Lease> lease_;
  PgConn* conn_ = nullptr;
  Context ctx_;
  std::vector<ResultPtr> pending_;
  ResultPtr current_;
  int row_ = -1;
  std::vector<FieldDescription> fields_;
  bool have_fields_ = false;
  CommandResults results_;
  bool done_ = false;
  bool closed_ = false;
};

Rows StartQuery(std::shared_ptr<Lease> lease, const Context& ctx, std::string_view sql,
                const Args& args) {
  PgConn& conn = lease->conn();
  // Bound before anything is sent, so bad arguments leave the connection unused and idle.
  BoundStatement bound = Bind(sql, args);
  conn.last_used = SteadyClock::now();
  conn.SendParams(ctx, bound.sql, bound.params, /*single_row=*/true);
  auto impl = std::make_unique<RowsImpl>(std::move(lease), ctx);
  // Read the first result now, so that a failed statement fails here; Next
  // then starts before its first row.
  impl->NextResult();
  return RowsImpl::Make(std::move(impl));
}

Rows StartSimpleQuery(std::shared_ptr<Lease> lease, const Context& ctx, std::string_view sql) {
  PgConn& conn = lease->conn();
  conn.last_used = SteadyClock::now();
  conn.SendSimple(ctx, std::string(sql), /*single_row=*/true);
  auto impl = std::make_unique<RowsImpl>(std::move(lease), ctx);
  impl->NextResult();
  return RowsImpl::Make(std::move(impl));
}

Rows MaterializedRows(std::vector<ResultPtr> results) {
  auto impl = std::make_unique<RowsImpl>(std::move(results));
  // Throws here if the first result is a failure. An empty vector gives rows with no columns and
  // no rows.
  impl->NextResult();
  return RowsImpl::Make(std::move(impl));
}

// ---- COPY ----------------------------------------------------------------------------------

int64_t CopyFrom(PgConn& conn, const Context& ctx, const Identifier& table,
                 const std::vector<std::string>& columns, CopyFromSource& rows) {
  // Builds, for the table {"app", "users"} and the columns id and name: COPY "app"."users" ("id",
  // "name") FROM STDIN.
  std::string sql = "COPY ";
  for (size_t i = 0; i < table.parts.size(); ++i) {
    if (i > 0) sql += '.';
    sql += conn.QuoteIdentifier(table.parts[i]);
  }
  sql += " (";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += conn.QuoteIdentifier(columns[i]);
  }
  sql += ") FROM STDIN";

  conn.last_used = SteadyClock::now();
  conn.SendSimple(ctx, sql);
  ResultPtr first = conn.GetResult(ctx);
  if (!first) throw ConnError("COPY did not start");
  if (PQresultStatus(first.get()) != PGRES_COPY_IN) {
    // Taken before FinishCommand, which sees only the results after this one and would not report
    // it.
    std::exception_ptr err = conn.ResultError(first.get());
    conn.FinishCommand(ctx);
    std::rethrow_exception(err);
  }
  first.reset();

  constexpr size_t kChunk = 64 * 1024;
  std::string buffer;
  // The extra room is for the row that crosses the limit, since a chunk is sent only after a whole
  // row; a longer row just grows the buffer.
  buffer.reserve(kChunk + 1024);
  std::vector<Value> row;
  int64_t sent = 0;
  std::exception_ptr source_error;
  try {
    while (true) {
      row.clear();
      if (!rows.Next(row)) break;
      if (row.size() != columns.size()) {
        // sent counts the rows already formatted, so the first row is reported as row 1.
        throw Error(fmt::format("row {} has {} values for {} columns", sent + 1, row.size(),
                                columns.size()));
      }
      // One line per row, values parted by tabs: 1 and a become "1", a tab, "a" and a line break.
      for (size_t i = 0; i < row.size(); ++i) {
        if (i > 0) buffer += '\t';
        AppendCopyText(row[i], buffer);
      }
      buffer += '\n';
      ++sent;
      if (buffer.size() >= kChunk) {
        conn.PutCopyData(ctx, buffer);
        buffer.clear();
      }
    }
    if (!buffer.empty()) conn.PutCopyData(ctx, buffer);
  } catch (...) {
    // A broken connection cannot carry the abort. Otherwise the source or the column check failed
    // while the COPY is still open, and it has to be ended before the connection can serve
    // anything else.
    if (conn.broken()) throw;
    source_error = std::current_exception();
  }
  if (source_error) {
    // Abort the COPY: the server rolls back what it took.
    conn.PutCopyEnd(ctx, "aborted by the client");
    try {
      conn.FinishCommand(ctx);
    } catch (const PgError&) {
      // The server's "COPY from stdin failed" answers our own abort.
    }
    std::rethrow_exception(source_error);
  }
  conn.PutCopyEnd(ctx, nullptr);
  std::exception_ptr err;
  int64_t copied = 0;
  // The loop goes on after a failure, as only the null result ends the command; the first error is
  // thrown afterwards.
  while (ResultPtr r = conn.GetResult(ctx)) {
    if (PQresultStatus(r.get()) == PGRES_COMMAND_OK) {
      const char* n = PQcmdTuples(r.get());
      // The count is the server's, not sent. For the tag "COPY 5" PQcmdTuples gives "5".
      std::from_chars(n, n + std::strlen(n), copied);
    } else if (!err) {
      err = conn.ResultError(r.get());
    }
  }
  if (err) std::rethrow_exception(err);
  return copied;
}

}  // namespace sentrel::db::internal

namespace sentrel::db {

int64_t CommandTag::RowsAffected() const {
  static constexpr std::string_view kCounted[] = {"INSERT", "UPDATE", "DELETE", "MERGE",
                                                  "SELECT", "COPY",   "FETCH",  "MOVE"};
  std::string_view t = text;
  bool counted = false;
  for (std::string_view verb : kCounted) {
    // The verb must be a whole word, followed by a blank or the end of the tag.
    if (t.starts_with(verb) && (t.size() == verb.size() || t[verb.size()] == ' ')) counted = true;
  }
  if (!counted) return 0;
  // The count is the last word: "INSERT 0 5" gives 5, "UPDATE 3" gives 3, and "CREATE TABLE" was
  // turned away above with 0.
  size_t space = t.rfind(' ');
  if (space == std::string_view::npos) return 0;
  int64_t n = 0;
  std::from_chars(t.data() + space + 1, t.data() + t.size(), n);
  return n;
}

// These are defined here, where RowsImpl is complete, as the unique_ptr needs that to destroy it.
// Destroying a Rows, or assigning over one, thereby closes its rows.
Rows::Rows() = default;
Rows::Rows(std::unique_ptr<internal::RowsImpl> impl) : impl_(std::move(impl)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

bool Rows::Next() { return impl_ != nullptr && impl_->Next(); }

void Rows::Close() {
  if (impl_) impl_->Close();
}

std::vector<Value> Rows::Values() {
  std::vector<Value> out;
  int n = static_cast<int>(FieldDescriptions().size());
  out.reserve(n);
  for (int i = 0; i < n; ++i) out.push_back(NativeValue(Field(i)));
  return out;
}

const std::vector<FieldDescription>& Rows::FieldDescriptions() const {
  // A static, so the returned reference stays valid for a default-constructed or moved-from Rows.
  static const std::vector<FieldDescription> kNone;
  return impl_ ? impl_->fields() : kNone;
}

const CommandTag& Rows::Tag() const {
  static const CommandTag kNone;
  return impl_ ? impl_->tag() : kNone;
}

FieldView Rows::Field(int i) const {
  if (!impl_) throw Error("no current row: call Next first");
  return impl_->Field(i);
}

int Rows::ColumnIndex(std::string_view name) const {
  const auto& fields = FieldDescriptions();
  for (size_t i = 0; i < fields.size(); ++i) {
    // An exact match that respects case, and the first of several equal names wins. Postgres folds
    // unquoted names, so a column written AS Total is found as "total".
    if (fields[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

void Rows::CheckScan(size_t n) const {
  size_t have = FieldDescriptions().size();
  // Too few destinations are refused just like too many, so no column is dropped silently.
  if (n != have) {
    throw ScanError(fmt::format("the row has {} columns but Scan got {} destinations", have, n));
  }
}

bool CopyFromRows::Next(std::vector<Value>& row) {
  if (next_ >= rows_.size()) return false;
  // Copies the row, so the caller's vectors stay as they are; they must outlive this object, which
  // holds only a reference to them.
  row = rows_[next_++];
  return true;
}

}  // namespace sentrel::db
