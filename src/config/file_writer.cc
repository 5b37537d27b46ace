#include "config/file_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/file.h"

namespace sentrel::config {
namespace {

Error SystemError(std::string_view step, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", step, path, std::strerror(err)));
}

// Closes on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now, reporting what close says.
  int Close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

void WriteAll(int fd, std::string_view contents, const std::string& path) {
  if (int err = WriteFully(fd, contents)) throw SystemError("write", path, err);
}

// The directory part of `path`, as the kernel walks it.
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// "name (uid N)", or "uid N" for a user the system does not name.
std::string UserName(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return fmt::format("{} (uid {})", found->pw_name, uid);
  }
  return fmt::format("uid {}", uid);
}

// The links the kernel follows in one path walk.
constexpr int kMaxLinks = 40;

// The components of `path` in order, empty ones dropped; a trailing slash
// becomes ".", so that what precedes it must be a directory, as for the
// kernel.
void PushComponents(std::string_view path, std::deque<std::string>& front) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  if (!path.empty() && path.back() == '/') parts.emplace_back(".");
  front.insert(front.begin(), parts.begin(), parts.end());
}

// A path as the walk has reached it, for messages: the directories the
// links led through, never a link.
struct WalkedPath {
  bool absolute = false;
  std::vector<std::string> parts;

  std::string Text() const {
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out += '/';
      out += parts[i];
    }
    return out.empty() ? "." : out;
  }
  std::string Child(const std::string& name) const {
    if (parts.empty()) return absolute ? "/" + name : name;
    return Text() + "/" + name;
  }
  // "..": every part is a directory reached, so it goes back one.
  void Up() {
    if (!parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (!absolute) {
      parts.emplace_back("..");
    }
  }
};

// Where the file goes: its directory, held open so that the file is created
// and renamed in the very directory the links were checked in.
struct Resolved {
  Fd dir;                // O_PATH
  std::string dir_path;  // for messages
  std::string name;
  std::string path;  // as given when no link was followed, else where the links led
  bool exists = false;
  struct stat st {};  // of the file, when it exists
};

// Opens the root or the working directory, where a walk starts.
Fd OpenStart(bool absolute, const std::string& path) {
  Fd fd(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) throw SystemError("resolve", path, errno);
  return fd;
}

// Walks `path` one component at a time, as the kernel would, holding each
// directory open and looking at each name without following it. Every link
// met, in a directory of the path as at its end, is followed only as the
// kernel's protection of links in shared directories (fs.protected_symlinks)
// would let this process follow it: when the link's owner is this process's
// user or the directory's owner, or the directory is not both sticky and
// world-writable. The link's owner and target are read from the link itself
// (opened, not named again), and `..` goes up from the directory reached, so
// that nothing swapped in between is followed. The last component is
// followed only with `follow_last`; what a link there leads to must exist. A
// failure names the step the caller would have met (`step` on `step_path`),
// or "resolve" once the walk follows a link at the end of the path.
Resolved Resolve(const std::string& path, bool follow_last, std::string_view step,
                 const std::string& step_path) {
  std::deque<std::string> pending;
  PushComponents(path, pending);
  if (path.empty()) throw SystemError(step, step_path, ENOENT);
  WalkedPath walked{.absolute = path.starts_with('/')};
  Fd dir = OpenStart(walked.absolute, path);
  int links = 0;
  bool via_last_link = false;
  auto fail = [&](int err) {
    return via_last_link ? SystemError("resolve", path, err) : SystemError(step, step_path, err);
  };
  if (pending.empty()) throw SystemError("open", path, EISDIR);  // "/"
  while (true) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    const bool last = pending.empty();
    if (name == "." || name == "..") {
      if (last) throw SystemError("open", path, EISDIR);
      if (name == "..") {
        Fd up(::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!up.ok()) throw fail(errno);
        dir = std::move(up);
        walked.Up();
      }
      continue;
    }
    Resolved out;
    out.path = links == 0 ? path : walked.Child(name);
    if (last && !follow_last) {
      out.dir = std::move(dir);
      out.dir_path = walked.Text();
      out.name = std::move(name);
      return out;
    }
    Fd node(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!node.ok() && !(last && errno == ENOENT && !via_last_link)) throw fail(errno);
    struct stat st {};
    if (node.ok() && ::fstat(node.get(), &st) != 0) throw fail(errno);
    if (node.ok() && S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) throw SystemError("resolve", path, ELOOP);
      struct stat dir_st {};
      if (::fstat(dir.get(), &dir_st) != 0) throw SystemError("stat", walked.Text(), errno);
      constexpr mode_t kShared = S_ISVTX | S_IWOTH;
      bool may_follow = st.st_uid == ::geteuid() || (dir_st.st_mode & kShared) != kShared ||
                        st.st_uid == dir_st.st_uid;
      if (!may_follow) {
        throw Error(fmt::format(
            "refusing to follow {}: it is a symbolic link owned by {} in {}, a sticky "
            "world-writable directory owned by {}, where only its owner's processes follow it",
            walked.Child(name), UserName(st.st_uid), walked.Text(), UserName(dir_st.st_uid)));
      }
      std::string target(PATH_MAX, '\0');
      ssize_t n = ::readlinkat(node.get(), "", target.data(), target.size());
      if (n < 0) throw SystemError("resolve", path, errno);
      if (static_cast<size_t>(n) == target.size()) throw SystemError("resolve", path, ENAMETOOLONG);
      if (n == 0) throw SystemError("resolve", path, ENOENT);
      target.resize(static_cast<size_t>(n));
      via_last_link = via_last_link || last;
      PushComponents(target, pending);
      if (target.starts_with('/')) {
        dir = OpenStart(true, path);
        walked = WalkedPath{.absolute = true};
      }
      continue;
    }
    if (last) {
      out.dir = std::move(dir);
      out.dir_path = walked.Text();
      out.name = std::move(name);
      out.exists = node.ok();
      out.st = st;
      return out;
    }
    if (!S_ISDIR(st.st_mode)) throw fail(ENOTDIR);
    dir = std::move(node);
    walked.parts.push_back(std::move(name));
  }
}

