// Inheritance, fencing, and the edition probe run against fake executables
// on a temporary search path.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "apis/postgres/cluster.h"
#include "apis/postgres/keys.h"
#include "carried/apis/postgres/inheritance.h"
#include "carried/apis/postgres/quon.h"
#include "testing/temp_dir.h"

namespace sentrel::apis::postgres {

namespace meta = platform::kube::meta;
namespace {

// Annotations pass unless named "secret", while labels are refused unless named "app", so one
// object tests both an open and a closed filter.
class Patterns : public InheritanceController {
 public:
  bool IsAnnotationInherited(std::string_view name) const override { return name != "secret"; }
  bool IsLabelInherited(std::string_view name) const override { return name == "app"; }
};

TEST(InheritanceTest, FixedThenInherited) {
  meta::ObjectMeta object;
  // Null source and null fixed maps are both accepted and add nothing.
  InheritAnnotations(object, nullptr, nullptr, Patterns());
  EXPECT_TRUE(object.annotations.empty());

  object.annotations = {{"existing", "1"}};
  StringMap fixed = {{"a", "fixed"}, {"b", "fixed"}};
  StringMap source = {{"a", "source"}, {"secret", "x"}};
  // "a" is in both maps and the inherited value wins over the fixed one; "secret" is filtered out,
  // and "existing" shows that the object's own entries stay.
  InheritAnnotations(object, &source, &fixed, Patterns());
  EXPECT_EQ(object.annotations, (StringMap{{"a", "source"}, {"b", "fixed"}, {"existing", "1"}}));

  StringMap labels = {{"app", "web"}, {"tier", "db"}};
  InheritLabels(object, &labels, nullptr, Patterns());
  EXPECT_EQ(object.labels, (StringMap{{"app", "web"}}));
}

TEST(FencingTest, FencedInstances) {
  const std::string key = OperatorKey("fencedInstances");
  // The padded case is 300 * 1024 + 2 = 307202 bytes long. Blanks before a JSON value are legal,
  // so it shows that a text can be refused for its length alone.
  struct Case {
    std::optional<std::string> value;
    std::optional<std::set<std::string>> fenced;  // nullopt: syntax error
  } cases[] = {
      {std::nullopt, std::set<std::string>{}},
      {"[]", std::set<std::string>{}},
      {"null", std::set<std::string>{}},
      {R"(["a","a"])", std::set<std::string>{"a"}},
      {R"(["*","b"])", std::set<std::string>{"*", "b"}},
      {"", std::nullopt},
      {"a", std::nullopt},
      {R"({"a":1})", std::nullopt},
      {"[1,2]", std::nullopt},
      {std::string(300 * 1024, ' ') + "[]", std::nullopt},
  };
  for (const auto& c : cases) {
    // Cutting to 20 characters keeps the padded case from flooding the trace.
    SCOPED_TRACE(c.value.value_or("<absent>").substr(0, 20));
    StringMap annotations;
    // An absent annotation means no fenced instances, while one present with empty text is a
    // syntax error, so the two must be set up differently.
    if (c.value) annotations[key] = *c.value;
    if (c.fenced) {
      EXPECT_EQ(GetFencedInstances(annotations), *c.fenced);
    } else {
      // The try block lets the message be compared as well as the type; ADD_FAILURE runs when
      // nothing was thrown.
      try {
        GetFencedInstances(annotations);
        ADD_FAILURE() << "read";
      } catch (const FencedInstancesSyntaxError& e) {
        EXPECT_STREQ(e.what(), "fencedInstances annotation has invalid syntax");
      }
    }
  }
}

// The edition probe against fake executables found through a temporary
// search path.
class QUONProbeTest : public ::testing::Test {
 protected:
  QUONProbeTest() {
    const char* path = getenv("PATH");
    old_path_ = path ? path : "";
    // The temporary directory replaces the whole search path, so an executable installed on the
    // machine cannot be found in place of the fake one.
    setenv("PATH", dir_.str().c_str(), 1);
  }
  ~QUONProbeTest() override { setenv("PATH", old_path_.c_str(), 1); }

  // Each call rewrites the same file, so a test can change the probe's outcome between two calls.
  // The owner permissions include the execute bit, which Write alone is not relied on to set.
  void Install(const std::string& body) {
    auto p = dir_.Write(kQUONServerExecutable, "#!/bin/sh\n" + body);
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }

  // With WNOHANG, waitpid gives 0 while a child still runs and a pid for one that ended but was
  // not reaped. Only -1 with ECHILD means that this process has no children at all.
  static bool NoChildrenLeft() {
    int status;
    return waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
  }

  testing::TempDir dir_;
  std::string old_path_;
};

TEST_F(QUONProbeTest, AvailableOnlyWhenHelpExitsZero) {
  auto args = dir_.path() / "args";
  // The script records its arguments in a file; echo is built into the shell, so the replaced
  // search path does not matter.
  Install("echo \"$@\" > '" + args.string() + "'\nexit 0\n");
  EXPECT_TRUE(ProbeQUON(Context::Background()));
  std::ifstream in(args);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "--help");

  Install("exit 1\n");
  EXPECT_FALSE(ProbeQUON(Context::Background()));

  // Removing the file also matters for the next step, since a file written over could keep the
  // execute bit from Install.
  std::filesystem::remove(dir_.path() / kQUONServerExecutable);
  EXPECT_FALSE(ProbeQUON(Context::Background()));

  // Found but not executable.
  dir_.Write(kQUONServerExecutable, "#!/bin/sh\nexit 0\n");
  EXPECT_FALSE(ProbeQUON(Context::Background()));
  EXPECT_TRUE(NoChildrenLeft());
}

TEST_F(QUONProbeTest, HangingProbeIsKilledAtTheLimit) {
  // The search path is the fake one; the script finds its tools itself.
  Install("PATH=/usr/bin:/bin\nsleep 1000 &\nwait\n");
  // The probe's own limit of 200 ms counts as the answer false, unlike the end of the caller's
  // Context, which throws.
  EXPECT_FALSE(ProbeQUON(Context::Background(), std::chrono::milliseconds(200)));
  EXPECT_TRUE(NoChildrenLeft());
}

TEST_F(QUONProbeTest, ProbeEndsWithItsContext) {
  Install("PATH=/usr/bin:/bin\nsleep 1000 &\nwait\n");
  // The Context is done before the probe begins, and the error type tells cancellation from a
  // passed deadline.
  CancelableContext ctx = WithCancel(Context::Background());
  ctx.Cancel();
  EXPECT_THROW(ProbeQUON(ctx), CanceledError);
  EXPECT_THROW(ProbeQUON(WithTimeout(Context::Background(), std::chrono::milliseconds(100))),
               DeadlineExceededError);
  EXPECT_TRUE(NoChildrenLeft());
}

// A probe cut short by its caller's Context gives no answer to keep; the
// next caller probes again, and its answer is kept.
TEST_F(QUONProbeTest, AvailabilityKeepsOnlyAFinishedProbe) {
  QUONAvailability availability;
  Install("PATH=/usr/bin:/bin\nsleep 1000 &\nwait\n");
  EXPECT_THROW(availability.Get(WithTimeout(Context::Background(), std::chrono::milliseconds(100))),
               DeadlineExceededError);
  EXPECT_TRUE(NoChildrenLeft());
  Install("exit 0\n");
  EXPECT_TRUE(availability.Get(Context::Background()));
  Install("exit 1\n");
  // The script now fails, so a true answer can only be the one kept from the call before.
  EXPECT_TRUE(availability.Get(Context::Background()));
  // A known answer needs no time, even under a done Context.
  CancelableContext done = WithCancel(Context::Background());
  done.Cancel();
  EXPECT_TRUE(availability.Get(done));
}

// The cached answer is computed at most once: a later call starts nothing.
TEST_F(QUONProbeTest, AnswerIsKeptForTheProcess) {
  auto runs = dir_.path() / "runs";
  Install("echo run >> '" + runs.string() + "'\nexit 0\n");
  // The answer belongs to the whole process and may have been computed before this test. So first
  // may be either value and the script may have run zero times or once; what is checked is that
  // the second call changes neither.
  bool first = IsQUONAvailable(Context::Background());
  auto count = [&] {
    std::ifstream in(runs);
    int n = 0;
    // If the script did not run, the file is missing, the first getline fails and the count is 0.
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  };
  int after_first = count();
  EXPECT_LE(after_first, 1);
  EXPECT_EQ(IsQUONAvailable(Context::Background()), first);
  EXPECT_EQ(count(), after_first);
}

}  // namespace
}  // namespace sentrel::apis::postgres
