#include "link/runner/sql_executor.h"

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <variant>

#include "base/text.h"
#include "db/async_conn.h"
#include "db/connect.h"
#include "db/errors.h"
#include "db/type_names.h"
#include "link/grpcclient/dial.h"
#include "proto/wire_field.h"

namespace sentrel::link::runner {
namespace {

using sentrel_stream::v1::QueryRoleOptions;
using sentrel_stream::v1::SQLMessageResponseMessage;
using sentrel_stream::v1::SQLQueryRole;

constexpr std::string_view kTypeNamesQuery = "SELECT oid, typname FROM pg_type WHERE oid = ANY($1)";
constexpr std::string_view kServerVersionQuery =
    "SELECT current_setting('server_version_num')::int4";
// The first release that knows idle_session_timeout.
constexpr int kIdleSessionTimeoutVersion = 140000;

// An error with a server error report, prefixed with its SQLSTATE.
class SQLError : public Error {
 public:
  using Error::Error;
};

std::string JsonText(const nlohmann::json& j) {
  // Text of a database in SQL_ASCII may hold bytes that are not UTF-8.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void CheckEncodable(const db::Value& value) {
  if (const double* d = value.get_if<double>(); d != nullptr && !std::isfinite(*d)) {
    throw Error(fmt::format("json: unsupported value: {}",
                            std::isnan(*d) ? "NaN" : (*d > 0 ? "+Inf" : "-Inf")));
  }
}

// The names of the rows of kTypeNamesQuery, added to `names`.
void ReadTypeNames(db::Rows& types, std::map<uint32_t, std::string>& names) {
  for (;;) {
    bool more = false;
    try {
      more = types.Next();
    } catch (...) {
      throw Wrap("error iterating pg_type rows");
    }
    if (!more) break;
    uint32_t oid = 0;
    std::string name;
    try {
      types.Scan(oid, name);
    } catch (...) {
      throw Wrap("failed to scan pg_type row");
    }
    names[oid] = std::move(name);
  }
}

// The settings of a per-request connection.
db::ConnConfig RequestConfig(db::ConnConfig config) {
  config.application_name = std::string(kRunnerApplicationName);
  return config;
}

// Room for what the dispatcher wraps around a runner's message on its way
// to the server: a few ids, the longest of them from the runner's header
// block, which the runner port bounds to 16 KiB.
constexpr size_t kDispatcherEnvelopeBytes = 64 << 10;

// The bytes a length-delimited field of `n` bytes takes in its message.
size_t FieldBytes(size_t n) {
  return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(n) + n;
}

// The wire form, written by hand for the fields a result has (all of field
// numbers below 16, whose tags take one byte).
constexpr uint8_t Tag(int field, int wire_type) {
  return static_cast<uint8_t>((field << 3) | wire_type);
}
constexpr int kVarint = 0;
static_assert(SQLMessageResponseMessage::kTotalRowCountFieldNumber < 16);

void AppendBytesField(std::string& out, int field, std::string_view bytes) {
  proto::AppendWireFieldHeader(out, field, bytes.size());
  out.append(bytes);
}

// Room beyond the rows for the columns, their types and the count.
constexpr size_t kResultTailBytes = size_t{1} << 20;

}  // namespace

const size_t kMaxResultMessageBytes =
    link::grpcclient::kMaxServerMessageBytes - kDispatcherEnvelopeBytes;

ResultTooLargeError::ResultTooLargeError(size_t bytes)
    : Error(fmt::format(
          "sql result of {} bytes exceeds the limit of {} bytes of a message to the server; set "
          "max_rows to send fewer rows",
          bytes, kMaxResultMessageBytes)) {}

void SetEncodedResult(sentrel_stream::v1::RunnerMessage& message, std::string bytes) {
  message.clear_message();
  proto::SetWireField(message, sentrel_stream::v1::RunnerMessage::kSqlFieldNumber,
                      std::move(bytes));
}

std::string TakeEncodedResult(sentrel_stream::v1::RunnerMessage& message) {
  return proto::TakeWireField(message, sentrel_stream::v1::RunnerMessage::kSqlFieldNumber)
      .value_or(std::string());
}

void CheckResultMessageSize(const sentrel_stream::v1::RunnerMessage& message) {
  size_t bytes = message.ByteSizeLong();
  if (bytes > kMaxResultMessageBytes) throw ResultTooLargeError(bytes);
}

TransactionOptions ConfigureTransactionOptions(const sentrel_stream::v1::SQLTransactionOptions* msg,
                                               Duration limit) {
  TransactionOptions o{.timeout = limit};
  if (msg != nullptr) {
    o.skip_transaction = msg->insecure_skip_transaction();
    o.read_only = msg->read_only();
    if (msg->has_timeout()) {
      o.timeout =
          std::chrono::duration_cast<Duration>(std::chrono::seconds(msg->timeout().seconds()) +
                                               std::chrono::nanoseconds(msg->timeout().nanos()));
    }
  }
  o.timeout = std::min(o.timeout, limit);
  return o;
}

std::string GetQueryRoleName(const QueryRoleOptions* role_options) {
  if (role_options == nullptr) return "vtl_reader";
  const QueryRoleOptions& options = *role_options;
  switch (options.role_case()) {
    case QueryRoleOptions::kCustom:
      if (!options.custom().empty()) return options.custom();
      throw UnknownQueryRoleError("unknown requested query role: \"\"");
    case QueryRoleOptions::kManaged:
      switch (options.managed()) {
        case sentrel_stream::v1::SQLQueryRoleReader:
          return "vtl_reader";
        case sentrel_stream::v1::SQLQueryRoleWriter:
          return "vtl_writer";
        case sentrel_stream::v1::SQLQueryRoleAdministrator:
          return "vtl_admin";
        case sentrel_stream::v1::SQLQueryRoleSuperuser:
          return std::string(kSuperuserRole);
        case sentrel_stream::v1::SQLQueryRoleMNEXPipelineUser:
          return "visual_pipeline_user";
        default:
          break;
      }
      {
        const auto* value =
            sentrel_stream::v1::SQLQueryRole_descriptor()->FindValueByNumber(options.managed());
        throw UnknownQueryRoleError(
            fmt::format("unknown requested query role: {}",
                        value != nullptr ? value->name() : std::to_string(options.managed())));
      }
    case QueryRoleOptions::ROLE_NOT_SET:
      break;
  }
  throw UnknownQueryRoleError("unknown requested query role: <nil>");
}

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '\0') continue;
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::exception_ptr WrapSQLError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const SQLError&) {
    return error;
  } catch (const std::exception& e) {
    if (const auto* pg = FindError<db::PgError>(e)) {
      return std::make_exception_ptr(
          SQLError(fmt::format("[SQLSTATE:{}] {}", pg->code(), e.what())));
    }
  } catch (...) {
  }
  return error;
}

