#include "db/oracle/safe_driver.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "db/dsn.h"
#include "platform/sql/odbc_handle.h"

namespace sentrel::db::oracle {
namespace {

std::unique_ptr<platform::sql::SqlHandle> OpenOdbc(const OracleDSN& dsn,
                                                   const std::string& odbc_driver) {
  platform::sql::OdbcOptions options;
  options.connection_string = OracleOdbcConnectionString(dsn, odbc_driver);
  options.password = dsn.password;
  options.ping_statement = "SELECT 1 FROM DUAL";
  return std::make_unique<platform::sql::OdbcHandle>(std::move(options));
}

}  // namespace

std::string OracleOdbcConnectionString(const OracleDSN& dsn, const std::string& odbc_driver) {
  std::string id = ConnectIdentifier(dsn);
  if (!id.starts_with('(')) id = "//" + id;
  return fmt::format("DRIVER={};DBQ={};UID={}", platform::sql::OdbcValue(odbc_driver),
                     platform::sql::OdbcValue(id), platform::sql::OdbcValue(dsn.user));
}

SafeOracleDriver::SafeOracleDriver() : SafeOracleDriver(OpenOdbc) {}

SafeOracleDriver::SafeOracleDriver(Opener opener) : opener_(std::move(opener)) {}

std::unique_ptr<platform::sql::SqlHandle> SafeOracleDriver::InitializeConnection(
    const std::string& dsn, const std::string& odbc_driver) {
  std::lock_guard lock(mu_);
  const OracleDSN parsed = ParseOracleDSN(dsn);
  if (odbc_driver.empty()) {
    throw Error("no Oracle ODBC driver configured (onprem setting oracle_odbc_driver)");
  }
  try {
    std::unique_ptr<platform::sql::SqlHandle> handle = opener_(parsed, odbc_driver);
    handle->Ping(Context::Background(), kPingLimit);
    return handle;
  } catch (...) {
    throw Wrap(fmt::format(
        "failed to open Oracle database {} with ODBC driver {} (onprem setting oracle_odbc_driver)",
        Quote(db::MaskDSN(dsn)), Quote(odbc_driver)));
  }
}

SafeOracleDriver& SafeOracleDriverInstance() {
  static SafeOracleDriver instance;
  return instance;
}

}  // namespace sentrel::db::oracle
