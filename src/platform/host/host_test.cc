/*
 * Checks the host parsers on file trees built in a temporary directory, then asks the same
 * questions of the real machine. The fixture creates empty directories, and each test writes the
 * files it needs before calling a LinuxHost whose roots point there. Since the host reads files at
 * each call, a test may change them between calls.
 */
#include "platform/host/host.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace sentrel::platform::host {
namespace {

// A host laid out under a temporary directory: the same parsers as on a real
// system, on fixed contents.
class FixtureHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"etc", "proc/self", "cpu"})
      std::filesystem::create_directories(dir_.path() / d);
  }
  LinuxHost Host() const {
    return LinuxHost({dir_.str() + "/etc", dir_.str() + "/proc", dir_.str() + "/cpu"});
  }
  // Writes the two ids with a trailing newline, as sysfs does, so the trimming is exercised too.
  void Cpu(int n, const std::string& package, const std::string& core) {
    auto topo = dir_.path() / ("cpu/cpu" + std::to_string(n)) / "topology";
    std::filesystem::create_directories(topo);
    dir_.Write("cpu/cpu" + std::to_string(n) + "/topology/physical_package_id", package + "\n");
    dir_.Write("cpu/cpu" + std::to_string(n) + "/topology/core_id", core + "\n");
  }
  testing::TempDir dir_;
};

TEST_F(FixtureHostTest, ReadsIdentityMemoryPartitionsAndPhysicalCores) {
  dir_.Write("etc/machine-id", "0123abcd\n");
  dir_.Write("etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n");
  dir_.Write("proc/meminfo", "MemTotal:       16384 kB\nMemFree:  1 kB\n");
  dir_.Write("proc/filesystems", "nodev\tsysfs\nnodev\tproc\n\text4\n\txfs\n");
  // The first mount is of a nodev type and must be dropped. The third has an escaped space in its
  // path, decoded to "/mnt/with space".
  dir_.Write("proc/self/mountinfo",
             "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
             "28 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
             "30 28 8:2 / /mnt/with\\040space ro,nosuid master:2 - xfs /dev/sdb1 rw\n");
  // Two hyper-threads of one core, one other core, a second package.
  Cpu(0, "0", "0");
  Cpu(1, "0", "0");
  Cpu(2, "0", "1");
  Cpu(3, "1", "0");
  std::filesystem::create_directories(dir_.path() / "cpu/cpufreq");  // not a CPU

  LinuxHost h = Host();
  HostInfo info = h.Info();
  EXPECT_EQ(info.host_id, "0123abcd");
  EXPECT_EQ(info.platform, "debian");
  EXPECT_EQ(info.platform_version, "12");
  EXPECT_EQ(h.TotalMemory(), 16384u * 1024);
  auto parts = h.Partitions();
  // Stops the test here on a wrong count, since the lines below index into the list.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].device, "/dev/sda1");
  EXPECT_EQ(parts[0].mount_point, "/");
  EXPECT_EQ(parts[0].options, (std::vector<std::string>{"rw", "relatime"}));
  EXPECT_EQ(parts[1].mount_point, "/mnt/with space");
  EXPECT_EQ(parts[1].options, (std::vector<std::string>{"ro", "nosuid"}));
  // CPUs 0 and 1 share the pair (0,0); with (0,1) and (1,0) that makes three.
  EXPECT_EQ(h.PhysicalCores(), 3u);
}

TEST_F(FixtureHostTest, MissingOrOversizedFilesAreErrorsNamingThem) {
  LinuxHost h = Host();
  EXPECT_THROW(
      {
        try {
          h.Info();
        } catch (const Error& e) {
          // The inner catch checks the message and rethrows, so that EXPECT_THROW can still check
          // the type.
          EXPECT_NE(std::string(e.what()).find("/etc/machine-id"), std::string::npos);
          throw;
        }
      },
      Error);
  // Here the file is readable but lacks the one line needed, a different failure from a missing
  // file.
  dir_.Write("proc/meminfo", "MemFree: 1 kB\n");
  EXPECT_THROW(h.TotalMemory(), Error);
  // Partitions reads this file first; without it the call would fail before reaching the oversized
  // mountinfo.
  dir_.Write("proc/filesystems", "");
  // One byte over the limit of 4194304.
  dir_.Write("proc/self/mountinfo", std::string(kMaxHostFileBytes + 1, 'x'));
  try {
    h.Partitions();
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("larger than the limit of 4194304 bytes"),
              std::string::npos)
        << e.what();
  }
  // SetUp created the CPU directory empty, so it opens but yields no cores.
  EXPECT_THROW(h.PhysicalCores(), Error);  // no topology at all
  EXPECT_THROW(h.DiskTotal(dir_.str() + "/nonexistent"), Error);
}

// Depends on the machine running it: it needs a non-empty /etc/machine-id and a mounted /proc and
// /sys.
TEST(LinuxHostTest, ThisMachineAnswersEveryQuestion) {
  LinuxHost h;
  EXPECT_FALSE(h.Info().host_id.empty());
  EXPECT_GT(h.TotalMemory(), 0u);
  EXPECT_GE(h.PhysicalCores(), 1u);
  EXPECT_GT(h.DiskTotal("/"), 0u);
  for (const auto& p : h.Partitions()) EXPECT_NE(p.fstype, "proc") << p.mount_point;
}

}  // namespace
}  // namespace sentrel::platform::host
