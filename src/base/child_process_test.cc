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

}  // namespace
}  // namespace sentrel
