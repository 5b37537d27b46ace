#include "config/file_writer.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/error.h"
#include "testing/temp_dir.h"

namespace sentrel::config {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;

std::string Read(const fs::path& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct stat Stat(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// The names in `dir`, to see that no temporary file is left.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A group other than the process's own that the process may give a file:
// any group as root, else a supplementary one; 0 when there is none.
gid_t OtherGroup() {
  if (::geteuid() == 0) return 1;
  gid_t groups[64];
  int n = ::getgroups(64, groups);
  for (int i = 0; i < n; ++i) {
    if (groups[i] != ::getegid()) return groups[i];
  }
  return 0;
}

TEST(WriteConfigFileTest, ANewFileIsPrivate) {
  testing::TempDir dir;
  for (bool overwrite : {false, true}) {
    fs::path path = dir.path() / (overwrite ? "forced.yaml" : "new.yaml");
    WrittenFile w = WriteConfigFile(path, "agent: {}\n", overwrite);
    EXPECT_EQ(w.path, path.string());
    EXPECT_FALSE(w.replaced);
    EXPECT_TRUE(w.warnings.empty());
    EXPECT_EQ(Read(path), "agent: {}\n");
    EXPECT_EQ(Stat(path).st_mode & 07777, 0600u);
  }
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"forced.yaml", "new.yaml"}));
}

// The agent may read its configuration as a member of the file's group: a
// rewrite keeps the mode, the owner and the group.
TEST(WriteConfigFileTest, AReplacedFileKeepsItsModeOwnerAndGroup) {
  testing::TempDir dir;
  fs::path path = dir.Write("sentrel_agent.yaml", "old\n");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  gid_t group = OtherGroup();
  if (group != 0) ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), group), 0);
  struct stat before = Stat(path);

  WrittenFile w = WriteConfigFile(path, "new\n", true);
  EXPECT_TRUE(w.replaced);
  EXPECT_TRUE(w.warnings.empty());
  EXPECT_EQ(Read(path), "new\n");
  struct stat after = Stat(path);
  EXPECT_NE(after.st_ino, before.st_ino) << "written in place";
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"sentrel_agent.yaml"});
  if (group == 0) GTEST_SKIP() << "no second group to give the file";
}

// A deployment may keep the configuration elsewhere behind a link: the link
// stays and the file it leads to is replaced, keeping its mode.
TEST(WriteConfigFileTest, ALinkIsKeptAndItsTargetReplaced) {
  testing::TempDir dir;
  fs::create_directory(dir.path() / "real");
  fs::path target = dir.Write("real/agent.yaml", "old\n");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  fs::path link = dir.path() / "sentrel_agent.yaml";
  fs::create_symlink("real/agent.yaml", link);

  WrittenFile w = WriteConfigFile(link, "new\n", true);
  EXPECT_EQ(w.path, fs::canonical(target).string());
  EXPECT_TRUE(w.replaced);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "real/agent.yaml");
  EXPECT_EQ(Read(target), "new\n");
  EXPECT_EQ(Stat(target).st_mode & 07777, 0644u);
  EXPECT_EQ(Names(dir.path() / "real"), std::vector<std::string>{"agent.yaml"});
}

// Passwords written into a file every user may read: the mode stays (a
// deployment may rely on it) and the writer says so; a group's read bit is
// sharing with the agent and no cause for a warning, nor is a file that
// receives no password.
TEST(WriteConfigFileTest, PasswordsInAFileEveryoneMayReadAreWarnedOf) {
  testing::TempDir dir;
  gid_t group = OtherGroup();
  struct Case {
    const char* name;
    mode_t mode;  // 0: no file before
    bool holds_password;
    bool warned;
  } cases[] = {
      {"world-readable", 0644, true, true},
      {"others only", 0604, true, true},
      {"group-shared", 0640, true, false},
      {"private", 0600, true, false},
      {"world-readable without a password", 0644, false, false},
      {"new", 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = dir.path() / (std::string(c.name) + ".yaml");
    if (c.mode != 0) {
      dir.Write(path.filename(), "old\n");
      ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
      if (group != 0) ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), group), 0);
    }
    WrittenFile w = WriteConfigFile(path, "dsn: postgres://u:pw@h/db\n", true, c.holds_password);
    struct stat st = Stat(path);
    EXPECT_EQ(st.st_mode & 07777, c.mode != 0 ? c.mode : 0600u);
    if (c.mode != 0 && group != 0) EXPECT_EQ(st.st_gid, group);
    if (!c.warned) {
      EXPECT_TRUE(w.warnings.empty()) << w.warnings.front();
      continue;
    }
    ASSERT_EQ(w.warnings.size(), 1u);
    EXPECT_THAT(w.warnings[0], HasSubstr(path.string() + " holds passwords and is readable by "
                                                         "every user (mode "));
    EXPECT_THAT(w.warnings[0], HasSubstr(fmt::format("{:04o}", c.mode)));
    EXPECT_THAT(w.warnings[0], HasSubstr("chmod 600 " + path.string()));
    EXPECT_THAT(w.warnings[0], HasSubstr("chmod 640 " + path.string()));
  }
}

