// Mount choice, the WAL directory, the directory walk and the locality of a
// DSN, on temporary trees and fixture mount tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/error.h"
#include "metrics/onprem/volume_collector.h"
#include "metrics/onprem/wal_collectors.h"
#include "testing/temp_dir.h"

namespace sentrel::metrics::onprem {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Pins down how on-host collectors tie a database to this machine: which mount holds a path, where
// its WAL lives, how many bytes a tree takes and whether a DSN points here. Mount tables and name
// lookups are fed in as fixtures, and directory trees are built under a temporary directory, so
// most results do not depend on the host. The exceptions come from the last locality check, which
// uses the default resolver. Each test builds its own state, so they can run in any order.
TEST(MountPointTest, LongestWholeComponentMatch) {
  struct Case {
    std::vector<std::string> mounts;
    std::string path;
    // Empty means that no mount contains the path; this lookup reports that by value, not by
    // throwing.
    std::string want;
  } cases[] = {
      // A mount named like the start of a component holds nothing below it.
      {{"/", "/var/lib/postgres"}, "/var/lib/postgresql/15/main", "/"},
      {{"/", "/var/lib/postgres", "/var/lib/postgresql"},
       "/var/lib/postgresql/15/main",
       "/var/lib/postgresql"},
      {{"/var/lib", "/"}, "/var/lib/postgresql/15/main", "/var/lib"},
      {{"/", "/data"}, "/data", "/data"},
      // Equal lengths: only the parent counts; the same mount twice, the first.
      {{"/", "/date", "/data"}, "/data/pg", "/data"},
      {{"/", "/data", "/data"}, "/data/pg", "/data"},
      {{"/data"}, "/var/pg", ""},
      {{}, "/var/pg", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MountPointFor(c.mounts, c.path), c.want) << c.path;
  }
}

TEST(MountPointTest, MountTableAndErrors) {
  testing::TempDir dir;
  // A mount table writes a space inside a path as the octal escape \040, so the third entry must
  // come back decoded, and without its trailing slash.
  auto table = dir.Write("mountinfo",
                         "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                         "23 22 0:5 / /proc rw - proc proc rw\n"
                         "40 22 8:2 / /mnt/my\\040disk/ rw - ext4 /dev/sdb1 rw\n");
  auto mounts = ReadMountPoints(table.string());
  EXPECT_THAT(mounts, ElementsAre("/", "/proc", "/mnt/my disk"));
  EXPECT_EQ(GetMountPointForPath(mounts, "/mnt/my disk/pg/../pg/data"), "/mnt/my disk");
  try {
    // The same input gives an empty string from MountPointFor above; here it must become an error
    // that names the path.
    GetMountPointForPath({"/data"}, "/var/pg");
    // FAIL() returns from the test instead of throwing Error, so the handler below cannot hide a
    // missing exception.
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "could not find a mount point for path /var/pg");
  }
  try {
    ReadMountPoints((dir.path() / "missing").string());
    FAIL();
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("failed to discover partitions: "));
  }
}

TEST(WALDirectoryTest, LinksAreReadOnce) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "real/pg_wal");
  EXPECT_EQ(GetWALDirectory((dir.path() / "real").string()), (dir.path() / "real/pg_wal").string());

  fs::create_directories(dir.path() / "rel");
  fs::create_directories(dir.path() / "wal");
  // A relative target counts from the directory holding the link, not from the working directory:
  // rel/../wal must come out normalized as wal.
  fs::create_directory_symlink("../wal", dir.path() / "rel/pg_wal");
  EXPECT_EQ(GetWALDirectory((dir.path() / "rel").string()), (dir.path() / "wal").string());

  fs::create_directories(dir.path() / "abs");
  fs::create_directory_symlink(dir.path() / "wal", dir.path() / "abs/pg_wal");
  EXPECT_EQ(GetWALDirectory((dir.path() / "abs").string()), (dir.path() / "wal").string());

  // With no pg_wal present, the older name pg_xlog is accepted; with neither, the call throws.
  fs::create_directories(dir.path() / "old/pg_xlog");
  EXPECT_EQ(GetWALDirectory((dir.path() / "old").string()), (dir.path() / "old/pg_xlog").string());

  fs::create_directories(dir.path() / "none");
  EXPECT_THROW(GetWALDirectory((dir.path() / "none").string()), Error);
}

TEST(DirectorySizeTest, CountsFilesAndLinksWithoutFollowing) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "t/a/b");
  dir.Write("t/one", std::string(1000, 'x'));
  dir.Write("t/a/two", std::string(20, 'x'));
  dir.Write("t/a/b/three", std::string(300, 'x'));
  dir.Write("big", std::string(100000, 'x'));
  // The link counts with its own size (the length of its target text).
  fs::create_symlink(dir.path() / "big", dir.path() / "t/link");
  // This link points back to an ancestor of the tree, so a walk that followed it would meet t
  // again.
  fs::create_directory_symlink(dir.path(), dir.path() / "t/a/loop");
  uint64_t links = (dir.path() / "big").string().size() + dir.path().string().size();
  // The files give 1000 + 20 + 300 = 1320, and directories add nothing of their own. Following
  // t/link would add the 100000 bytes of big.
  EXPECT_EQ(GetDirectorySize((dir.path() / "t").string()), 1320 + links);
  // A missing root gives no value, which keeps it distinct from an empty tree of size 0.
  EXPECT_EQ(GetDirectorySize((dir.path() / "missing").string()), std::nullopt);
}

TEST(IsLocalTest, SocketsEmptyHostsAndLoopbackAddresses) {
  std::map<std::string, std::vector<std::string>> names = {
      {"localhost", {"127.0.0.1", "::1"}},
      {"db.internal", {"10.1.2.3"}},
      {"v6only", {"::1"}},
  };
  // Captures names by reference, so entries added further down are visible to later calls. A
  // socket path is not in the map and would throw here, so the first case passes only if it is
  // settled without a lookup.
  Resolver resolve = [&](const std::string& host) {
    auto it = names.find(host);
    if (it == names.end()) throw Error("no such host");
    return it->second;
  };
  struct Case {
    std::string dsn;
    bool want;
  } cases[] = {
      {"host=/var/run/postgresql dbname=x", true}, {"dbname=x user=y", true},
      {"postgres://u@localhost:5432/db", true},    {"postgres://u@v6only/db", true},
      {"host=db.internal dbname=x", false},        {"host=127.0.0.1 dbname=x", true},
  };
  for (const auto& c : cases) {
    // Addresses are resolved too: an IP literal goes through the resolver.
    names["127.0.0.1"] = {"127.0.0.1"};
    EXPECT_EQ(IsLocal(c.dsn, resolve), c.want) << c.dsn;
  }
  try {
    IsLocal("host=nowhere dbname=x", resolve);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "failed to resolve hostname: no such host");
  }
  // A lookup that succeeds with no addresses is an error too, not a remote host; having no cause,
  // its message ends without a suffix.
  names["empty"] = {};
  try {
    IsLocal("host=empty dbname=x", resolve);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "failed to resolve hostname");
  }
  try {
    IsLocal("host='unterminated", resolve);
    FAIL();
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("failed to parse DSN: "));
  }
  // The system resolver knows localhost.
  EXPECT_TRUE(IsLocal("postgres://u@localhost/db"));
}

}  // namespace
}  // namespace sentrel::metrics::onprem