std::string EncodeJSONValue(const db::Value& value) {
  CheckEncodable(value);
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "null";
        } else if constexpr (std::is_same_v<T, db::Bytes>) {
          return JsonText(EncodeBase64(v.data));
        } else if constexpr (std::is_same_v<T, json::Json>) {
          return v.dump(-1, ' ', false, json::Json::error_handler_t::replace);
        } else if constexpr (std::is_same_v<T, db::Timestamp>) {
          return JsonText(FormatRFC3339Nano(v));
        } else {
          return JsonText(nlohmann::json(v));
        }
      },
      value.get());
}

ExecutorPool ExecutorPool::Shared(std::shared_ptr<db::Pgx> local) {
  ExecutorPool p;
  p.local_ = std::move(local);
  return p;
}

ExecutorPool ExecutorPool::Own(db::PooledConn conn) {
  ExecutorPool p;
  p.own_ = std::make_unique<db::PooledConn>(std::move(conn));
  return p;
}

ExecutorPool ExecutorPool::OwnOpenedLater(db::ConnConfig config) {
  ExecutorPool p;
  p.later_ = std::make_unique<db::ConnConfig>(std::move(config));
  return p;
}

db::PooledConn& ExecutorPool::Connection(const Context& ctx,
                                         std::optional<db::PooledConn>& taken) const {
  if (local_) return taken.emplace(local_->Acquire(ctx));
  if (!own_) {
    if (!later_) throw Error("the request has no connection");
    own_ = std::make_unique<db::PooledConn>(db::OpenConn(ctx, *later_));
  }
  return *own_;
}

