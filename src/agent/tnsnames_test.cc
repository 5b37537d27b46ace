/*
 * Runs ParseTNSNames on texts held in the source and checks the databases it yields, the errors it
 * throws and its nesting limit. Good input is compared mostly through ImportedDSN, which folds
 * host, port, service name or SID, and TLS into one string. Bad input must throw an Error that
 * begins with a line number, so adding or removing a line in a sample text shifts the numbers
 * expected of it.
 */
#include "agent/tnsnames.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"

namespace sentrel::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::ThrowsMessage;

constexpr std::string_view kTnsnamesText = R"(# Production services
SALES.EXAMPLE.COM, SALES =
  (DESCRIPTION =
    (ADDRESS_LIST =
      (ADDRESS = (PROTOCOL = IPC)(KEY = sales))   # local listener first
      (ADDRESS = (PROTOCOL = TCP)(HOST = sales-db1)(PORT = 1521))
      (ADDRESS = (PROTOCOL = TCP)(HOST = sales-db2)(PORT = 1521))
    )
    (CONNECT_DATA =
      (SERVER = DEDICATED)
      (SERVICE_NAME = sales.example.com)
    )
  )

legacy=(DESCRIPTION=(ADDRESS=(PROTOCOL=tcp)(HOST=10.0.0.7)(PORT=1522))
  (CONNECT_DATA=(SID=LEG)))

# A secured service, over several lines.
hr =
  (DESCRIPTION_LIST =
    (DESCRIPTION =
      (ADDRESS = (PROTOCOL = TCPS)
                 (HOST = "hr.example.com")
                 (PORT = 2484))
      (CONNECT_DATA = (SERVICE_NAME = hr))
      (SECURITY = (SSL_SERVER_CERT_DN = "CN=hr,O=Example"))
    )
  )
)";

TEST(TNSNamesTest, EntriesBecomeOracleDatabases) {
  std::vector<ImportedDatabase> dbs = ParseTNSNames(kTnsnamesText);
  ASSERT_EQ(dbs.size(), 3u);
  // An entry with two aliases yields one database, named by the first; SALES gets none of its own.
  EXPECT_EQ(dbs[0].resource_id, "SALES.EXAMPLE.COM");
  EXPECT_EQ(dbs[0].line, 2);
  // The IPC address is passed over and the search stops at the first TCP one, so sales-db2 never
  // appears.
  EXPECT_EQ(ImportedDSN(dbs[0]), "oracle://sales-db1:1521/sales.example.com");
  EXPECT_EQ(dbs[1].resource_id, "legacy");
  // Protocol names compare in upper case, so "tcp" counts as TCP. With no SERVICE_NAME the SID is
  // used.
  EXPECT_EQ(ImportedDSN(dbs[1]), "oracle://10.0.0.7:1522/?sid=LEG");
  EXPECT_EQ(dbs[2].resource_id, "hr");
  EXPECT_EQ(ImportedDSN(dbs[2]), "oracle://hr.example.com:2484/hr?ssl=true");
}

// Errors name the line, never the input's text: the file may be any file
// given by mistake.
TEST(TNSNamesTest, MalformedEntriesNameTheLine) {
  // A text and the start of its error.
  const std::pair<std::string, std::string> cases[] = {
      {"alias =\n  (DESCRIPTION =\n    (ADDRESS = (HOST = h)(PORT = 1)\n\nb = (DESCRIPTION=)\n",
       "line 5: a word begins in the first column: the entry above is not closed"},
      {"  alias = (DESCRIPTION = (ADDRESS = (HOST = h)))\n",
       "line 1: a net service name must begin in the first column"},
      {"alias\n  (DESCRIPTION = (ADDRESS = (HOST = h)))\n",
       "line 2: expected \"=\" after the net service name, found \"(\""},
      {"alias\n  word\n", "line 2: expected \"=\" after the net service name, found a word"},
      {"alias = (DESCRIPTION =\n(ADDRESS = (HOST = h)))\n",
       "line 2: \"(\" in the first column: continuation lines must be indented"},
      {"alias = (DESCRIPTION = (ADDRESS = (HOST = h) word",
       "line 1: expected \")\" to close the parameter opened on line 1, found a word"},
      {"# only\nalias = (DESCRIPTION = (ADDRESS = (HOST = h)(PORT = 1)))\n",
       "line 2: the entry has no SERVICE_NAME or SID"},
      {"alias = (DESCRIPTION = (ADDRESS = (PROTOCOL = IPC)(KEY = k)))\n",
       "line 1: the entry has no TCP address"},
      {"alias = (DESCRIPTION = (ADDRESS = (HOST = \"h 1\")(PORT = 1)))\n",
       "line 1: invalid host: a comma (a list of hosts), white space or a control character"},
      // A NUL byte is refused wherever it is, as in CSV input.
      {std::string("alias =\n (DESCRIPTION = (ADDRESS = (HOST = \"h\0x\")(PORT = 1))\n", 61),
       "line 2: a NUL byte"},
      {std::string("alias =\n (DESCRIPTION = (ADDRESS = (HOST = h\0x)(PORT = 1))\n", 59),
       "line 2: a NUL byte"},
      {"IFILE = /etc/other.ora\n", "line 1: IFILE is not supported"},
  };
  for (const auto& [text, error] : cases) {
    EXPECT_THAT([&t = text] { ParseTNSNames(t); }, ThrowsMessage<Error>(StartsWith(error))) << text;
    // Most of the texts name their entry "alias", so finding that word in a message would mean
    // input had leaked into it.
    EXPECT_THAT([&t = text] { ParseTNSNames(t); }, ThrowsMessage<Error>(Not(HasSubstr("alias"))))
        << text;
  }
}

// An entry whose DESCRIPTION holds a parameter nested `levels` deep in all
// (DESCRIPTION itself is the first level), opened on line 3.
std::string NestedEntry(int levels) {
  std::string s =
      "a =\n  (DESCRIPTION = (ADDRESS = (HOST = h)(PORT = 1))(CONNECT_DATA = (SID = x))\n    ";
  // DESCRIPTION is level 1 and the innermost (X = v) the last, so the loop adds levels - 2
  // wrappers: for 64, 62 + 1 + 1.
  for (int i = 2; i < levels; ++i) s += "(X = ";
  s += "(X = v)";
  for (int i = 2; i < levels; ++i) s += ")";
  return s + "\n  )\n";
}

TEST(TNSNamesTest, NestingIsBoundedWithTheLineAndTheLimit) {
  EXPECT_EQ(ParseTNSNames(NestedEntry(64)).size(), 1u);
  for (int levels : {65, 30000}) {
    // The 65th parenthesis finds 64 parameters open and throws before reading further, so 30000
    // levels recurse no deeper than 65 do.
    EXPECT_THAT([&] { ParseTNSNames(NestedEntry(levels)); },
                ThrowsMessage<Error>("line 3: parameters nest deeper than the limit of 64 levels"))
        << levels;
  }
}

}  // namespace
}  // namespace sentrel::agent