// A name for a temporary file beside `base` that no one can guess ahead.
std::string TemporaryName(const std::string& base) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char random[6] = {};
  if (::getrandom(random, sizeof random, 0) != sizeof random) {
    throw SystemError("create a temporary name for", base, errno);
  }
  std::string name = fmt::format(".{}.tmp-", base);
  for (unsigned char r : random) name += kChars[r % (sizeof kChars - 1)];
  return name;
}

// A new file, created in place: it exists only once nothing else was there.
WrittenFile CreateNew(const Resolved& at, std::string_view contents) {
  Fd file(::openat(at.dir.get(), at.name.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.ok()) throw SystemError("open", at.path, errno);
  try {
    // The umask may have taken bits the file needs; none is added.
    if (::fchmod(file.get(), 0600) != 0) throw SystemError("chmod", at.path, errno);
    WriteAll(file.get(), contents, at.path);
    if (::fsync(file.get()) != 0) throw SystemError("sync", at.path, errno);
    if (file.Close() != 0) throw SystemError("close", at.path, errno);
  } catch (...) {
    ::unlinkat(at.dir.get(), at.name.c_str(), 0);
    throw;
  }
  return {at.path};
}

// Gives the new file at `fd` the owner and group of `old`; what the process
// may not set stays its own, and the returned warning says so.
std::string KeepOwnership(int fd, const struct stat& old, const std::string& path) {
  if (::fchown(fd, old.st_uid, old.st_gid) == 0) return "";
  int err = errno;
  if (err != EPERM) throw SystemError("chown", path, err);
  // A member of the file's group may still hand the group on.
  (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  struct stat now {};
  if (::fstat(fd, &now) != 0) throw SystemError("stat", path, errno);
  return fmt::format(
      "{} belonged to {}:{}; this process may not give its replacement that owner and group "
      "({}), so it now belongs to {}:{}",
      path, old.st_uid, old.st_gid, std::strerror(err), now.st_uid, now.st_gid);
}

// Passwords written into a file that every user may read: the mode stays,
// since a deployment may depend on it, but the operator hears of it.
std::string WorldReadableWarning(const std::string& path, mode_t mode) {
  return fmt::format(
      "{} holds passwords and is readable by every user (mode {:04o}); narrow it with "
      "\"chmod 600 {}\", or \"chmod 640 {}\" when the agent reads it as a member of the file's "
      "group",
      path, mode & 07777, path, path);
}

// Makes a rename in `dir` last through a crash; a file system that cannot
// sync a directory has nothing to lose by it.
void SyncDirectory(const Resolved& at) {
  Fd d(::openat(at.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.ok()) return;
  if (::fsync(d.get()) != 0 && errno != EINVAL && errno != EROFS) {
    throw SystemError("sync", at.dir_path, errno);
  }
}

}  // namespace

WrittenFile WriteConfigFile(const std::string& path, std::string_view contents, bool overwrite,
                            bool holds_password) {
  if (!overwrite) return CreateNew(Resolve(path, false, "open", path), contents);

  Resolved at = Resolve(path, true, "create a temporary file in", DirectoryOf(path));
  WrittenFile result{at.path};
  const std::string& target = result.path;
  const struct stat& st = at.st;
  if (at.exists && S_ISDIR(st.st_mode)) throw SystemError("open", target, EISDIR);
  if (at.exists && !S_ISREG(st.st_mode)) {
    throw Error(fmt::format("open {}: not a regular file", target));
  }

  std::string tmp_name;
  Fd file;
  int err = EEXIST;
  for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
    tmp_name = TemporaryName(at.name);
    file = Fd(::openat(at.dir.get(), tmp_name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    err = file.ok() ? 0 : errno;
  }
  if (!file.ok()) throw SystemError("create a temporary file in", at.dir_path, err);
  const std::string tmp = at.dir_path + "/" + tmp_name;
  try {
    WriteAll(file.get(), contents, tmp);
    if (at.exists) {
      result.replaced = true;
      if (std::string lost = KeepOwnership(file.get(), st, target); !lost.empty()) {
        result.warnings.push_back(std::move(lost));
      }
    }
    // After chown, which may clear the set-id bits; a new file gets 0600
    // whatever the umask took.
    mode_t mode = at.exists ? st.st_mode & 07777 : 0600;
    if (::fchmod(file.get(), mode) != 0) throw SystemError("chmod", tmp, errno);
    if (::fsync(file.get()) != 0) throw SystemError("sync", tmp, errno);
    if (file.Close() != 0) throw SystemError("close", tmp, errno);
    if (::renameat(at.dir.get(), tmp_name.c_str(), at.dir.get(), at.name.c_str()) != 0) {
      throw SystemError("rename", target, errno);
    }
  } catch (...) {
    ::unlinkat(at.dir.get(), tmp_name.c_str(), 0);
    throw;
  }
  SyncDirectory(at);
  if (at.exists && holds_password && (st.st_mode & S_IROTH) != 0) {
    result.warnings.push_back(WorldReadableWarning(target, st.st_mode));
  }
  return result;
}

}  // namespace sentrel::config