std::shared_ptr<db::AsyncConn> ExecutorPool::TakeAsync(const Context& acquire, const Context& run,
                                                       Later later) {
  if (local_) {
    // The local pool is shared with the heartbeat and the scrapers: a
    // request waits its turn within its own limit, not the message's.
    std::optional<db::PooledConn> now =
        local_->AcquireOrWait(acquire, run,
                              [run, later = std::move(later)](std::exception_ptr error,
                                                              std::optional<db::PooledConn> conn) {
                                if (error) return later(error, nullptr);
                                later(nullptr, db::AsyncConn::Take(run, std::move(*conn)));
                              });
    return now ? db::AsyncConn::Take(run, std::move(*now)) : nullptr;
  }
  if (own_) {
    auto conn = db::AsyncConn::Take(run, std::move(*own_));
    own_.reset();
    return conn;
  }
  if (!later_) throw Error("the request has no connection");
  auto conn = db::AsyncConn::Open(run, *later_);
  later_.reset();
  return conn;
}

ExecutorPool BuildExecutorPool(const Context& ctx, const std::shared_ptr<db::Pgx>& local,
                               const QueryRoleOptions* role_options,
                               const std::string& database_name) {
  std::string role = GetQueryRoleName(role_options);
  db::ConnConfig config = local->Config();
  if (role == kSuperuserRole) {
    if (database_name == config.database) return ExecutorPool::Shared(local);
    return ExecutorPool::OwnOpenedLater(RequestConfig(config.WithDatabase(database_name)));
  }
  bool custom = role_options != nullptr && role_options->role_case() == QueryRoleOptions::kCustom;
  std::string login = custom ? role_options->custom() : std::string(kDefaultLogin);
  config.user = login;
  config.password.clear();
  config.database = database_name;
  try {
    // Opening the connection is the whole check: the login authenticated
    // and the server is ready for statements.
    return ExecutorPool::Own(db::OpenConn(ctx, RequestConfig(std::move(config))));
  } catch (...) {
    std::string hint = custom ? "role missing, not LOGIN, or not granted membership in vtl_external"
                              : "role missing or peer auth denied";
    throw Wrap(fmt::format("connect as {} failed ({})", login, hint));
  }
}

std::string SQLTransactionSetUp(const std::string& role_name, Duration timeout,
                                int server_version) {
  int64_t n = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  std::string sql = fmt::format(
      "SET LOCAL idle_in_transaction_session_timeout = '{0}'; SET LOCAL lock_timeout = '{0}'; "
      "SET LOCAL statement_timeout = '{0}'",
      n);
  if (server_version >= kIdleSessionTimeoutVersion) {
    sql += fmt::format("; SET LOCAL idle_session_timeout = '{}'", n);
  }
  sql += "; SET LOCAL ROLE " + QuoteIdentifier(role_name);
  return sql;
}

EncodedResult QueryExecutor::Run(const Context& ctx) const {
  CancelableContext bounded = WithTimeout(ctx, request_.options.timeout);
  struct CancelOnExit {
    const CancelableContext& ctx;
    ~CancelOnExit() { ctx.Cancel(); }
  } cancel{bounded};
  EncodedResult out;
  try {
    bounded.ThrowIfDone();
    Execute(bounded, out);
  } catch (...) {
    std::rethrow_exception(WrapSQLError(std::current_exception()));
  }
  return out;
}

