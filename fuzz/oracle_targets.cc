// Fuzz target of Oracle DSNs and the SQL*Plus login made from them.
#include <algorithm>
#include <string>
#include <string_view>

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
    // The message does not depend on the password: the same login with
    // another password that the rules treat alike (each character that
    // sqlplus can take replaced by another) is refused with the same text.
    // (A search for the password in the text would also find it in the
    // message's fixed words.)
    schema::ddl::SqlPlusLogin other = login;
    for (char& c : other.password) {
      if (std::string_view("\n\r\0\"", 4).find(c) == std::string_view::npos) {
        c = c == 'x' ? 'y' : 'x';
      }
    }
    std::string other_text;
    try {
      schema::ddl::CheckLogin(other);
    } catch (const Error& again) {
      other_text = again.what();
    }
    SENTREL_FUZZ_CHECK(other_text == e.what(), "a refused login never shows the password");
    return 0;
  }
  // An accepted login cannot add a line (a command) to SQL*Plus's input.
  const std::string input = schema::ddl::SqlPlusInput(login, "/tmp/s.sql", {"a"});
  SENTREL_FUZZ_CHECK(std::count(input.begin(), input.end(), '\n') == 6,
                     "the login takes exactly its own line");
  return 0;
}

}  // namespace sentrel::fuzz
