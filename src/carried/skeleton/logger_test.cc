/*
 * Tests the shared logger at two levels. Loggers built directly over a memory sink check the
 * entries themselves: clearing of marked message fields, joining of operands, context fields,
 * level filtering and text layout. A fixture then drives the process-wide logger through real
 * configuration files, environment variables and an output file, and checks the Kubernetes-style
 * adapter on top of it. That logger, the configuration, the flags and the main logger are global
 * state, so the fixture resets or restores them around each test.
 */
#include "carried/skeleton/logger.h"

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "carried/skeleton/config.h"
#include "carried/skeleton/flags.h"
#include "carried/skeleton/kube_logger.h"
#include "sentrel/testing/redaction.pb.h"

namespace sentrel::skeleton::log {
namespace {

using sentrel::testing::Account;
using sentrel::testing::Credential;
using ::testing::HasSubstr;
using ::testing::Not;

// Puts a distinct secret in each kind of place the scrubber must reach: a plain field, a nested
// message, a list element, a map value, and whole marked lists, maps and messages. The distinct
// values show which place leaked when a check fails.
Account SecretAccount() {
  Account a;
  a.set_name("acme");
  a.set_api_token("TOKEN-1");
  a.mutable_primary()->set_user("u0");
  a.mutable_primary()->set_password("PW-0");
  auto* b = a.add_backups();
  b->set_user("u1");
  b->set_password("PW-1");
  Credential eu;
  eu.set_user("u2");
  eu.set_password("PW-2");
  (*a.mutable_by_region())["eu"] = eu;
  (*a.mutable_labels())["team"] = "db";
  (*a.mutable_secret_labels())["k"] = "SL-1";
  a.add_recovery_codes("RC-1");
  a.set_bearer("BEARER-1");
  a.mutable_vault()->set_user("VAULT-USER");
  return a;
}

// Must list every secret set in SecretAccount, since a value missing here would go unchecked.
// "VAULT-USER" is a user name, but it counts because the whole vault message is expected to
// vanish.
constexpr const char* kSecrets[] = {"TOKEN-1", "PW-0", "PW-1",     "PW-2",
                                    "SL-1",    "RC-1", "BEARER-1", "VAULT-USER"};

// One logging call under test, with the level name its entry must carry.
struct Op {
  const char* name;
  const char* level;
  std::function<void(const Logger&, const RequestContext&, const Account&, const Fields&)> call;
};

// Covers each public writing operation of Logger, so a new one belongs here too. Fatal is expected
// to log at "panic" and to throw, which its lambda absorbs so that the loop can go on to check the
// entry.
std::vector<Op> NineOperations() {
  return {
      {"Debug", "debug", [](auto& l, auto& c, auto& a, auto&) { l.Debug(c, "acct", a); }},
      {"DebugWithFields", "debug",
       [](auto& l, auto& c, auto& a, auto& f) { l.DebugWithFields(c, f, "acct", a); }},
      {"Info", "info", [](auto& l, auto& c, auto& a, auto&) { l.Info(c, "acct", a); }},
      {"InfoWithFields", "info",
       [](auto& l, auto& c, auto& a, auto& f) { l.InfoWithFields(c, f, "acct", a); }},
      {"Warning", "warning", [](auto& l, auto& c, auto& a, auto&) { l.Warning(c, "acct", a); }},
      {"WarningWithFields", "warning",
       [](auto& l, auto& c, auto& a, auto& f) { l.WarningWithFields(c, f, "acct", a); }},
      {"Error", "error", [](auto& l, auto& c, auto& a, auto&) { l.Error(c, "acct", a); }},
      {"ErrorWithFields", "error",
       [](auto& l, auto& c, auto& a, auto& f) { l.ErrorWithFields(c, f, "acct", a); }},
      {"Fatal", "panic",
       [](auto& l, auto& c, auto& a, auto&) { EXPECT_THROW(l.Fatal(c, "acct", a), FatalError); }},
  };
}

TEST(SkeletonLoggerTest, EveryOperationWritesMessagesWithoutTheirSecrets) {
  const Account account = SecretAccount();
  const Account before = account;
  // The operand keeps the address of the account instead of a copy, so the account must outlive
  // this map.
  Fields fields{{"acct", account}, {"n", 7}};
  for (const Op& op : NineOperations()) {
    SCOPED_TRACE(op.name);
    // A fresh sink for each operation, so the single entry found is surely that operation's.
    auto sink = std::make_shared<sentrel::log::MemorySink>();
    Logger logger(Level::kDebug, sink, Format::kJson);
    op.call(logger, RequestContext(), account, fields);
    auto entries = sink->Entries();
    ASSERT_EQ(entries.size(), 1u);
    const auto& e = entries[0];
    EXPECT_EQ(e["level"], op.level);
    std::string line = sink->Lines()[0];
    // The whole line is searched, not just the message, so a leak through the extra "acct" field
    // is caught too.
    for (const char* secret : kSecrets) EXPECT_THAT(line, Not(HasSubstr(secret)));
    std::string msg = e["msg"];
    // What is not secret stays, in nested, list-element and map-value messages.
    for (const char* kept : {"acme", "u0", "u1", "u2", "team", "recovery_codes"})
      if (std::string_view(kept) != "recovery_codes") {
        EXPECT_THAT(msg, HasSubstr(kept));
      }
    // Marked lists, maps and messages are emptied, and the compact text form leaves out empty
    // fields, so even their names must be gone.
    EXPECT_THAT(msg, Not(HasSubstr("secret_labels")));
    EXPECT_THAT(msg, Not(HasSubstr("recovery_codes")));
    EXPECT_THAT(msg, Not(HasSubstr("vault")));
    // A match at position 0 proves that "acct" comes first, followed by one blank and the
    // message's text form.
    EXPECT_EQ(msg.rfind("acct name: \"acme\"", 0), 0u) << msg;
    if (std::string_view(op.name).ends_with("WithFields")) {
      EXPECT_THAT(e["acct"].get<std::string>(), HasSubstr("u0"));
      EXPECT_EQ(e["n"], 7);
    } else {
      EXPECT_FALSE(e.contains("acct"));
    }
  }
  // Scrubbing works on a copy: the caller's account must equal the copy taken before the loop, and
  // the field must still point at the original object.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(account, before));
  ASSERT_NE(fields.at("acct").message(), nullptr);
  EXPECT_EQ(fields.at("acct").message(), &account);
}

// Covers numbers, a float, a bool and trailing line breaks, which are part of the message and must
// survive the JSON round trip. The text that looks like a password is kept, because only protocol
// messages are scrubbed.
TEST(SkeletonLoggerTest, MessagesJoinOperandsAndTextIsWrittenAsIs) {
  auto sink = std::make_shared<sentrel::log::MemorySink>();
  Logger logger(Level::kDebug, sink, Format::kJson);
  RequestContext none;
  logger.Info(none, "a", "b");
  logger.Info(none, 1, 2);
  logger.Info(none, "password=hunter2");
  logger.Info(none, "x", 1.5, true, "end\n");
  logger.Info(none, std::string("one\n\n"));
  auto e = sink->Entries();
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0]["msg"], "a b");
  EXPECT_EQ(e[1]["msg"], "1 2");
  EXPECT_EQ(e[2]["msg"], "password=hunter2");
  EXPECT_EQ(e[3]["msg"], "x 1.5 true end\n");
  EXPECT_EQ(e[4]["msg"], "one\n\n");
}