void QueryExecutor::Execute(const Context& ctx, EncodedResult& out) const {
  std::optional<db::PooledConn> taken;
  db::PooledConn& conn = pool_->Connection(ctx, taken);
  int version = conn.ServerVersion();
  if (version == 0) conn.QueryRow(ctx, kServerVersionQuery).Scan(version);
  if (request_.options.skip_transaction) {
    ExecuteWithoutTransaction(ctx, conn, version, out);
  } else {
    ExecuteInTransaction(ctx, conn, version, out);
  }
}

void QueryExecutor::ExecuteInTransaction(const Context& ctx, db::PooledConn& conn,
                                         int server_version, EncodedResult& out) const {
  db::TxOptions options;
  if (request_.options.read_only) options.access_mode = db::AccessMode::kReadOnly;
  options.set_up =
      SQLTransactionSetUp(request_.role_name, request_.options.timeout, server_version);
  // A failed set-up statement has rolled the transaction back already.
  db::Tx tx = conn.BeginTx(ctx, options);
  try {
    ReadResult(ctx, tx, server_version, out);
    tx.Commit(ctx);
  } catch (...) {
    try {
      tx.Rollback(ctx);
    } catch (...) {
      // The connection is discarded; the server rolls back with it.
    }
    throw;
  }
}

void QueryExecutor::ExecuteWithoutTransaction(const Context& ctx, db::PooledConn& conn,
                                              int server_version, EncodedResult& out) const {
  // Statements that cannot run in a transaction block still run as the
  // mapped role, never as the login.
  conn.Exec(ctx, "SET ROLE " + QuoteIdentifier(request_.role_name));
  try {
    ReadResult(ctx, conn, server_version, out);
  } catch (...) {
    if (pool_->shared()) {
      try {
        conn.Exec(ctx, "RESET ROLE");
      } catch (...) {
        // A connection that cannot take RESET is broken and not reused.
      }
    }
    throw;
  }
  // The local pool's connection goes back to others.
  if (pool_->shared()) conn.Exec(ctx, "RESET ROLE");
}

void QueryExecutor::ReadResult(const Context& ctx, db::Querier& querier, int server_version,
                               EncodedResult& out) const {
  std::vector<db::Value> args(request_.args.begin(), request_.args.end());
  ResultBuilder builder(request_.max_rows, server_version, kMaxResultMessageBytes,
                        request_.budgets);
  db::Rows rows = querier.Query(ctx, request_.sql, db::Args(std::move(args)));
  // Waits here, between two rows, holding only what it built so far.
  builder.AddRows(rows, [&] {
    builder.Reserved(builder.budgets()->in_flight().Reserve(ctx, builder.ReservationBytes()));
  });
  rows.Close();
  if (std::optional<std::string> oids = builder.TypesToLookUp()) {
    db::Rows types;
    try {
      // Untyped, so that the server reads the literal as oid[].
      types = querier.Query(ctx, kTypeNamesQuery, {db::Value(*oids)});
    } catch (...) {
      throw Wrap("failed to query pg_type");
    }
    builder.AddTypeNames(types);
    types.Close();
  }
  out = builder.Finish();
}

ResultBuilder::ResultBuilder(std::optional<uint32_t> max_rows, int server_version, size_t max_bytes,
                             std::shared_ptr<ResultBudgets> budgets)
    : max_rows_(max_rows),
      server_version_(server_version),
      max_bytes_(max_bytes),
      budgets_(std::move(budgets)) {}

bool ResultBuilder::NeedsReservation() const {
  return budgets_ && !reservation_ && !too_large() && held_ > ResultBudgets::kFreeResultBytes;
}

size_t ResultBuilder::ReservationBytes() const {
  return max_bytes_ > ResultBudgets::kFreeResultBytes ? max_bytes_ - ResultBudgets::kFreeResultBytes
                                                      : 0;
}

