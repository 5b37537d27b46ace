/*
 * Checks the helpers that turn a request into role, limits and SQL text, and those that turn
 * values and errors into what is sent back. No database is involved: requests are built from
 * protobuf text and the server error is made by hand. The expected strings are compared in full,
 * so a change of wording, of quoting or of the order of the SET LOCAL statements fails here.
 */
#include "link/runner/sql_executor.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "db/errors.h"

namespace sentrel::link::runner {
namespace {

using namespace std::chrono_literals;
using sentrel_stream::v1::QueryRoleOptions;

// Uses EXPECT because ASSERT needs a void function: text that does not parse fails the test, but
// the message is still returned and the caller goes on. Empty text parses to a message with no
// role chosen.
QueryRoleOptions Roles(const std::string& text) {
  QueryRoleOptions o;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &o)) << text;
  return o;
}

TEST(GetQueryRoleNameTest, MapsEveryKnownRole) {
  // Null stands for a request without role options and maps to the reader; a message that is
  // present but empty is refused instead, with <nil> in its error.
  EXPECT_EQ(GetQueryRoleName(nullptr), "vtl_reader");
  struct Case {
    std::string options;
    std::string role;
  } cases[] = {
      {"managed: SQLQueryRoleReader", "vtl_reader"},
      {"managed: SQLQueryRoleWriter", "vtl_writer"},
      {"managed: SQLQueryRoleAdministrator", "vtl_admin"},
      {"managed: SQLQueryRoleSuperuser", "postgres"},
      {"managed: SQLQueryRoleMNEXPipelineUser", "visual_pipeline_user"},
      {"custom: 'app_owner'", "app_owner"},
      {"custom: 'postgres'", "postgres"},
  };
  for (const auto& c : cases) {
    QueryRoleOptions o = Roles(c.options);
    EXPECT_EQ(GetQueryRoleName(&o), c.role) << c.options;
  }
}

