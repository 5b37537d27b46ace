/*
 * Follows the files that match a set of globs and returns the lines added to them since the
 * previous poll. Each poll first ties the matching paths to open files by device and inode,
 * opening new ones, then reads every open file from its saved offset and cuts the bytes into
 * lines. Descriptor, offset and unfinished line stay in `files_` between polls, so a renamed file
 * goes on where it was. Nothing here takes a lock, so polls of one follower must not overlap.
 */
#include "platform/otelcol/filelog.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

namespace sentrel::platform::otelcol {

struct FileFollower::Open {
  std::string path;
  int fd = -1;
  off_t offset = 0;
  std::string partial;   // bytes after the last newline
  bool matched = false;  // seen by the current poll's globs
  ~Open() {
    if (fd >= 0) ::close(fd);
  }
};

FileFollower::FileFollower(FileFollowerOptions options) : options_(std::move(options)) {}
FileFollower::~FileFollower() = default;

namespace {

// The set drops a path that several patterns match, and yields the paths sorted although glob is
// told not to sort.
std::vector<std::string> FfMatches(const FileFollowerOptions& o) {
  std::set<std::string> out;
  for (const auto& pattern : o.include) {
    glob_t g{};
    if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; ++i) out.insert(g.gl_pathv[i]);
    }
    ::globfree(&g);
  }
  std::vector<std::string> kept;
  for (const auto& path : out) {
    bool excluded = std::any_of(o.exclude.begin(), o.exclude.end(), [&](const std::string& p) {
      return ::fnmatch(p.c_str(), path.c_str(), FNM_PATHNAME) == 0;
    });
    if (!excluded) kept.push_back(path);
  }
  return kept;
}

}  // namespace

std::vector<FileLines> FileFollower::Poll() {
  for (auto& [id, f] : files_) f->matched = false;
  for (const auto& path : FfMatches(options_)) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto id = std::pair<uint64_t, uint64_t>{st.st_dev, st.st_ino};
    auto it = files_.find(id);
    if (it == files_.end()) {
      // At the limit a new file is passed over, to be tried again next poll; those already open go
      // on.
      if (files_.size() >= options_.max_files) continue;
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      if (fd < 0) continue;
      auto f = std::make_unique<Open>();
      f->path = path;
      f->fd = fd;
      // Only files found by the first poll can start at their end; a later one is read whole.
      f->offset = first_poll_ && options_.start_at_end ? st.st_size : 0;
      it = files_.emplace(id, std::move(f)).first;
    }
    it->second->matched = true;
    it->second->path = path;
  }
  first_poll_ = false;

  std::vector<FileLines> out;
  std::vector<std::pair<uint64_t, uint64_t>> gone;
  std::string buf;
  for (auto& [id, f] : files_) {
    struct stat st {};
    if (::fstat(f->fd, &st) == 0 && st.st_size < f->offset) {
      f->offset = 0;  // truncated: the file starts over
      f->partial.clear();
    }
    FileLines lines{f->path, {}};
    // The budget is per file; what exceeds it waits for the next poll.
    size_t budget = options_.max_bytes_per_poll;
    bool at_end = false;
    while (budget > 0) {
      buf.resize(std::min<size_t>(budget, 64 << 10));
      ssize_t n = ::pread(f->fd, buf.data(), buf.size(), f->offset);
      if (n <= 0) {
        at_end = true;
        break;
      }
      f->offset += n;
      budget -= static_cast<size_t>(n);
      std::string_view chunk(buf.data(), static_cast<size_t>(n));
      size_t pos = 0;
      while (pos < chunk.size()) {
        size_t nl = chunk.find('\n', pos);
        if (nl == std::string_view::npos) {
          f->partial.append(chunk.substr(pos));
          break;
        }
        f->partial.append(chunk.substr(pos, nl - pos));
        if (!f->partial.empty() && f->partial.back() == '\r') f->partial.pop_back();
        // With a limit of 4, "abcdefghij" comes out as "abcd", "efgh" and "ij".
        while (f->partial.size() > options_.max_line_bytes) {
          lines.lines.push_back(f->partial.substr(0, options_.max_line_bytes));
          f->partial.erase(0, options_.max_line_bytes);
        }
        lines.lines.push_back(std::move(f->partial));
        f->partial.clear();
        pos = nl + 1;
      }
      while (f->partial.size() >= options_.max_line_bytes) {
        lines.lines.push_back(f->partial.substr(0, options_.max_line_bytes));
        f->partial.erase(0, options_.max_line_bytes);
      }
    }
    // A file no longer matched (renamed away or removed) is closed once
    // read, its last line too, even without a newline.
    if (!f->matched && at_end) {
      if (!f->partial.empty()) lines.lines.push_back(std::move(f->partial));
      gone.push_back(id);
    }
    if (!lines.lines.empty()) out.push_back(std::move(lines));
  }
  // Erased after the loop, since erasing inside it would invalidate its iterator; this also closes
  // the descriptors.
  for (const auto& id : gone) files_.erase(id);
  return out;
}

}  // namespace sentrel::platform::otelcol