// A link in a sticky world-writable directory (/tmp) is followed only as the
// kernel's protection of such links would let this process follow it: a
// link another user left there must not make the writer replace the file it
// names. Needs root to give a link another owner.
TEST(WriteConfigFileTest, ALinkInASharedDirectoryIsFollowedOnlyWhereTheKernelWould) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link another owner";
  constexpr uid_t kNobody = 65534;
  testing::TempDir dir;
  fs::path victim = dir.Write("victim.yaml", "theirs\n");
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  struct Case {
    const char* name;
    mode_t dir_mode;
    uid_t dir_owner;
    uid_t link_owner;
    bool followed;
  } cases[] = {
      {"another user's link in a sticky world-writable directory", 01777, 0, kNobody, false},
      {"the process's own link there", 01777, kNobody, 0, true},
      {"a link of the directory's owner", 01777, kNobody, kNobody, true},
      {"another user's link in a directory that is not sticky", 0777, 0, kNobody, true},
      {"another user's link in a sticky directory others may not write", 01755, 0, kNobody, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path shared = dir.path() / ("shared" + std::to_string(n++));
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), c.dir_mode), 0);
    ASSERT_EQ(::chown(shared.c_str(), c.dir_owner, 0), 0);
    fs::path link = shared / "sentrel_agent.yaml";
    fs::create_symlink(victim, link);
    ASSERT_EQ(::lchown(link.c_str(), c.link_owner, 0), 0);
    ASSERT_TRUE(fs::exists(victim));
    std::ofstream(victim) << "theirs\n";

    if (!c.followed) {
      EXPECT_THAT([&] { WriteConfigFile(link, "new\n", true); },
                  ::testing::ThrowsMessage<Error>(
                      AllOf(HasSubstr("refusing to follow " + link.string()),
                            HasSubstr("owned by nobody (uid 65534)"), HasSubstr(shared.string()))));
      EXPECT_EQ(Read(victim), "theirs\n");
    } else {
      WrittenFile w = WriteConfigFile(link, "new\n", true);
      EXPECT_EQ(w.path, victim.string());
      EXPECT_EQ(Read(victim), "new\n");
    }
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(Names(shared), std::vector<std::string>{"sentrel_agent.yaml"});
  }
  // A chain is checked link by link: a link of the process's own that leads
  // to another user's in a shared directory is refused too.
  fs::path shared = dir.path() / "shared0";
  fs::path own = dir.path() / "own.yaml";
  fs::create_symlink(shared / "sentrel_agent.yaml", own);
  std::ofstream(victim) << "theirs\n";
  EXPECT_THAT([&] { WriteConfigFile(own, "new\n", true); },
              ::testing::ThrowsMessage<Error>(
                  HasSubstr("refusing to follow " + (shared / "sentrel_agent.yaml").string())));
  EXPECT_EQ(Read(victim), "theirs\n");
}