void ResultBuilder::Reserved(ResultBudgets::Reservation reservation) {
  reservation_ = std::move(reservation);
}

void ResultBuilder::AppendRow(const std::vector<std::string>& values, size_t row_size) {
  std::string& chunk = rows_;
  if (chunk.size() + FieldBytes(row_size) > chunk.capacity() &&
      chunk.size() >= ResultBudgets::kFreeResultBytes) {
    // A large result gets its buffer once, as large as a result may be: the
    // system maps pages only as they are written, so it costs what it holds
    // (a buffer grown by doubling would cost up to three times that while it
    // moves), and it goes back to the system whole when it is freed.
    chunk.reserve(max_bytes_ + kResultTailBytes);
  }
  size_t before = chunk.size();
  proto::AppendWireFieldHeader(chunk, SQLMessageResponseMessage::kRowsFieldNumber, row_size);
  for (const auto& v : values) {
    AppendBytesField(chunk, sentrel_stream::v1::SQLQueryResponseRow::kRowFieldNumber, v);
  }
  held_ += chunk.size() - before;
}

void ResultBuilder::AddRows(db::Rows& rows, const std::function<void()>& reserve) {
  if (!have_fields_ && !rows.FieldDescriptions().empty()) {
    fields_ = rows.FieldDescriptions();
    have_fields_ = true;
  }
  std::vector<std::string> encoded;
  while (rows.Next()) {
    ++total_;
    std::vector<db::Value> values = rows.Values();
    if (!max_rows_ || kept_ < *max_rows_) {
      ++kept_;
      encoded.clear();
      size_t row_size = 0;
      for (const auto& v : values) {
        encoded.push_back(EncodeJSONValue(v));
        row_size += FieldBytes(encoded.back().size());
      }
      row_bytes_ += FieldBytes(row_size);
      if (too_large()) {
        // Measured for the error, not held.
        if (held_ > 0) {
          std::string().swap(rows_);
          held_ = 0;
          reservation_.Release();
        }
        continue;
      }
      AppendRow(encoded, row_size);
      if (reserve && NeedsReservation()) reserve();
    } else {
      // Counted, not kept; a value without JSON form still fails the request.
      for (const auto& v : values) CheckEncodable(v);
    }
  }
}

std::optional<std::string> ResultBuilder::TypesToLookUp() {
  // Built-in types are named from the table; the catalogue names the rest.
  std::vector<uint32_t> oids;
  for (const auto& f : fields_) {
    if (names_.count(f.type_oid) > 0 ||
        std::find(oids.begin(), oids.end(), f.type_oid) != oids.end()) {
      continue;
    }
    if (auto builtin = db::BuiltinTypeName(f.type_oid, server_version_)) {
      names_.emplace(f.type_oid, std::string(*builtin));
    } else {
      oids.push_back(f.type_oid);
    }
  }
  if (oids.empty()) return std::nullopt;
  std::string literal = "{";
  for (size_t i = 0; i < oids.size(); ++i) {
    if (i > 0) literal += ',';
    literal += std::to_string(oids[i]);
  }
  literal += '}';
  return literal;
}

void ResultBuilder::AddTypeNames(db::Rows& types) { ReadTypeNames(types, names_); }

EncodedResult ResultBuilder::Finish() {
  if (too_large()) throw ResultTooLargeError(row_bytes_);
  std::string head;
  for (const auto& f : fields_) {
    // Text of a database in SQL_ASCII may hold bytes that are not UTF-8,
    // which a string field must not.
    AppendBytesField(head, SQLMessageResponseMessage::kColumnsFieldNumber, ToValidUTF8(f.name));
  }
  std::string tail;
  for (const auto& f : fields_) {
    auto it = names_.find(f.type_oid);
    AppendBytesField(tail, SQLMessageResponseMessage::kColumnDataTypesFieldNumber,
                     ToValidUTF8(it != names_.end() ? it->second : "<unknown>"));
  }
  uint32_t total = static_cast<uint32_t>(std::min<uint64_t>(total_, UINT32_MAX));
  if (total != 0) {
    tail.push_back(
        static_cast<char>(Tag(SQLMessageResponseMessage::kTotalRowCountFieldNumber, kVarint)));
    proto::AppendVarint(tail, total);
  }
  // The rows first, where they are; a reader takes the fields in any order.
  EncodedResult out;
  out.bytes.swap(rows_);
  held_ = 0;
  out.bytes.append(head);
  out.bytes.append(tail);
  out.reservation = std::move(reservation_);
  return out;
}

