/*
 * Runs SQL statements over one ODBC connection, which Query and Ping open when needed and which
 * stays open until the handle is destroyed. UTF-8 input is widened to UTF-16 for the driver, and
 * fetched values and diagnostics are narrowed back. Connect builds a local set of ODBC handles and
 * stores it only once the login has succeeded; Query then allocates a statement, binds, executes
 * and streams rows to the callback. Release order matters: cancel callback, statement, connection,
 * environment.
 */
#include "platform/sql/odbc_handle.h"

#include <fmt/format.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace sentrel::platform::sql {
namespace {

using WideText = std::basic_string<SQLWCHAR>;

// UTF-8 to UTF-16; a byte that starts no valid sequence becomes U+FFFD.
WideText ToWide(std::string_view s) {
  WideText out;
  // UTF-16 never needs more units than UTF-8 has bytes: four bytes give at most two units, and a
  // bad byte gives one.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    // Checks the bound before reading, so a sequence cut off at the end of the text counts as
    // invalid. `bits` has no such check and may run only after `cont` accepted the same offset.
    auto cont = [&](size_t k) {
      return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    auto bits = [&](size_t k) { return static_cast<unsigned char>(s[i + k]) & 0x3Fu; };
    if (b < 0x80) {
      cp = b;
    } else if (b >= 0xC2 && b < 0xE0 && cont(1)) {
      // Lead bytes 0xC0 and 0xC1 are excluded because they could only start overlong ASCII. For
      // "ü", bytes C3 BC give (3 << 6) | 0x3C = 0xFC.
      cp = ((b & 0x1Fu) << 6) | bits(1);
      len = 2;
    } else if (b >= 0xE0 && b < 0xF0 && cont(1) && cont(2)) {
      cp = ((b & 0x0Fu) << 12) | (bits(1) << 6) | bits(2);
      len = 3;
      // Overlong forms and encoded surrogates are refused; len is already 3, so the whole sequence
      // becomes a single U+FFFD.
      if (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000)) cp = 0xFFFD;
    } else if (b >= 0xF0 && b < 0xF5 && cont(1) && cont(2) && cont(3)) {
      cp = ((b & 0x07u) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
      len = 4;
      if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
    }
    i += len;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, which splits into 0x3D and 0x200 and so becomes the pair D83D DE00.
      cp -= 0x10000;
      out.push_back(static_cast<SQLWCHAR>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<SQLWCHAR>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<SQLWCHAR>(cp));
    }
  }
  return out;
}

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string FromWide(const SQLWCHAR* s, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp = s[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    AppendRune(out, cp);
  }
  return out;
}

}  // namespace

// Connect fills this step by step; the null handles and the flag tell the destructor how far it
// got, so a failed login frees just what was allocated.
struct OdbcHandle::Handles {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  bool connected = false;