// Links in the directories of the path meet the same rule as the last one:
// another user's link to a directory, left in a shared sticky directory,
// must not make the writer replace or create a file in the directory it
// names, while the process's own links there are still followed, and `..`
// after a link goes up from where the link led. Needs root to give a link
// another owner.
TEST(WriteConfigFileTest, LinksInTheDirectoriesOfThePathMeetTheSameRule) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link another owner";
  constexpr uid_t kNobody = 65534;
  testing::TempDir dir;
  fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere / "sub");
  fs::path victim = dir.Write("elsewhere/victim.yaml", "theirs\n");
  fs::path shared = dir.path() / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  fs::create_directory_symlink(elsewhere, shared / "theirs");
  ASSERT_EQ(::lchown((shared / "theirs").c_str(), kNobody, kNobody), 0);
  fs::create_directory_symlink(elsewhere, shared / "mine");
  fs::create_directory_symlink(elsewhere / "sub", shared / "deep");
  // The process's own link, outside the shared directory, into theirs.
  fs::create_symlink(shared / "theirs" / "victim.yaml", dir.path() / "own.yaml");

  struct Case {
    fs::path path;
    bool overwrite;
    fs::path written;  // empty: refused at shared/theirs
  } cases[] = {
      {shared / "theirs" / "victim.yaml", true, {}},
      {shared / "theirs" / "new.yaml", false, {}},
      {shared / "theirs" / "new.yaml", true, {}},
      {dir.path() / "own.yaml", true, {}},
      {shared / "mine" / "victim.yaml", true, victim},
      {shared / "deep" / ".." / "victim.yaml", true, victim},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::ofstream(victim) << "theirs\n";
    if (c.written.empty()) {
      EXPECT_THAT([&] { WriteConfigFile(c.path, "new\n", c.overwrite); },
                  ::testing::ThrowsMessage<Error>(
                      AllOf(HasSubstr("refusing to follow " + (shared / "theirs").string() + ": "),
                            HasSubstr("owned by nobody (uid 65534)"),
                            HasSubstr("in " + shared.string() + ", a sticky world-writable"))));
      EXPECT_EQ(Read(victim), "theirs\n");
    } else {
      WrittenFile w = WriteConfigFile(c.path, "new\n", c.overwrite);
      EXPECT_EQ(w.path, c.written.string());
      EXPECT_TRUE(w.replaced);
      EXPECT_EQ(Read(victim), "new\n");
    }
    EXPECT_EQ(Names(elsewhere), (std::vector<std::string>{"sub", "victim.yaml"}));
    EXPECT_EQ(Names(shared), (std::vector<std::string>{"deep", "mine", "theirs"}));
    EXPECT_TRUE(fs::is_empty(elsewhere / "sub"));
  }
  // A path relative to the working directory, as an operator types it.
  fs::create_directory_symlink("../elsewhere", shared / "rel");
  fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  EXPECT_THAT([&] { WriteConfigFile("shared/theirs/victim.yaml", "new\n", true); },
              ::testing::ThrowsMessage<Error>(
                  HasSubstr("refusing to follow shared/theirs: it is a symbolic link owned by "
                            "nobody (uid 65534) in shared, a sticky world-writable directory")));
  WrittenFile w = WriteConfigFile("shared/rel/victim.yaml", "relative\n", true);
  fs::current_path(cwd);
  EXPECT_EQ(w.path, "elsewhere/victim.yaml");
  EXPECT_EQ(Read(victim), "relative\n");
}

TEST(WriteConfigFileTest, WhatIsNotReplacedStaysAsItWas) {
  testing::TempDir dir;
  fs::path file = dir.Write("kept.yaml", "old\n");
  fs::path link = dir.path() / "link.yaml";
  fs::create_symlink("kept.yaml", link);
  fs::path sub = dir.path() / "sub";
  fs::create_directory(sub);
  fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::path dangling = dir.path() / "dangling.yaml";
  fs::create_symlink("missing/agent.yaml", dangling);
  fs::path dangling_in_sub = dir.path() / "none.yaml";
  fs::create_symlink("sub/none.yaml", dangling_in_sub);
  fs::path loop = dir.path() / "loop.yaml";
  fs::create_symlink("loop.yaml", loop);
  struct Case {
    fs::path path;
    bool overwrite;
    std::string want;
  } cases[] = {
      {file, false, "open " + file.string() + ": File exists"},
      {link, false, "open " + link.string() + ": File exists"},
      {sub, true, "open " + sub.string() + ": Is a directory"},
      {fifo, true, "open " + fifo.string() + ": not a regular file"},
      {dangling, true, "resolve " + dangling.string() + ": No such file or directory"},
      {dangling_in_sub, true,
       "resolve " + dangling_in_sub.string() + ": No such file or directory"},
      {loop, true, "resolve " + loop.string() + ": Too many levels of symbolic links"},
      {sub / "", true, "open " + (sub / "").string() + ": Is a directory"},
      {file / "x.yaml", true, "create a temporary file in " + file.string() + ": Not a directory"},
      {dir.path() / "missing/agent.yaml", true, "create a temporary file in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_THAT([&] { WriteConfigFile(c.path, "new\n", c.overwrite); },
                ::testing::ThrowsMessage<Error>(HasSubstr(c.want)));
  }
  EXPECT_EQ(Read(file), "old\n");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Names(dir.path()),
            (std::vector<std::string>{"dangling.yaml", "fifo", "kept.yaml", "link.yaml",
                                      "loop.yaml", "none.yaml", "sub"}));
  EXPECT_TRUE(fs::is_empty(sub));
}

// A process that may not give the new file the old one's owner and group
// writes it all the same, as its own, and says what changed. Run as an
// unprivileged user, which needs root to become.
TEST(WriteConfigFileTest, OwnershipTheProcessMayNotSetIsReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  fs::path path = dir.Write("sentrel_agent.yaml", "old\n");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(::chown(path.c_str(), 0, 1), 0);
  constexpr uid_t kNobody = 65534;

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit codes say which step failed; no test framework runs here.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(10);
    }
    try {
      WrittenFile w = WriteConfigFile(path, "new\n", true);
      bool said = w.warnings.size() == 1 &&
                  w.warnings[0].find("belonged to 0:1") != std::string::npos &&
                  w.warnings[0].find("now belongs to 65534:65534") != std::string::npos;
      ::_exit(said ? 0 : 11);
    } catch (...) {
      ::_exit(12);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Read(path), "new\n");
  struct stat st = Stat(path);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

}  // namespace
}  // namespace sentrel::config
