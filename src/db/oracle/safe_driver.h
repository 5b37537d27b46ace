// Opening Oracle database handles, one at a time across the process.
//
// Oracle drivers keep their connection settings process-wide (an ODBC
// driver's environment, a client library's global state), so setting them
// and opening against them must not interleave with another open: every
// Oracle handle of the process is opened through `SafeOracleDriverInstance`,
// whose lock covers parse, open and the first ping.
//
// The handle is an `OdbcHandle` over the ODBC driver named by the
// configuration (onprem `oracle_odbc_driver`: a name of odbcinst.ini or the
// driver library's path); it is returned only after it answered a ping
// within kPingLimit, measured apart from any caller's Context.
//
// Thread-safety: InitializeConnection may be called from any thread; calls
// are serialised.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/duration.h"
#include "db/oracle/dsn.h"
#include "platform/sql/sql_handle.h"

namespace sentrel::db::oracle {

class SafeOracleDriver {
 public:
  static constexpr Duration kPingLimit = std::chrono::seconds(5);

  // Makes an unconnected handle for a parsed DSN and a driver name.
  using Opener = std::function<std::unique_ptr<platform::sql::SqlHandle>(
      const OracleDSN& dsn, const std::string& odbc_driver)>;

  SafeOracleDriver();  // opens through ODBC
  explicit SafeOracleDriver(Opener opener);
  SafeOracleDriver(const SafeOracleDriver&) = delete;
  SafeOracleDriver& operator=(const SafeOracleDriver&) = delete;

  // An open, pinged handle; throws sentrel::Error naming the driver (and
  // never the password) when the DSN does not parse or the open or the
  // ping fails.
  std::unique_ptr<platform::sql::SqlHandle> InitializeConnection(const std::string& dsn,
                                                                 const std::string& odbc_driver);

 private:
  std::mutex mu_;  // held for a whole InitializeConnection
  Opener opener_;
};

// The one instance every caller uses.
SafeOracleDriver& SafeOracleDriverInstance();

// The ODBC connection string of an Oracle DSN, without the password.
std::string OracleOdbcConnectionString(const OracleDSN& dsn, const std::string& odbc_driver);

}  // namespace sentrel::db::oracle
