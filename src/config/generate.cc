/*
 * Writes a string to a file as a whole stream of bytes with mode 0600, throwing Error with the
 * path and the failed step.
 */
#include "config/generate.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sentrel::config {

void WritePrivateFile(const std::string& path, const std::string& contents, bool overwrite) {
  // Without `overwrite`, O_EXCL makes open fail if the path exists.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) throw Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  // An existing file keeps its mode on open; tighten it.
  if (::fchmod(fd, 0600) != 0) {
    // close may change errno, so it is saved first.
    int err = errno;
    ::close(fd);
    throw Error(fmt::format("chmod {}: {}", path, std::strerror(err)));
  }
  std::string_view rest = contents;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw Error(fmt::format("write {}: {}", path, std::strerror(err)));
    }
    // A write may be partial: if 4 of 10 bytes went out, the loop continues with the last 6.
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) throw Error(fmt::format("close {}: {}", path, std::strerror(errno)));
}

}  // namespace sentrel::config
