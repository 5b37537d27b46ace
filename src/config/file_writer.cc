#include "config/file_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/error.h"
#include "base/file.h"

namespace sentrel::config {
namespace {

Error SystemError(std::string_view step, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", step, path, std::strerror(err)));
}

// Closes on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now, reporting what close says.
  int Close() {
    int r = ::close(fd);
    fd = -1;
    return r;
  }
};

void WriteAll(int fd, std::string_view contents, const std::string& path) {
  if (int err = WriteFully(fd, contents)) throw SystemError("write", path, err);
}

// A new file, created in place: it exists only once nothing else was there.
WrittenFile CreateNew(const std::string& path, std::string_view contents) {
  Fd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (file.fd < 0) throw SystemError("open", path, errno);
  try {
    // The umask may have taken bits the file needs; none is added.
    if (::fchmod(file.fd, 0600) != 0) throw SystemError("chmod", path, errno);
    WriteAll(file.fd, contents, path);
    if (::fsync(file.fd) != 0) throw SystemError("sync", path, errno);
    if (file.Close() != 0) throw SystemError("close", path, errno);
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
  return {path};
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

// Follows the symbolic link at `path`, whose lstat is `st`, and any link it
// leads to, as the kernel with fs.protected_symlinks would: a link in a
// sticky world-writable directory is followed only when its owner is this
// process's user or the directory's owner. Returns the path of what the
// links lead to, with its lstat in `st`. Links in the directories above are
// the kernel's to follow as it walks them.
std::string FollowLinks(const std::string& path, struct stat& st) {
  std::string current = path;
  for (int links = 0; S_ISLNK(st.st_mode); ++links) {
    if (links == kMaxLinks) throw SystemError("resolve", path, ELOOP);
    std::string dir = DirectoryOf(current);
    struct stat dir_st {};
    if (::stat(dir.c_str(), &dir_st) != 0) throw SystemError("stat", dir, errno);
    constexpr mode_t kShared = S_ISVTX | S_IWOTH;
    bool may_follow = st.st_uid == ::geteuid() || (dir_st.st_mode & kShared) != kShared ||
                      st.st_uid == dir_st.st_uid;
    if (!may_follow) {
      throw Error(fmt::format(
          "refusing to follow {}: it is a symbolic link owned by {} in {}, a sticky "
          "world-writable directory owned by {}, where only its owner's processes follow it",
          current, UserName(st.st_uid), dir, UserName(dir_st.st_uid)));
    }
    // An answer longer than the link's size means it changed under us: the
    // next round looks at it again.
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) throw SystemError("resolve", path, errno);
    if (static_cast<size_t>(n) == target.size()) {
      if (::lstat(current.c_str(), &st) != 0) throw SystemError("resolve", path, errno);
      continue;
    }
    target.resize(static_cast<size_t>(n));
    std::string next = target.starts_with('/') ? target : dir + "/" + target;
    if (::lstat(next.c_str(), &st) != 0) throw SystemError("resolve", path, errno);
    current = std::move(next);
  }
  return current;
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
void SyncDirectory(const std::string& dir) {
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0) return;
  if (::fsync(d.fd) != 0 && errno != EINVAL && errno != EROFS) {
    throw SystemError("sync", dir, errno);
  }
}

}  // namespace

WrittenFile WriteConfigFile(const std::string& path, std::string_view contents, bool overwrite,
                            bool holds_password) {
  struct stat st {};
  bool exists = ::lstat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) throw SystemError("stat", path, errno);
  if (!overwrite) {
    if (exists) throw SystemError("open", path, EEXIST);
    return CreateNew(path, contents);
  }

  WrittenFile result{path};
  if (exists && S_ISLNK(st.st_mode)) result.path = FollowLinks(path, st);
  const std::string& target = result.path;
  if (exists && S_ISDIR(st.st_mode)) throw SystemError("open", target, EISDIR);
  if (exists && !S_ISREG(st.st_mode)) {
    throw Error(fmt::format("open {}: not a regular file", target));
  }

  std::string dir = DirectoryOf(target);
  size_t slash = target.rfind('/');
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string tmp = fmt::format("{}/.{}.tmp-XXXXXX", dir, base);
  // mkostemp creates the file 0600.
  Fd file{::mkostemp(tmp.data(), O_CLOEXEC)};
  if (file.fd < 0) throw SystemError("create a temporary file in", dir, errno);
  try {
    WriteAll(file.fd, contents, tmp);
    if (exists) {
      result.replaced = true;
      if (std::string lost = KeepOwnership(file.fd, st, target); !lost.empty()) {
        result.warnings.push_back(std::move(lost));
      }
      // After chown, which may clear the set-id bits.
      if (::fchmod(file.fd, st.st_mode & 07777) != 0) throw SystemError("chmod", tmp, errno);
    }
    if (::fsync(file.fd) != 0) throw SystemError("sync", tmp, errno);
    if (file.Close() != 0) throw SystemError("close", tmp, errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) throw SystemError("rename", target, errno);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  SyncDirectory(dir);
  if (exists && holds_password && (st.st_mode & S_IROTH) != 0) {
    result.warnings.push_back(WorldReadableWarning(target, st.st_mode));
  }
  return result;
}

}  // namespace sentrel::config
