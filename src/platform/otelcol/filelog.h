// The file follower behind the "filelog" receiver: the lines appended to the
// files that `include` globs match (minus `exclude`), one poll at a time.
//
// Files are known by device and inode, not by name. A file found at the
// first poll starts at its end (`start_at` "end") or its beginning; a file
// found later is read from its beginning, so nothing written to a new file
// between two polls is lost. A file that was renamed away (rotation) stays
// open until its remaining lines are read; a file that shrank (truncation)
// is read again from its beginning. A line is handed on when its newline has
// been written; a line longer than `max_line_bytes` is cut into pieces of
// that size. Each poll reads at most `max_bytes_per_poll` of one file, so one
// busy file cannot starve the others, and at most `max_files` files are
// followed at once (the first matches, in name order).
//
// A follower is used from one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sentrel::platform::otelcol {

struct FileFollowerOptions {
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  bool start_at_end = true;
  size_t max_line_bytes = 1 << 20;
  size_t max_bytes_per_poll = 4 << 20;
  size_t max_files = 1024;
};

struct FileLines {
  std::string path;
  std::vector<std::string> lines;
};

class FileFollower {
 public:
  explicit FileFollower(FileFollowerOptions options);
  ~FileFollower();
  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;

  // The complete lines written since the last poll, per file; files without
  // new lines are left out. Files that cannot be opened are skipped until a
  // later poll.
  std::vector<FileLines> Poll();

 private:
  struct Open;
  FileFollowerOptions options_;
  bool first_poll_ = true;
  std::map<std::pair<uint64_t, uint64_t>, std::unique_ptr<Open>> files_;  // (dev, ino)
};

}  // namespace sentrel::platform::otelcol
