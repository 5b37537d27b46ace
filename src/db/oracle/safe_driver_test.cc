#include "db/oracle/safe_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/error.h"
#include "testing/fake_oracle_handle.h"

namespace sentrel::db::oracle {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(SafeOracleDriverTest, OpensNeverOverlapAndFailuresReleaseTheLock) {
  std::atomic<int> in_flight{0}, most{0}, opened{0};
  SafeOracleDriver driver([&](const OracleDSN& dsn, const std::string& odbc_driver) {
    const int now = ++in_flight;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --in_flight;
    EXPECT_EQ(odbc_driver, "Test Driver");
    auto h = std::make_unique<testing::FakeOracleHandle>();
    if (dsn.service == "down") h->FailPings("ORA-12541: TNS:no listener");
    ++opened;
    return h;
  });
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      try {
        driver.InitializeConnection(
            i % 2 == 0 ? "oracle://u:pw-secret@h:1521/svc" : "oracle://u:pw-secret@h:1521/down",
            "Test Driver");
      } catch (const Error& e) {
        EXPECT_THAT(e.what(), HasSubstr("ORA-12541"));
        EXPECT_THAT(e.what(), HasSubstr("\"Test Driver\""));
        EXPECT_THAT(e.what(), Not(HasSubstr("pw-secret")));
        ++failures;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(opened.load(), 6);
  EXPECT_EQ(failures.load(), 3);
}

TEST(SafeOracleDriverTest, OdbcConnectionStringAndAMissingDriver) {
  const OracleDSN dsn = ParseOracleDSN("oracle://scott:tiger@db:1521/ORCL");
  EXPECT_EQ(OracleOdbcConnectionString(dsn, "Oracle 21 ODBC driver"),
            "DRIVER=Oracle 21 ODBC driver;DBQ=//db:1521/ORCL;UID=scott");
  // No such driver here: the error names it and the setting.
  try {
    SafeOracleDriver().InitializeConnection("oracle://scott:tiger-pw@127.0.0.1:1/ORCL",
                                            "No Oracle Driver Here");
    FAIL();
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("No Oracle Driver Here"));
    EXPECT_THAT(e.what(), HasSubstr("oracle_odbc_driver"));
    EXPECT_THAT(e.what(), Not(HasSubstr("tiger-pw")));
  }
}

}  // namespace
}  // namespace sentrel::db::oracle