TEST(GetQueryRoleNameTest, RefusesWhatIsNotInTheMapping) {
  struct Case {
    std::string options;
    std::string error;
  } cases[] = {
      {"", "unknown requested query role: <nil>"},
      {"managed: SQLQueryRoleUnknown", "unknown requested query role: SQLQueryRoleUnknown"},
      {"managed: 42", "unknown requested query role: 42"},
      {"custom: ''", "unknown requested query role: \"\""},
  };
  for (const auto& c : cases) {
    QueryRoleOptions o = Roles(c.options);
    try {
      GetQueryRoleName(&o);
      // Reached only when nothing was thrown; an exception of another type passes this handler and
      // is reported by gtest.
      ADD_FAILURE() << c.options;
    } catch (const UnknownQueryRoleError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(QuoteIdentifierTest, QuotesDoublesAndDropsNul) {
  EXPECT_EQ(QuoteIdentifier("vtl_reader"), "\"vtl_reader\"");
  EXPECT_EQ(QuoteIdentifier("a\"b"), "\"a\"\"b\"");
  // The explicit length of 15 carries the text past its NUL; built from the literal alone, the
  // string would end after the first letter.
  EXPECT_EQ(QuoteIdentifier(std::string("a\0b; RESET ROLE", 15)), "\"ab; RESET ROLE\"");
}

// In the second case the embedded quote is doubled, so the RESET ROLE after it stays part of one
// identifier and does not become a statement.
TEST(SQLTransactionSetUpTest, LimitsByServerVersionAndAQuotedRole) {
  EXPECT_EQ(SQLTransactionSetUp("vtl_reader", 1500ms, 140000),
            "SET LOCAL idle_in_transaction_session_timeout = '1500'; "
            "SET LOCAL lock_timeout = '1500'; SET LOCAL statement_timeout = '1500'; "
            "SET LOCAL idle_session_timeout = '1500'; SET LOCAL ROLE \"vtl_reader\"");
  // Before 14 the server has no idle_session_timeout.
  EXPECT_EQ(SQLTransactionSetUp("a\"; RESET ROLE; --", 10min, 130012),
            "SET LOCAL idle_in_transaction_session_timeout = '600000'; "
            "SET LOCAL lock_timeout = '600000'; SET LOCAL statement_timeout = '600000'; "
            "SET LOCAL ROLE \"a\"\"; RESET ROLE; --\"");
}

TEST(ConfigureTransactionOptionsTest, DefaultsOverridesAndCap) {
  sentrel_stream::v1::SQLTransactionOptions msg;
  auto none = ConfigureTransactionOptions(nullptr, kSyncSQLTimeout);
  EXPECT_FALSE(none.skip_transaction);
  EXPECT_FALSE(none.read_only);
  EXPECT_EQ(none.timeout, 10min);

  msg.set_read_only(true);
  msg.set_insecure_skip_transaction(true);
  auto flags = ConfigureTransactionOptions(&msg, kAsyncSQLTimeout);
  EXPECT_TRUE(flags.read_only);
  EXPECT_TRUE(flags.skip_transaction);
  EXPECT_EQ(flags.timeout, 30min);  // no timeout given: the default

  // 1 s plus 500,000,000 ns is 1500 ms, below the ten-minute limit, so it is kept.
  msg.mutable_timeout()->set_seconds(1);
  msg.mutable_timeout()->set_nanos(500'000'000);
  EXPECT_EQ(ConfigureTransactionOptions(&msg, kSyncSQLTimeout).timeout, 1500ms);

  // 1800 s is above the synchronous limit of 600 s and is cut to it, but equals the asynchronous
  // limit and stays.
  msg.mutable_timeout()->set_seconds(30 * 60);
  msg.mutable_timeout()->set_nanos(0);
  EXPECT_EQ(ConfigureTransactionOptions(&msg, kSyncSQLTimeout).timeout, 10min);
  EXPECT_EQ(ConfigureTransactionOptions(&msg, kAsyncSQLTimeout).timeout, 30min);

  // The limit is an upper bound only: a negative timeout is neither raised to zero nor replaced by
  // the default.
  msg.mutable_timeout()->set_seconds(-1);
  EXPECT_LT(ConfigureTransactionOptions(&msg, kSyncSQLTimeout).timeout, Duration::zero());
}

// Bytes travel as base64, so 01 02 becomes AQI=, and a JSON value keeps its keys in the order
// given, b before a.
TEST(EncodeJSONValueTest, EachValueIsOneJSONText) {
  struct Case {
    db::Value value;
    std::string json;
  } cases[] = {
      {db::Value(), "null"},
      {db::Value(true), "true"},
      {db::Value(int64_t{-42}), "-42"},
      {db::Value(1.5), "1.5"},
      {db::Value("a\"b\n"), "\"a\\\"b\\n\""},
      {db::Value(std::vector<std::string>{"x", "y"}), "[\"x\",\"y\"]"},
      {db::Value(db::Bytes{"\x01\x02"}), "\"AQI=\""},
      {db::Value::FromJson(json::Json::parse(R"({"b":1,"a":[true]})")), R"({"b":1,"a":[true]})"},
      {db::Value(db::Timestamp(std::chrono::seconds(1700000000))), "\"2023-11-14T22:13:20Z\""},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeJSONValue(c.value), c.json);
}

// JSON has no literal for NaN or infinity, so encoding throws instead of producing text a parser
// would reject.
TEST(EncodeJSONValueTest, ValuesWithoutJSONFormFail) {
  EXPECT_THROW(EncodeJSONValue(db::Value(std::nan(""))), Error);
  EXPECT_THROW(EncodeJSONValue(db::Value(std::numeric_limits<double>::infinity())), Error);
}

TEST(WrapSQLErrorTest, PrefixesServerErrorsOnce) {
  auto pg = std::make_exception_ptr(
      db::PgError("ERROR", "42P01", "relation \"t\" does not exist", "", ""));
  auto wrapped = WrapSQLError(pg);
  std::string text = ErrorText(wrapped);
  EXPECT_EQ(text, "[SQLSTATE:42P01] " + ErrorText(pg));
  // Wrapping again leaves the text alone, so the prefix is not doubled.
  EXPECT_EQ(ErrorText(WrapSQLError(wrapped)), text);
  auto plain = std::make_exception_ptr(Error("context deadline exceeded"));
  EXPECT_EQ(ErrorText(WrapSQLError(plain)), "context deadline exceeded");
}

}  // namespace
}  // namespace sentrel::link::runner
