/*
 * Draws 64 ports in this process and 64 more in a forked child, then checks that neither set has
 * repeats and that they share no port. Collecting into a set turns a repeat into a size below 64.
 * The child sends its ports back as raw ints over a pipe.
 */
#include "testing/free_port.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

namespace sentrel::testing {
namespace {

constexpr int kPorts = 64;

int EphemeralStart() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  in >> low;
  return low;
}

std::set<int> Ports() {
  std::set<int> ports;
  for (int i = 0; i < kPorts; ++i) ports.insert(FreePort());
  return ports;
}

// Ports handed out stay apart from the kernel's own picks and from what
// this process or another test process was given.
TEST(FreePortTest, PortsAreBelowTheEphemeralRangeAndNeverHandedOutTwice) {
  ASSERT_GT(EphemeralStart(), 16384 + 1024) << "this machine leaves no room below its range";
  std::set<int> mine = Ports();
  EXPECT_EQ(mine.size(), static_cast<size_t>(kPorts));
  for (int port : mine) {
    EXPECT_GT(port, 0);
    EXPECT_LT(port, EphemeralStart());
  }

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The child inherits the parent's position in FreePort's search as well as its memory.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    for (int port : Ports()) {
      // _exit skips the test framework's cleanup, which belongs to the parent.
      if (::write(pipe_fds[1], &port, sizeof port) != sizeof port) ::_exit(2);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::set<int> theirs;
  int port;
  while (::read(pipe_fds[0], &port, sizeof port) == sizeof port) theirs.insert(port);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(theirs.size(), static_cast<size_t>(kPorts));
  for (int p : theirs) EXPECT_EQ(mine.count(p), 0u) << p;
}

}  // namespace
}  // namespace sentrel::testing