  ~Handles() {
    if (connected) SQLDisconnect(dbc);
    if (dbc != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    if (env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
};

namespace {

// The diagnostic records of a handle, "SQLSTATE: message" joined by "; ",
// with `secret` replaced; the first record's SQLSTATE into `first_state`
// when given.
std::string Diagnostics(SQLSMALLINT type, SQLHANDLE handle, const std::string& secret,
                        std::string* first_state = nullptr) {
  std::string out;
  for (SQLSMALLINT rec = 1; rec <= 10; ++rec) {
    SQLWCHAR state[6] = {};
    SQLWCHAR msg[1024] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    const SQLRETURN r =
        SQLGetDiagRecW(type, handle, rec, state, &native, msg, SQLSMALLINT{1024}, &len);
    if (!SQL_SUCCEEDED(r)) break;
    // A driver reports the full message length even when it cut the text to fit, so the length is
    // capped at what the buffer holds before its terminator.
    len = std::clamp<SQLSMALLINT>(len, 0, 1023);
    std::string text = FromWide(msg, static_cast<size_t>(len));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (!out.empty()) out += "; ";
    if (rec == 1 && first_state != nullptr) *first_state = FromWide(state, 5);
    out += FromWide(state, 5) + ": " + text;
  }
  if (secret.size() >= 3) {
    for (size_t pos = out.find(secret); pos != std::string::npos; pos = out.find(secret, pos)) {
      out.replace(pos, secret.size(), "xxxxx");
    }
  }
  return out.empty() ? "no diagnostics" : out;
}

// A statement handle, freed on every way out.
class Statement {
 public:
  // When this throws, the destructor does not run, and there is no statement to free. The
  // diagnostics come from the connection for the same reason.
  explicit Statement(SQLHDBC dbc, const std::string& secret) : secret_(secret) {
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt_))) {
      throw Error(fmt::format("odbc: cannot allocate a statement: {}",
                              Diagnostics(SQL_HANDLE_DBC, dbc, secret)));
    }
  }
  ~Statement() { SQLFreeHandle(SQL_HANDLE_STMT, stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  SQLHSTMT get() const { return stmt_; }
  // A cancelled statement also fails in the driver, so the Context is asked first and its reason
  // replaces the driver's text.
  [[noreturn]] void Fail(const Context& ctx, std::string_view what) const {
    if (ctx.Done()) throw Error(fmt::format("odbc: {}: {}", what, ctx.ErrText()));
    throw Error(fmt::format("odbc: {}: {}", what, Diagnostics(SQL_HANDLE_STMT, stmt_, secret_)));
  }

 private:
  SQLHSTMT stmt_ = SQL_NULL_HSTMT;
  // A reference, so the string must outlive the statement; Query passes the handle's own password.
  const std::string& secret_;
};

}  // namespace

// For example, "a;b}c" becomes "{a;b}}c}", while "my db" stays as it is because only leading and
// trailing spaces count.
std::string OdbcValue(std::string_view value) {
  const bool plain = value.find_first_of(";{}") == std::string_view::npos &&
                     !value.starts_with(' ') && !value.ends_with(' ');
  if (plain) return std::string(value);
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

OdbcHandle::OdbcHandle(OdbcOptions options) : options_(std::move(options)) {}

// Defined here because unique_ptr needs the complete Handles type to delete it, and the header
// only declares it.
OdbcHandle::~OdbcHandle() = default;

void OdbcHandle::Connect(const Context& ctx, Duration limit) {
  if (handles_ && handles_->connected) return;
  ctx.ThrowIfDone();
  if (auto left = ctx.Remaining(); left && *left < limit) limit = *left;
  auto h = std::make_unique<Handles>();
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h->env))) {
    throw Error("odbc: cannot allocate an environment");
  }
  // Must come before the connection handle is allocated: the driver manager refuses that on an
  // environment without a version.
  SQLSetEnvAttr(h->env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, h->env, &h->dbc))) {
    throw Error(fmt::format("odbc: cannot allocate a connection: {}",
                            Diagnostics(SQL_HANDLE_ENV, h->env, options_.password)));
  }
  // Whole seconds, at least one: zero would mean no time-out at all.
  const auto seconds = std::max<SQLULEN>(
      1, static_cast<SQLULEN>(std::ceil(std::chrono::duration<double>(limit).count())));
  // Integer attributes travel in the pointer argument itself. A limit of 1.2 s becomes 2, and 0.3
  // s becomes 1.
  SQLSetConnectAttr(h->dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(seconds), 0);
  SQLSetConnectAttr(h->dbc, SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(seconds), 0);
  std::string text = options_.connection_string;
  if (!options_.password.empty()) {
    if (!text.empty() && text.back() != ';') text += ';';
    text += "PWD=" + OdbcValue(options_.password);
  }
  WideText wide = ToWide(text);
  const SQLRETURN r =
      SQLDriverConnectW(h->dbc, nullptr, wide.data(), static_cast<SQLSMALLINT>(wide.size()),
                        nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  std::fill(wide.begin(), wide.end(), SQLWCHAR{0});
  std::fill(text.begin(), text.end(), '\0');
  if (!SQL_SUCCEEDED(r)) {
    std::string state;
    std::string text = fmt::format("odbc connect: {}",
                                   Diagnostics(SQL_HANDLE_DBC, h->dbc, options_.password, &state));
    // A connection exception (class 08) or a login time-out: the database
    // did not answer (drivers differ on whether a login the server refused
    // is one). Any other state, such as the driver manager's IM class (a
    // driver that is not installed), is the configuration's.
    if (state.starts_with("08") || state == "HYT00" || state == "HYT01") throw NoAnswerError(text);
    throw Error(text);
  }
  h->connected = true;
  // Stored last: after any throw above, handles_ is unchanged and the next call starts a fresh
  // login.
  handles_ = std::move(h);
}