TEST(SkeletonLoggerTest, ContextFields) {
  auto sink = std::make_shared<sentrel::log::MemorySink>();
  // The logger made here is not used itself. Its creation fills the global injector list, which
  // the directly built logger below reads as well.
  GetWithOpts(Level::kDebug, sink, Format::kJson);  // installs the trace-id injector
  Logger logger(Level::kDebug, sink, Format::kJson);
  logger.Info(RequestContext());
  logger.Info(RequestContext().With(kSessionID, std::string("s1")));
  logger.InfoWithFields(RequestContext()
                            .With(kServiceName, std::string("regions"))
                            .With(kServiceVersion, 3)  // not a text: empty
                            .With(kMethod, std::string("Create"))
                            .With(kSessionID, std::string("s2"))
                            .With(kRequestID, std::string("r2"))
                            .With(kParentRequestID, std::string("p2"))
                            .WithLogFields({{"tenant", "t1"}}),
                        {{"method", "override"}});
  auto e = sink->Entries();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0]["service-name"], "");
  EXPECT_EQ(e[0]["service-version"], "");
  EXPECT_EQ(e[0]["method"], "");
  // Without a session no identifier is written at all, whereas the three service fields above are
  // present but empty.
  EXPECT_FALSE(e[0].contains("session-id"));
  EXPECT_FALSE(e[0].contains("request-id"));
  EXPECT_FALSE(e[0].contains("log_ctx"));
  EXPECT_EQ(e[1]["session-id"], "s1");
  // A session alone is enough to bring in the other two identifiers, as empty texts.
  EXPECT_EQ(e[1]["request-id"], "");
  EXPECT_EQ(e[1]["parent-request-id"], "");
  EXPECT_EQ(e[2]["service-name"], "regions");
  EXPECT_EQ(e[2]["service-version"], "");
  EXPECT_EQ(e[2]["method"], "override");  // an extra field replaces a context field
  EXPECT_EQ(e[2]["request-id"], "r2");
  EXPECT_EQ(e[2]["parent-request-id"], "p2");
  // The context's log fields stay grouped under one key and do not mix with the entry's own.
  EXPECT_EQ(e[2]["log_ctx"], nlohmann::json({{"tenant", "t1"}}));
  ResetForTest();
}

