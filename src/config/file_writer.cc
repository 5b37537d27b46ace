#include "config/file_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

WrittenFile WriteConfigFile(const std::string& path, std::string_view contents, bool overwrite) {
  struct stat st {};
  bool exists = ::lstat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) throw SystemError("stat", path, errno);
  if (!overwrite) {
    if (exists) throw SystemError("open", path, EEXIST);
    return CreateNew(path, contents);
  }

  WrittenFile result{path};
  if (exists && S_ISLNK(st.st_mode)) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) throw SystemError("resolve", path, errno);
    result.path = real;
    std::free(real);
    if (::stat(result.path.c_str(), &st) != 0) throw SystemError("stat", result.path, errno);
  }
  const std::string& target = result.path;
  if (exists && S_ISDIR(st.st_mode)) throw SystemError("open", target, EISDIR);
  if (exists && !S_ISREG(st.st_mode)) {
    throw Error(fmt::format("open {}: not a regular file", target));
  }

  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string tmp = fmt::format("{}/.{}.tmp-XXXXXX", dir, base);
  // mkostemp creates the file 0600.
  Fd file{::mkostemp(tmp.data(), O_CLOEXEC)};
  if (file.fd < 0) throw SystemError("create a temporary file in", dir, errno);
  try {
    WriteAll(file.fd, contents, tmp);
    if (exists) {
      result.replaced = true;
      result.warning = KeepOwnership(file.fd, st, target);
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
  return result;
}

}  // namespace sentrel::config
