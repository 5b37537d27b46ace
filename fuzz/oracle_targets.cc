// Fuzz target of Oracle DSNs and the SQL*Plus login made from them.
#include <algorithm>
#include <string>

#include "base/error.h"
#include "db/oracle/dsn.h"
#include "fuzz/check.h"
#include "fuzz/targets.h"
#include "schema/ddl/sqlplus.h"

namespace sentrel::fuzz {

int FuzzOracleDsn(const uint8_t* data, size_t size) {
  const std::string dsn(AsText(data, size));
  db::oracle::OracleDSN parsed;
  try {
    parsed = db::oracle::ParseOracleDSN(dsn);
  } catch (const Error&) {
    return 0;
  }
  SENTREL_FUZZ_CHECK(!parsed.servers.empty(), "a parsed DSN has a server");
  (void)db::oracle::ParseConfigDatabaseInfo(dsn);
  schema::ddl::SqlPlusLogin login{parsed.user, parsed.password,
                                  db::oracle::ConnectIdentifier(parsed)};
  try {
    schema::ddl::CheckLogin(login);
  } catch (const Error& e) {
    const std::string text = e.what();
    SENTREL_FUZZ_CHECK(
        parsed.password.size() < 3 || text.find(parsed.password) == std::string::npos,
        "a refused login never shows the password");
    return 0;
  }
  // An accepted login cannot add a line (a command) to SQL*Plus's input.
  const std::string input = schema::ddl::SqlPlusInput(login, "/tmp/s.sql", {"a"});
  SENTREL_FUZZ_CHECK(std::count(input.begin(), input.end(), '\n') == 6,
                     "the login takes exactly its own line");
  return 0;
}

}  // namespace sentrel::fuzz