// Info is less severe than the warning level and is dropped, so one line remains. The pattern also
// fixes the layout: time and message are quoted for their colons and blank, empty values stay
// bare, and the fields follow in sorted order.
TEST(SkeletonLoggerTest, LevelsAndFormats) {
  auto sink = std::make_shared<sentrel::log::MemorySink>();
  Logger logger(Level::kWarning, sink, Format::kText);
  logger.Info(RequestContext(), "dropped");
  logger.Warning(RequestContext(), "kept here");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(
                            "time=\"[0-9T:+Z-]+\" level=warning msg=\"kept here\" method= "
                            "service-name= service-version="));
}

// ---- the process-wide logger ------------------------------------------------

class SkeletonGetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs and other tests out of this directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("skeleton-log-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    ::unsetenv("KVO_LOG_LEVEL");
    ::unsetenv("KVO_LOG_FORMAT");
    // A logger left by an earlier test would make Get return at once and ignore this test's
    // settings.
    ResetForTest();
    // Get changes the main logger's level, so the one in place before the test is kept for
    // TearDown.
    main_ = sentrel::log::Default();
  }
  void TearDown() override {
    ResetForTest();
    config::ResetForTest();
    flags::ResetForTest();
    sentrel::log::SetDefault(main_);
    ::unsetenv("KVO_LOG_LEVEL");
    std::filesystem::remove_all(dir_);
  }
  // Points the process-wide configuration at a new file.
  void Configure(const std::string& yaml) {
    // The same path is rewritten on each call, so the configuration must be reset for the new text
    // to be read. The flag "config-path" has to be registered by then, since Parse throws for an
    // unknown name.
    auto path = dir_ / "conf.yaml";
    std::ofstream(path) << yaml;
    config::ResetForTest();
    flags::Parse({"--config-path=" + path.string()});
  }
  std::string Out() const { return (dir_ / "out.log").string(); }

  std::filesystem::path dir_;
  sentrel::log::Logger main_;
};

// The cases follow the order of the checks in Get: level, then output, then format. The format
// case therefore names a file that can be opened, and the output case fails because opening a file
// does not create the directories above it.
TEST_F(SkeletonGetTest, RefusesUnknownLevelAndFormat) {
  struct Case {
    std::string yaml;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"logger:\n  level: warn\n", "unknown log level: warn\n"},
           {"logger:\n  format: yaml\n  output: " + Out() + "\n",
            "unknown logger format \"yaml\" configured\n"},
           {"logger:\n  output: " + (dir_ / "no/such/dir").string() + "\n",
            "failed to open logger output " + (dir_ / "no/such/dir").string() + ", reason: open " +
                (dir_ / "no/such/dir").string() + ": No such file or directory\n"},
       }) {
    Configure(c.yaml);
    try {
      Get();
      // Reached only when Get returns without throwing; the settings are printed to show which
      // case it was.
      ADD_FAILURE() << c.yaml;
    } catch (const FatalError& e) {
      EXPECT_EQ(e.what(), c.want);
    }
  }
}