namespace {

// The steps of RunAsync, each started by the end of the one before on the
// connection's event thread. The run lives as long as a step it started may
// still call back.
class AsyncRun : public std::enable_shared_from_this<AsyncRun> {
 public:
  AsyncRun(const Context& ctx, std::shared_ptr<db::AsyncConn> conn, bool shared,
           QueryExecutor::Request request, AsyncRunDone done)
      : ctx_(ctx),
        conn_(std::move(conn)),
        shared_(shared),
        request_(std::move(request)),
        done_(std::move(done)) {}

  void Start() {
    conn_->Start([self = shared_from_this()](std::exception_ptr error) {
      if (error && !self->request_.connect_failure.empty()) {
        return self->End(Wrapped(self->request_.connect_failure, error));
      }
      if (error) return self->End(error);
      self->ServerVersion();
    });
  }

 private:
  void ServerVersion() {
    version_ = conn_->ServerVersion();
    if (version_ != 0) return Open();
    conn_->Query(
        std::string(kServerVersionQuery), {},
        [self = shared_from_this()](db::Rows& rows) {
          while (rows.Next()) rows.Scan(self->version_);
        },
        [self = shared_from_this()](std::exception_ptr error, const db::CommandTag&) {
          if (error) return self->End(error);
          self->Open();
        });
  }

  void Open() {
    auto next = [self = shared_from_this()](std::exception_ptr error) {
      if (error) return self->End(error);
      self->in_role_ = true;
      self->Statement();
    };
    if (request_.options.skip_transaction) {
      // Statements that cannot run in a transaction block still run as the
      // mapped role, never as the login.
      return conn_->Exec("SET ROLE " + QuoteIdentifier(request_.role_name),
                         [next](std::exception_ptr error, const db::CommandTag&) { next(error); });
    }
    db::TxOptions options;
    if (request_.options.read_only) options.access_mode = db::AccessMode::kReadOnly;
    options.set_up = SQLTransactionSetUp(request_.role_name, request_.options.timeout, version_);
    // A failed set-up statement has rolled the transaction back already.
    conn_->Begin(options, next);
  }

  void Statement() {
    builder_.emplace(request_.max_rows, version_, kMaxResultMessageBytes, request_.budgets);
    std::vector<db::Value> args(request_.args.begin(), request_.args.end());
    conn_->Query(
        request_.sql, db::Args(std::move(args)),
        [self = shared_from_this()](db::Rows& rows) {
          self->builder_->AddRows(rows);
          if (!self->reserving_ && self->builder_->NeedsReservation()) self->Reserve();
        },
        [self = shared_from_this()](std::exception_ptr error, const db::CommandTag&) {
          auto next = [self, error] {
            if (error) return self->Fail(error);
            self->TypeNames();
          };
          // The last rows came with the end: the result goes on once it has
          // its reservation.
          if (self->reserving_) {
            self->after_reservation_ = next;
            return;
          }
          next();
        });
  }

  // Reads no more rows until the result has its reservation, waiting for it
  // without a thread.
  void Reserve() {
    reserving_ = true;
    conn_->Pause();
    builder_->budgets()->in_flight().ReserveLater(
        ctx_, builder_->ReservationBytes(),
        [self = shared_from_this()](std::exception_ptr error,
                                    ResultBudgets::Reservation reservation) {
          auto held = std::make_shared<ResultBudgets::Reservation>(std::move(reservation));
          self->conn_->Post([self, error, held] { self->Reserved(error, std::move(*held)); });
        });
  }

