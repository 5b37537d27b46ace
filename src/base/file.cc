/*
 * Reads a whole regular file into a string under a size cap, and writes a whole buffer to a
 * descriptor. The reader judges the path, opens it, judges the open descriptor by the same check
 * and then counts bytes as they arrive, so each step catches what changed since the one before.
 * The reader reports failure by throwing, the writer by returning an errno value.
 */
#include "base/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace sentrel {
namespace {

const char* KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of an unknown type";
}

// Throws when `st` is not a regular file of at most `max_bytes`.
void Check(const std::string& path, const struct stat& st, size_t max_bytes) {
  // Reading a directory would otherwise look like reading an empty file.
  if (S_ISDIR(st.st_mode)) throw Error(fmt::format("read {}: is a directory", path));
  if (!S_ISREG(st.st_mode)) {
    throw Error(fmt::format("read {}: is {}, not a regular file", path, KindOf(st.st_mode)));
  }
  // The limit itself is allowed: with max_bytes 1024, a file of 1024 bytes passes and one of 1025
  // is refused.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    throw Error(fmt::format("read {}: larger than the limit of {} bytes", path, max_bytes));
  }
}

}  // namespace

std::string ReadFileWithin(const std::string& path, size_t max_bytes) {
  struct stat st {};
  // A path that cannot be looked at is left to the open, which names why.
  if (::stat(path.c_str(), &st) == 0) Check(path, st, max_bytes);
  // Closes the descriptor on every way out below, whether by return or by throw.
  struct File {
    int fd;
    ~File() {
      if (fd >= 0) ::close(fd);
    }
  } file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) {
    // Saved first, since building the message may change errno before the exception takes it.
    int error_number = errno;
    throw FileOpenError(fmt::format("open {}: {}", path, std::strerror(error_number)),
                        error_number);
  }
  if (::fstat(file.fd, &st) != 0) {
    throw Error(fmt::format("stat {}: {}", path, std::strerror(errno)));
  }
  Check(path, st, max_bytes);
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error(fmt::format("read {}: {}", path, std::strerror(errno)));
    if (n == 0) return text;
    // Tested before the append, so text never holds more than max_bytes.
    if (text.size() + static_cast<size_t>(n) > max_bytes) {
      throw Error(fmt::format("read {}: larger than the limit of {} bytes", path, max_bytes));
    }
    text.append(buffer, static_cast<size_t>(n));
  }
}

int WriteFully(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // After a write that took 4 of 10 bytes, the next round offers the remaining 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace sentrel
