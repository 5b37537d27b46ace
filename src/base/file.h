// Reading whole files named from outside the process: by the configuration
// (certificates, keys, tokens, configuration files, import inputs) or by the
// platform (Kubernetes projected volumes, AWS shared files, host files).
//
// Every such file is read here, so that a path naming something other than a
// small regular file costs an error, never a hang or the process's memory:
//   * the open never blocks (a FIFO without a writer would hold the opening
//     thread, and with it start-up and shut-down, for good);
//   * what is not a regular file is refused, before opening when it can be
//     seen (opening some devices has effects of its own) and again after,
//     since a link may have moved in between (/dev/zero would otherwise be
//     read without end, a directory would look like an empty file);
//   * the size is capped, by the stat and again while reading, since the file
//     may grow.
// Symbolic links are followed: projected volumes and Secret mounts are links
// into the kubelet's current data directory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace sentrel {

// The open itself failed (no such file, no permission, ...): callers to whom
// a missing file is an expected outcome tell it apart from a refused one.
class FileOpenError : public Error {
 public:
  FileOpenError(std::string message, int error_number)
      : Error(std::move(message)), error_number_(error_number) {}
  // The errno of the failed open.
  int error_number() const { return error_number_; }

 private:
  int error_number_;
};

// The whole regular file at `path`, at most `max_bytes` long. Throws
// FileOpenError "open PATH: REASON", or sentrel::Error:
// "read PATH: is a directory", "read PATH: is a FIFO, not a regular file"
// (likewise "a character device", "a block device", "a socket"),
// "read PATH: larger than the limit of N bytes" or "read PATH: REASON".
std::string ReadFileWithin(const std::string& path, size_t max_bytes);

// Writes the whole of `data` to `fd`, going on after a short or interrupted
// write. Returns 0, or the errno of the write that failed.
int WriteFully(int fd, std::string_view data);

}  // namespace sentrel