  // On the event thread. A failed wait (the request's limit passed) also
  // ends the command, which then fails with it.
  void Reserved(std::exception_ptr error, ResultBudgets::Reservation reservation) {
    reserving_ = false;
    if (!error) builder_->Reserved(std::move(reservation));
    std::function<void()> next = std::move(after_reservation_);
    after_reservation_ = nullptr;
    if (next) {
      if (error) return Fail(error);
      return next();
    }
    conn_->Resume();
  }

  void TypeNames() {
    std::optional<std::string> oids;
    try {
      oids = builder_->TypesToLookUp();
    } catch (...) {
      return Fail(std::current_exception());
    }
    if (!oids) return Close();
    conn_->Query(
        std::string(kTypeNamesQuery), {db::Value(*oids)},
        [self = shared_from_this()](db::Rows& rows) {
          try {
            self->builder_->AddTypeNames(rows);
          } catch (...) {
            self->lookup_error_ = std::current_exception();
            throw;
          }
        },
        [self = shared_from_this()](std::exception_ptr error, const db::CommandTag&) {
          if (self->lookup_error_) return self->Fail(self->lookup_error_);
          if (error) return self->Fail(Wrapped("failed to query pg_type", error));
          self->Close();
        });
  }

  void Close() {
    // A result that cannot reach the server fails the request, which then
    // changes nothing.
    if (builder_->too_large()) {
      return Fail(std::make_exception_ptr(ResultTooLargeError(builder_->row_bytes())));
    }
    if (request_.options.skip_transaction) {
      if (!shared_) return End(nullptr);
      // The local pool's connection goes back to others.
      return conn_->Exec("RESET ROLE",
                         [self = shared_from_this()](std::exception_ptr error,
                                                     const db::CommandTag&) { self->End(error); });
    }
    conn_->Commit([self = shared_from_this()](std::exception_ptr error) {
      if (error) return self->Fail(error);
      self->End(nullptr);
    });
  }

  // After a failure inside the transaction or the role: a connection of its
  // own is closed, which rolls back; the local pool's is reset for others
  // (or not reused, when it cannot be).
  void Fail(std::exception_ptr error) {
    if (!shared_ || !in_role_) return End(error);
    in_role_ = false;
    conn_->Exec(request_.options.skip_transaction ? "RESET ROLE" : "ROLLBACK",
                [self = shared_from_this(), error](std::exception_ptr, const db::CommandTag&) {
                  self->End(error);
                });
  }

  void End(std::exception_ptr error) {
    conn_->Release();
    AsyncRunDone done = std::move(done_);
    done_ = nullptr;
    if (!done) return;
    if (error) return done(WrapSQLError(error), {});
    EncodedResult result;
    try {
      result = builder_->Finish();
    } catch (...) {
      return done(std::current_exception(), {});
    }
    done(nullptr, std::move(result));
  }

  static std::exception_ptr Wrapped(std::string_view phrase, std::exception_ptr cause) {
    return std::make_exception_ptr(Wrap(phrase, cause));
  }

  const Context ctx_;
  const std::shared_ptr<db::AsyncConn> conn_;
  const bool shared_;
  const QueryExecutor::Request request_;
  AsyncRunDone done_;
  int version_ = 0;
  bool in_role_ = false;
  std::optional<ResultBuilder> builder_;
  std::exception_ptr lookup_error_;
  bool reserving_ = false;                   // waiting for the in-flight budget; reading paused
  std::function<void()> after_reservation_;  // the step after the statement, once reserved
};

}  // namespace

void RunAsync(const Context& ctx, std::shared_ptr<db::AsyncConn> conn, bool shared,
              QueryExecutor::Request request, AsyncRunDone done) {
  std::make_shared<AsyncRun>(ctx, std::move(conn), shared, std::move(request), std::move(done))
      ->Start();
}

}  // namespace sentrel::link::runner
