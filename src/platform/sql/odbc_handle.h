// `SqlHandle` over unixODBC: one ODBC connection, opened on first use, for
// databases whose client library this machine only has as an ODBC driver.
//
// - The connection string names the driver and everything but the password
//   ("DRIVER={PostgreSQL Unicode};SERVER=db;PORT=5432;DATABASE=app;UID=u");
//   the password is given apart, appended as PWD (see OdbcValue), and scrubbed
//   from every diagnostic text the driver hands back.
// - Connecting is bounded by the login time-out of ODBC: `Ping`'s limit, or
//   what is left of the Context (at most kDefaultLoginLimit) when a query
//   connects. A connect in progress cannot be interrupted; its time-out ends
//   it.
// - A running statement is cancelled with SQLCancel when the Context ends.
// - Texts travel as UTF-16 (SQL_C_WCHAR), so no locale of the process or the
//   driver changes them; statements, binds and values are UTF-8 here.
// - libodbc.so.2 is loaded the first time a handle is used (lazy_libodbc.cc).
//
// Thread-safety: one call at a time (see sql_handle.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/sql/sql_handle.h"

namespace sentrel::platform::sql {

struct OdbcOptions {
  std::string connection_string;
  std::string password;
  // What `Ping` runs once connected.
  std::string ping_statement = "SELECT 1";
};

class OdbcHandle final : public SqlHandle {
 public:
  static constexpr Duration kDefaultLoginLimit = std::chrono::seconds(30);

  explicit OdbcHandle(OdbcOptions options);
  ~OdbcHandle() override;
  OdbcHandle(const OdbcHandle&) = delete;
  OdbcHandle& operator=(const OdbcHandle&) = delete;

  // Connects unless connected; `limit` bounds the login.
  void Connect(const Context& ctx, Duration limit);

  void Query(const Context& ctx, std::string_view statement, const Binds& binds,
             const std::function<void(Row&&)>& on_row) override;
  void Ping(const Context& ctx, Duration limit) override;

 private:
  struct Handles;
  OdbcOptions options_;
  std::unique_ptr<Handles> handles_;
};

// `value` as a connection-string value: as it is when the connection
// string's parser cannot misread it, else in braces with every "}" doubled
// (some drivers keep braces as part of a plain value).
std::string OdbcValue(std::string_view value);

}  // namespace sentrel::platform::sql