void OdbcHandle::Query(const Context& ctx, std::string_view statement, const Binds& binds,
                       const std::function<void(Row&&)>& on_row) {
  Connect(ctx, kDefaultLoginLimit);
  ctx.ThrowIfDone();
  Statement stmt(handles_->dbc, options_.password);

  // Both vectors get their final size up front, since the driver keeps pointers into them from the
  // bind until the statement executes.
  std::vector<WideText> values(binds.size());
  std::vector<SQLLEN> lengths(binds.size());
  for (size_t i = 0; i < binds.size(); ++i) {
    if (binds[i]) values[i] = ToWide(*binds[i]);
    lengths[i] =
        binds[i] ? static_cast<SQLLEN>(values[i].size() * sizeof(SQLWCHAR)) : SQL_NULL_DATA;
    // An empty text or NULL has no characters, but a column size of 0 can be rejected, hence at
    // least 1.
    const SQLULEN chars = std::max<SQLULEN>(1, values[i].size());
    const SQLSMALLINT type = chars > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
    const SQLRETURN r =
        SQLBindParameter(stmt.get(), static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_WCHAR,
                         type, chars, 0, const_cast<SQLWCHAR*>(values[i].c_str()),
                         static_cast<SQLLEN>(values[i].size() * sizeof(SQLWCHAR)), &lengths[i]);
    if (!SQL_SUCCEEDED(r)) stmt.Fail(ctx, fmt::format("bind parameter {}", i + 1));
  }

  // The callback object is destroyed (waiting for a cancel in flight) before
  // the statement is freed.
  const SQLHSTMT raw = stmt.get();
  auto cancel = ctx.OnCancel([raw] { SQLCancel(raw); });

  WideText sql = ToWide(statement);
  SQLRETURN r = SQLExecDirectW(stmt.get(), sql.data(), static_cast<SQLINTEGER>(sql.size()));
  // ODBC 3 returns this for an UPDATE or DELETE that matched no row, which is a success without
  // rows.
  if (r == SQL_NO_DATA) return;
  if (!SQL_SUCCEEDED(r)) stmt.Fail(ctx, "execute");
  SQLSMALLINT columns = 0;
  if (!SQL_SUCCEEDED(SQLNumResultCols(stmt.get(), &columns))) stmt.Fail(ctx, "describe result");
  if (columns <= 0) return;

  constexpr size_t kChunk = 4096;  // characters per SQLGetData call
  std::vector<SQLWCHAR> buf(kChunk + 1);
  while (true) {
    r = SQLFetch(stmt.get());
    if (r == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(r)) stmt.Fail(ctx, "fetch");
    Row row(static_cast<size_t>(columns));
    for (SQLSMALLINT c = 1; c <= columns; ++c) {
      WideText value;
      bool null = false;
      // Reads one value in pieces. With two-byte units, 9000 characters arrive as 4096, 4096 and
      // 808; the last call returns SQL_SUCCESS.
      while (true) {
        SQLLEN ind = 0;
        r = SQLGetData(stmt.get(), static_cast<SQLUSMALLINT>(c), SQL_C_WCHAR, buf.data(),
                       static_cast<SQLLEN>(buf.size() * sizeof(SQLWCHAR)), &ind);
        if (r == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(r)) stmt.Fail(ctx, fmt::format("read column {}", c));
        if (ind == SQL_NULL_DATA) {
          null = true;
          break;
        }
        // The buffer holds at most kChunk characters and a terminator.
        size_t n = kChunk;
        // `ind` is the byte count still unread before this call, not what was copied, so a larger
        // or unknown count means a full buffer.
        if (ind != SQL_NO_TOTAL && static_cast<size_t>(ind) / sizeof(SQLWCHAR) < kChunk) {
          n = static_cast<size_t>(ind) / sizeof(SQLWCHAR);
        }
        value.append(buf.data(), n);
        if (r == SQL_SUCCESS) break;
      }
      // Converted only once complete, because a surrogate pair may be split between two pieces. A
      // NULL column keeps its nullopt, distinct from an empty text.
      if (!null) row[static_cast<size_t>(c - 1)] = FromWide(value.data(), value.size());
    }
    on_row(std::move(row));
  }
  ctx.ThrowIfDone();
}

void OdbcHandle::Ping(const Context& ctx, Duration limit) {
  CancelableContext bounded = WithTimeout(ctx, limit);
  try {
    Connect(bounded, limit);
    Query(bounded, options_.ping_statement, {}, [](Row&&) {});
  } catch (const Error& e) {
    // Only the ping's own limit running out means no answer; when the caller's Context has ended
    // too, the original error is passed on.
    if (bounded.DeadlineExceeded() && !ctx.Done()) {
      throw NoAnswerError(
          fmt::format("ping: no answer within {}: {}", FormatDuration(limit), e.what()));
    }
    throw Wrap("ping");
  }
}

}  // namespace sentrel::platform::sql
