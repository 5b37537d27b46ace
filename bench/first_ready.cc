// Time from exec to the first 200 of an HTTP endpoint, polled every 100 µs
// over loopback (a curl process per poll costs milliseconds itself).
//
//   first_ready PORT PATH -- COMMAND [ARGS...]
//
// Starts COMMAND (its output to /dev/null), polls http://127.0.0.1:PORT/PATH
// and prints "MICROSECONDS PID" once it answers 200, then waits for the
// process, which the caller measures and stops, and exits 0. Exits 1 if the
// process ends before answering or nothing answers within 30 s.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

bool Answers200(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[64] = {};
      ssize_t n = ::read(fd, buf, sizeof buf - 1);
      ok = n >= 12 && std::strncmp(buf + 9, "200", 3) == 0;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
    std::fprintf(stderr, "usage: first_ready PORT PATH -- COMMAND [ARGS...]\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  std::string path = argv[2];
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(argv[4], argv + 4);
    _exit(127);
  }
  for (;;) {
    if (Answers200(port, path)) break;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      std::fprintf(stderr, "process %d ended before answering\n", pid);
      return 1;
    }
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) {
      std::fprintf(stderr, "no answer within 30 s\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  std::printf("%lld %d\n", static_cast<long long>(us), pid);
  std::fflush(stdout);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return 0;
}