TEST_F(SkeletonGetTest, MakesOneLoggerFromTheSettings) {
  Configure("logger:\n  level: warning\n  output: " + Out() + "\n");
  ::setenv("KVO_LOG_LEVEL", "", 1);  // empty: ignored
  std::ofstream(Out()) << "earlier line\n";
  ::chmod(Out().c_str(), 0600);
  std::filesystem::remove(Out());  // made by the logger
  // Sized before the threads start, so each one writes to its own element and no element moves.
  std::vector<std::shared_ptr<Logger>> got(8);
  {
    std::vector<std::thread> threads;
    for (auto& g : got) threads.emplace_back([&g] { g = Get(); });
    for (auto& t : threads) t.join();
  }
  // Whichever thread came first, all eight must hold the same logger object.
  for (auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(got[0]->level(), Level::kWarning);
  EXPECT_EQ(sentrel::log::Default().level(), sentrel::log::Level::kWarn);
  struct stat st {};
  ASSERT_EQ(::stat(Out().c_str(), &st), 0);
  // Holds under a umask that leaves these bits alone, such as 022; with 027 the file would get
  // 0640.
  EXPECT_EQ(st.st_mode & 0777, 0644);

  // A second Get after the settings changed: the first logger.
  Configure("logger:\n  level: error\n");
  // The new level "error" is not taken over: the warning written below through the first logger
  // still appears.
  EXPECT_EQ(Get(), got[0]);
  got[0]->Info(RequestContext(), "dropped");
  got[0]->Warning(RequestContext(), "kept");
  // Panic is more severe than any configurable level, so this entry is written before the throw.
  EXPECT_THROW(got[0]->Fatal(RequestContext(), "bye"), FatalError);

  // Appended to: a new logger on the same file keeps the lines.
  ResetForTest();
  // Releases the last references to the first logger, which closes its descriptor before the file
  // is opened again.
  got.clear();
  Configure("logger:\n  level: info\n  output: " + Out() + "\n");
  Get()->Info(RequestContext(), "again");
  std::ifstream in(Out());
  std::vector<nlohmann::json> lines;
  // Parsing throws on a line that is not complete JSON, so this also checks that there is one
  // whole entry per line.
  for (std::string l; std::getline(in, l);) lines.push_back(nlohmann::json::parse(l));
  // "kept", "bye" and "again" remain; the info entry was below the first logger's level.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["msg"], "kept");
  EXPECT_EQ(lines[1]["level"], "panic");
  EXPECT_EQ(lines[1]["msg"], "bye");
  EXPECT_EQ(lines[2]["msg"], "again");
}

TEST_F(SkeletonGetTest, EnvironmentOverridesOnlyWithASection) {
  ::setenv("KVO_LOG_LEVEL", "error", 1);
  Configure("other: {}\n");
  ::testing::internal::CaptureStdout();
  // Without a "logger" section the variable has no effect and the built-in default level stays.
  // The default output is standard output, hence the capture.
  EXPECT_EQ(Get()->level(), Level::kDebug);
  ::testing::internal::GetCapturedStdout();

  ResetForTest();
  Configure("logger:\n  LEVEL: info\n");
  ::testing::internal::CaptureStdout();
  // With the section present the variable wins over the "info" in the file, and a notice about it
  // is printed.
  EXPECT_EQ(Get()->level(), Level::kError);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("NOTICE: config var \"Level\""));
}

TEST_F(SkeletonGetTest, KubernetesStyleAdapter) {
  auto sink = std::make_shared<sentrel::log::MemorySink>();
  // Installed first, so the adapters made below write to this sink instead of one from the
  // configuration.
  GetWithOpts(Level::kDebug, sink, Format::kJson);
  Account account = SecretAccount();
  auto l = WithName("dataplane").WithName("region");
  l.Info("validate create", "name", "r1", "acct", account);
  l.V(1).Info("debug line");
  l.V(2).Info("trace line");  // below debug: never written
  l.V(3).Info("never");
  l.Error(std::runtime_error("boom"), "failed", "odd");
  // The derived logger is copied into the context with both its names and the "tenant" field; l
  // itself does not gain that field.
  RequestContext rc = IntoContext(RequestContext(), l.WithValues("tenant", "t1"));
  FromContext(&rc).Info("from context");
  FromContext(nullptr).Info("plain");
  auto e = sink->Entries();
  // Seven calls leave five entries, because trace lies below the debug level and verbosity 3 is
  // never written.
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0]["level"], "info");
  EXPECT_EQ(e[0]["logger"], "dataplane.region");
  EXPECT_EQ(e[0]["name"], "r1");
  EXPECT_THAT(e[0]["acct"].get<std::string>(), HasSubstr("u0"));
  for (const char* secret : kSecrets) EXPECT_THAT(sink->Lines()[0], Not(HasSubstr(secret)));
  EXPECT_EQ(e[1]["level"], "debug");
  EXPECT_EQ(e[2]["level"], "error");
  EXPECT_EQ(e[2]["error"], "boom");
  // A lone key has no value to go with, so no field is added, yet the entry itself is still
  // written.
  EXPECT_FALSE(e[2].contains("odd"));
  EXPECT_EQ(e[3]["tenant"], "t1");
  EXPECT_EQ(e[3]["msg"], "from context");
  // A null context falls back to the plain process-wide adapter, which has no names and so no
  // "logger" field.
  EXPECT_FALSE(e[4].contains("logger"));
}

}  // namespace
}  // namespace sentrel::skeleton::log
