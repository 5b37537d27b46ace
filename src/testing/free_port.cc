#include "testing/free_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>

namespace sentrel::testing {
namespace {

// Ports are handed out from [kFirstPort, the start of the ephemeral range):
// the kernel gives those to nobody on its own, so a port found free stays
// free unless another test takes it, and the claims below rule that out.
constexpr int kFirstPort = 16384;
constexpr int kMinPorts = 1024;

int EphemeralStart() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (!(in >> low)) low = 32768;
  return low;
}

// Whether a socket of any address can bind `port` now.
bool Bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Claims `port` among the test processes of this machine: an exclusive lock
// on a file named after it, held (on a descriptor left open) until this
// process ends, when the system releases it however the process ended.
// Returns the descriptor, or -1 when another process holds the claim.
int Claim(const std::filesystem::path& dir, int port) {
  std::string path = (dir / std::to_string(port)).string();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0)
    throw std::runtime_error("cannot claim a port in " + dir.string() + ": " +
                             std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A port the kernel picked, for a machine whose ephemeral range leaves no
// room below it: collisions are possible there.
int KernelPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int err = errno;
    ::close(fd);
    throw std::runtime_error(std::string("bind: ") + std::strerror(err));
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

int FreePort() {
  static std::mutex mu;
  static const int end = EphemeralStart();
  static int next = -1;
  std::lock_guard lock(mu);
  if (end - kFirstPort < kMinPorts) return KernelPort();
  const int count = end - kFirstPort;
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "sentrel-test-ports";
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 01777);  // shared by every user's test runs, like /tmp
  // Each process starts at its own place, so that parallel ones rarely
  // contend for the same claims.
  if (next < 0) next = static_cast<int>((static_cast<unsigned>(::getpid()) * 64u) % count);
  for (int tried = 0; tried < count; ++tried) {
    const int port = kFirstPort + next;
    next = (next + 1) % count;
    int claim = Claim(dir, port);
    if (claim < 0) continue;
    if (Bindable(port)) return port;  // the claim stays held
    ::close(claim);
  }
  throw std::runtime_error("no free port to claim below the ephemeral range");
}

}  // namespace sentrel::testing
