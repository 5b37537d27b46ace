// RunCommand against real children: shell scripts in a temporary directory.
#include "base/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/temp_dir.h"

namespace sentrel {
namespace {

using Outcome = CommandResult::Outcome;

class ChildProcessTest : public ::testing::Test {
 protected:
  std::string Script(const std::string& name, const std::string& body) {
    auto p = dir_.Write(name, "#!/bin/sh\n" + body);
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p.string();
  }

  // No child of this process is left unreaped.
  static bool NoChildrenLeft() {
    int status;
    return waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
  }

  static std::optional<pid_t> ReadPid(const std::filesystem::path& p) {
    std::ifstream in(p);
    pid_t pid = 0;
    if (in >> pid) return pid;
    return std::nullopt;
  }

  testing::TempDir dir_;
};

TEST_F(ChildProcessTest, ReportsExitStatus) {
  struct Case {
    const char* body;
    Outcome outcome;
    int status;
  } cases[] = {
      {"exit 0\n", Outcome::kExited, 0},
      {"exit 3\n", Outcome::kExited, 3},
      {"kill -TERM $$\n", Outcome::kSignaled, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    CommandResult r =
        RunCommand(Context::Background(), {Script("s", c.body)}, std::chrono::seconds(30));
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.Succeeded(), c.outcome == Outcome::kExited && c.status == 0);
  }
  EXPECT_TRUE(NoChildrenLeft());
}

// The agent runs with its stop signals blocked in every thread (its watcher
// takes them); a child must not inherit that mask.
TEST_F(ChildProcessTest, ChildOfACallerWithStopSignalsBlockedCanBeStopped) {
  std::string script = Script("s", "kill -TERM $$\nexit 0\n");
  CommandResult r;
  std::thread([&] {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    r = RunCommand(Context::Background(), {script}, std::chrono::seconds(30));
  }).join();
  EXPECT_EQ(r.outcome, Outcome::kSignaled);
  EXPECT_EQ(r.signal, SIGTERM);
}

// Arguments reach the child as given, without a shell in between.
TEST_F(ChildProcessTest, PassesArgumentsUnchanged) {
  std::string out = (dir_.path() / "args").string();
  std::string script = Script("args.sh", "for a in \"$@\"; do echo \"$a\"; done > \"$1\"\n");
  CommandResult r = RunCommand(Context::Background(), {script, out, "a b", "$HOME;x", "*"},
                               std::chrono::seconds(30));
  ASSERT_TRUE(r.Succeeded());
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, out + "\na b\n$HOME;x\n*\n");
}

TEST_F(ChildProcessTest, MissingExecutableIsNotStarted) {
  CommandResult r = RunCommand(Context::Background(), {(dir_.path() / "none").string()},
                               std::chrono::seconds(30));
  EXPECT_EQ(r.outcome, Outcome::kNotStarted);
  EXPECT_FALSE(r.error.empty());

  // Found through the search path, or not at all.
  CommandResult bare =
      RunCommand(Context::Background(), {"sentrel-no-such-program-here"}, std::chrono::seconds(30));
  EXPECT_EQ(bare.outcome, Outcome::kNotStarted);
}

// At the time limit the child and the children it started are killed, and
// the child is reaped.
TEST_F(ChildProcessTest, HangingChildIsKilledAtTheLimit) {
  std::string script = Script("hang.sh", "sleep 1000 &\nwait\n");
  CommandResult r = RunCommand(Context::Background(), {script}, std::chrono::milliseconds(200));
  EXPECT_EQ(r.outcome, Outcome::kTimedOut);
  EXPECT_FALSE(r.Succeeded());
  EXPECT_TRUE(NoChildrenLeft());
}

// Cancelling the Context kills the whole process group at once.
TEST_F(ChildProcessTest, CancelKillsTheProcessGroup) {
  auto pids = dir_.path() / "pids";
  std::string script =
      Script("group.sh", "sleep 1000 &\necho $! > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\nwait\n");
  CancelableContext ctx = WithCancel(Context::Background());
  std::jthread canceller([&](std::stop_token stop) {
    while (!stop.stop_requested() && !std::filesystem::exists(pids))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ctx.Cancel();
  });
  CommandResult r = RunCommand(ctx, {script, pids.string()}, std::chrono::minutes(10));
  EXPECT_EQ(r.outcome, Outcome::kCanceled);
  EXPECT_TRUE(NoChildrenLeft());
  std::optional<pid_t> grandchild = ReadPid(pids);
  ASSERT_TRUE(grandchild.has_value());
  // The grandchild got SIGKILL too; it ends (gone, or a zombie waiting for
  // its new parent) once the kernel has delivered the signal.
  auto ended = [&] {
    std::ifstream stat("/proc/" + std::to_string(*grandchild) + "/stat");
    std::string pid_text, comm, state;
    return !(stat >> pid_text >> comm >> state) || state == "Z" || state == "X";
  };
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ended() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(ended());
}

TEST_F(ChildProcessTest, DoneContextStartsNothing) {
  CancelableContext ctx = WithCancel(Context::Background());
  ctx.Cancel();
  auto marker = dir_.path() / "ran";
  std::string script = Script("mark.sh", "touch \"$1\"\n");
  CommandResult r = RunCommand(ctx, {script, marker.string()}, std::chrono::seconds(30));
  EXPECT_EQ(r.outcome, Outcome::kCanceled);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

CommandOptions Capture() {
  CommandOptions o;
  o.capture_stdout = true;
  o.capture_stderr = true;
  return o;
}

TEST_F(ChildProcessTest, CapturesOutputAndErrorApart) {
  std::string script = Script("both.sh", "echo out; echo err >&2; echo more\nexit 2\n");
  CommandResult r =
      RunCommand(Context::Background(), {script}, Capture(), std::chrono::seconds(30));
  EXPECT_EQ(r.outcome, Outcome::kExited);
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.out, "out\nmore\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_FALSE(r.out_truncated);
  EXPECT_TRUE(NoChildrenLeft());

  // Without capture nothing is kept.
  CommandResult quiet = RunCommand(Context::Background(), {script}, std::chrono::seconds(30));
  EXPECT_TRUE(quiet.out.empty());
  EXPECT_TRUE(quiet.err.empty());
}

// Output past the limit is read and dropped: the child is never left blocked
// on a full pipe, and the caller learns that text was cut.
TEST_F(ChildProcessTest, OutputPastTheLimitIsDroppedWithoutBlockingTheChild) {
  std::string script = Script("big.sh", "head -c 3000000 /dev/zero | tr '\\0' x\necho done >&2\n");
  CommandOptions o = Capture();
  o.capture_limit = 1000;
  CommandResult r = RunCommand(Context::Background(), {script}, o, std::chrono::seconds(60));
  ASSERT_TRUE(r.Succeeded()) << r.error;
  EXPECT_EQ(r.out, std::string(1000, 'x'));
  EXPECT_TRUE(r.out_truncated);
  EXPECT_EQ(r.err, "done\n");
  EXPECT_FALSE(r.err_truncated);
}

TEST_F(ChildProcessTest, FeedsStandardInput) {
  std::string script = Script("cat.sh", "cat\n");
  CommandOptions o = Capture();
  // More than a pipe holds, so feeding and reading must interleave.
  o.stdin_data = std::string(1 << 20, 'a') + "end";
  o.capture_limit = 2 << 20;
  CommandResult r = RunCommand(Context::Background(), {script}, o, std::chrono::seconds(60));
  ASSERT_TRUE(r.Succeeded()) << r.error;
  EXPECT_EQ(r.out.size(), o.stdin_data->size());
  EXPECT_TRUE(r.out == *o.stdin_data);

  // A child that stops reading early ends normally; this process gets no
  // SIGPIPE from the write that fails.
  std::string early = Script("early.sh", "head -c 10 >/dev/null\nexit 0\n");
  CommandOptions e;
  e.stdin_data = std::string(4 << 20, 'b');
  CommandResult er = RunCommand(Context::Background(), {early}, e, std::chrono::seconds(60));
  EXPECT_TRUE(er.Succeeded());
}

TEST_F(ChildProcessTest, EnvironmentIsAddedToAndReplaced) {
  ::setenv("SENTREL_CHILD_TEST_KEPT", "kept", 1);
  ::setenv("SENTREL_CHILD_TEST_REPLACED", "old", 1);
  std::string script = Script(
      "env.sh",
      "echo \"$SENTREL_CHILD_TEST_KEPT/$SENTREL_CHILD_TEST_REPLACED/$SENTREL_CHILD_TEST_NEW\"\n"
      "env | grep -c '^SENTREL_CHILD_TEST_REPLACED='\n");
  CommandOptions o = Capture();
  o.env = {{"SENTREL_CHILD_TEST_REPLACED", "new value"}, {"SENTREL_CHILD_TEST_NEW", "a=b"}};
  CommandResult r = RunCommand(Context::Background(), {script}, o, std::chrono::seconds(30));
  ASSERT_TRUE(r.Succeeded()) << r.error;
  EXPECT_EQ(r.out, "kept/new value/a=b\n1\n");

  CommandOptions bad;
  bad.env = {{"A=B", "x"}};
  EXPECT_EQ(RunCommand(Context::Background(), {script}, bad, std::chrono::seconds(30)).outcome,
            Outcome::kNotStarted);
}

// An absolute program path is run as given, never looked up; args[0] is only
// the name the child sees.
TEST_F(ChildProcessTest, ProgramPathIsRunWithoutTheSearchPath) {
  std::string script = Script("name.sh", "echo \"$0\"\n");
  CommandOptions o = Capture();
  o.program = script;
  CommandResult r = RunCommand(Context::Background(), {"shown-name"}, o, std::chrono::seconds(30));
  ASSERT_TRUE(r.Succeeded()) << r.error;
  EXPECT_EQ(r.out, script + "\n");  // a script sees its path; the interpreter got it

  CommandOptions relative;
  relative.program = "bin/pg_dump";
  CommandResult rr =
      RunCommand(Context::Background(), {"pg_dump"}, relative, std::chrono::seconds(30));
  EXPECT_EQ(rr.outcome, Outcome::kNotStarted);
  EXPECT_NE(rr.error.find("not absolute"), std::string::npos);
}

// A grandchild that keeps the output pipe open does not hold the call once
// the child has exited: it dies with the child's process group.
TEST_F(ChildProcessTest, LeftoverChildHoldingOutputDoesNotHoldTheCall) {
  std::string script = Script("leave.sh", "echo first\nsleep 1000 &\nexit 0\n");
  CommandResult r =
      RunCommand(Context::Background(), {script}, Capture(), std::chrono::minutes(10));
  EXPECT_TRUE(r.Succeeded());
  EXPECT_EQ(r.out, "first\n");
  EXPECT_TRUE(NoChildrenLeft());
}

TEST_F(ChildProcessTest, CaptureEndsAtTheLimitWithWhatWasRead) {
  std::string script = Script("slow.sh", "echo partial\nexec sleep 1000\n");
  CommandResult r = RunCommand(Context::Background(), {script}, Capture(), std::chrono::seconds(2));
  EXPECT_EQ(r.outcome, Outcome::kTimedOut);
  EXPECT_EQ(r.out, "partial\n");
  EXPECT_TRUE(NoChildrenLeft());
}

}  // namespace
}  // namespace sentrel
