/*
 * Checks the logger through the lines it leaves in a MemorySink. A test builds a Logger on its own
 * sink, writes events with the fluent calls, then reads them back raw with Lines, to see field
 * order and escaping, or parsed with Entries, to see values. Sinks and loggers are local to a
 * test, but the fatal handler is process-wide, so the test that replaces it also installs an
 * exiting one when it is done.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "base/error.h"

namespace sentrel::log {
namespace {

TEST(LogTest, JsonLineShape) {
  auto sink = std::make_shared<MemorySink>();
  Logger logger(sink, Format::kJson, Level::kInfo);
  // The field from With comes first, then the event's own in call order, then msg. Parsed JSON
  // would not show that order, so the raw line is matched.
  logger.With(kProjectID, "p1")
      .Info()
      .Str(kResourceID, "r\"1\n")
      .Int("count", -3)
      .Bool("ok", true)
      .Dur("after", std::chrono::seconds(90))
      .Err(sentrel::Error("boom"))
      .Msg("sent");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The time is ten digits of whole seconds, and the 90 second duration is written as text, 1m30s.
  std::regex shape(R"(^\{"level":"info","time":\d{10},"project_id":"p1","resource_id":"r\\"1\\n",)"
                   R"("count":-3,"ok":true,"after":"1m30s","error":"boom","msg":"sent"\}$)");
  EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
}

TEST(LogTest, LevelFiltersAndParses) {
  auto sink = std::make_shared<MemorySink>();
  Logger logger(sink, Format::kJson, Level::kWarn);
  logger.Info().Msg("hidden");
  logger.Debug().Str("k", "v").Msg("hidden");
  logger.Warn().Msg("shown");
  logger.Error().Msg("shown too");
  // The info and debug events lie below kWarn and leave no line, so entry 0 is the warning.
  ASSERT_EQ(sink->Lines().size(), 2u);
  EXPECT_EQ(sink->Entries()[0]["level"], "warn");

  // Level names are case-sensitive: "INFO" gives nullopt, as does the empty text.
  struct Case {
    const char* text;
    std::optional<Level> want;
  } cases[] = {{"trace", Level::kTrace}, {"debug", Level::kDebug}, {"info", Level::kInfo},
               {"warn", Level::kWarn},   {"error", Level::kError}, {"fatal", Level::kFatal},
               {"panic", Level::kPanic}, {"INFO", std::nullopt},   {"verbose", std::nullopt},
               {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.text), c.want) << c.text;
  EXPECT_THROW(Configure("loud", false), sentrel::Error);
}

TEST(LogTest, NamedLoggersJoinNames) {
  auto sink = std::make_shared<MemorySink>();
  Logger logger(sink, Format::kJson, Level::kInfo);
  logger.Named("controller").Named("sentrelapp").Info().Msg("reconciled");
  EXPECT_EQ(sink->Entries()[0]["logger"], "controller/sentrelapp");
}

TEST(LogTest, ConsoleFormat) {
  auto sink = std::make_shared<MemorySink>();
  Logger logger(sink, Format::kConsole, Level::kDebug);
  logger.Debug().Str("name", "a b").Str("id", "x").Msg("hello");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The message comes before the fields although they were added first, and a value is quoted only
  // when it needs it: "a b" but x.
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(R"(^\d\d:\d\d:\d\d DBG hello name="a b" id=x$)")))
      << lines[0];
}

// A message may carry outside text (a schema's name): its control
// characters are escaped as a field's are, so that it can neither start a
// forged line nor drive the terminal; the rest reads as written.
TEST(LogTest, ConsoleMessagesEscapeControlCharacters) {
  auto sink = std::make_shared<MemorySink>();
  Logger logger(sink, Format::kConsole, Level::kDebug);
  logger.Info()
      .Str("schema", "s\n")
      .Msg("exported schema \"s\n12:00:00 ERR forged\x1b[2J\"\tdone \\ \xC3\xA9");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find_first_of("\n\r\t\x1b"), std::string::npos) << lines[0];
  std::string want = R"( INF exported schema "s\n12:00:00 ERR forged\u001b[2J"\tdone \ )"
                     "\xC3\xA9"
                     R"( schema="s\n")";
  // The first eight characters are the HH:MM:SS time, which differs from run to run.
  EXPECT_EQ(lines[0].substr(8), want);
}

TEST(LogTest, InvalidUtf8AndControlBytesStayValidJson) {
  auto sink = std::make_shared<MemorySink>();
  Logger logger(sink, Format::kJson, Level::kInfo);
  logger.Info().Str("v", std::string("a\xff\x01") + "\xC3\xA9").Msg("m");
  auto e = sink->Entries();
  // The stray \xff becomes the UTF-8 replacement character; the control byte and the valid
  // two-byte sequence survive the round trip.
  EXPECT_EQ(e[0]["v"], "a\xEF\xBF\xBD\x01\xC3\xA9");
}

TEST(LogTest, FatalRunsHandlerEvenWhenFiltered) {
  int ended = 0;
  SetFatalHandler([&] { ++ended; });
  auto sink = std::make_shared<MemorySink>();
  Logger(sink, Format::kJson, Level::kDisabled).Fatal().Msg("could not parse log level");
  Logger(sink, Format::kJson, Level::kInfo).Fatal().Msg("could not parse log level");
  // The disabled logger runs the handler without writing, hence two calls but one line.
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(sink->Lines().size(), 1u);
  EXPECT_EQ(sink->Entries()[0]["level"], "fatal");
  // The first handler refers to a local of this test, so it must not stay installed after the test
  // returns.
  SetFatalHandler([] { ::_exit(1); });
  EXPECT_THROW(Logger(sink, Format::kJson, Level::kInfo).Panic().Msg("p"), sentrel::Error);
}

TEST(LogTest, ConcurrentLinesDoNotInterleave) {
  auto sink = std::make_shared<MemorySink>();
  Logger logger(sink, Format::kJson, Level::kInfo);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) logger.Info().Int("t", t).Int("i", i).Msg("x");
    });
  }
  // Destroying a jthread joins it, so the writers have finished before the sink is read.
  threads.clear();
  auto entries = sink->Entries();  // throws on a torn line
  EXPECT_EQ(entries.size(), 800u);
}

}  // namespace
}  // namespace sentrel::log
