/*
 * Measures the file systems and directories behind one PostgreSQL node and turns the results into
 * gauges. The factory asks the server for its data directory and hands it to the constructor,
 * which finds the WAL directory, matches both paths against the mount table and builds a set of
 * gauges for each distinct mount point. That layout is fixed from then on: a scrape only runs
 * statvfs and the directory walk, and a measurement that fails leaves its gauge as it was. The
 * path functions throw on failure, while the directory walk returns an empty optional.
 */
#include "metrics/onprem/volume_collector.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/error.h"
#include "db/connect.h"

namespace sentrel::metrics::onprem {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace prom = platform::prom;

// Bounds the data directory query alone; connecting runs under the caller's context.
constexpr Duration kDiscoveryTimeout = 5s;

// "\040" and friends, as the kernel writes blanks, tabs, newlines and
// backslashes of mount points.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto oct = [](char c) { return c >= '0' && c <= '7'; };
    // Index i + 3 must still be inside the string, so a backslash too close to the end is copied
    // as it stands. "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank. Decoded characters are not
    // scanned again, so a decoded backslash cannot start another escape.
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// Absolute and lexically clean, without a trailing slash (but "/").
std::string Clean(const fs::path& p) {
  // Normalising "/a/b/../c/" gives "/a/c/", and the loop then drops the last slash. This works on
  // the text alone; symbolic links are not resolved.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Root is handled apart because its own slash is already the separator. Otherwise the character
// after the prefix must be a slash: "/data" holds "/data/pg" but not "/database". The index is in
// range, since a path that starts with the mount point and differs from it is longer.
bool Holds(std::string_view mount, std::string_view path) {
  if (mount == "/") return path.starts_with('/');
  return path == mount || (path.starts_with(mount) && path[mount.size()] == '/');
}

Error SysError(const std::string& what, int err) {
  return Error(fmt::format("{}: {}", what, std::strerror(err)));
}

}  // namespace

std::vector<std::string> ReadMountPoints(const std::string& mountinfo_path) {
  std::ifstream in(mountinfo_path);
  if (!in) {
    throw Error(fmt::format("failed to discover partitions: open {}: {}", mountinfo_path,
                            std::strerror(errno)));
  }
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    // id parent major:minor root mount-point options ...
    std::istringstream fields(line);
    std::string id, parent, dev, root, mount;
    if (!(fields >> id >> parent >> dev >> root >> mount)) continue;
    out.push_back(Clean(Unescape(mount)));
  }
  // The loop ends alike at end of file and on a read error; bad() tells them apart, so that a
  // partial table is not returned as a complete one.
  if (in.bad()) {
    throw Error(fmt::format("failed to discover partitions: read {}", mountinfo_path));
  }
  return out;
}

std::string MountPointFor(const std::vector<std::string>& mount_points, std::string_view path) {
  const std::string* best = nullptr;
  for (const auto& m : mount_points) {
    // The strict comparison keeps the first of equal mount points. With "/", "/var" and "/var/lib"
    // listed in whatever order, "/var/lib/pg" ends at "/var/lib".
    if (Holds(m, path) && (best == nullptr || m.size() > best->size())) best = &m;
  }
  return best ? *best : std::string();
}

std::string GetMountPointForPath(const std::vector<std::string>& mount_points,
                                 const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) throw Error(fmt::format("failed to get absolute path: {}", ec.message()));
  std::string mount = MountPointFor(mount_points, Clean(abs));
  if (mount.empty()) throw Error(fmt::format("could not find a mount point for path {}", path));
  return mount;
}

std::string GetWALDirectory(const std::string& data_dir) {
  std::string entry = (fs::path(data_dir) / "pg_wal").string();
  struct stat st {};
  // lstat examines the entry itself, so a symbolic link shows up as a link below and not as its
  // target.
  if (::lstat(entry.c_str(), &st) != 0) {
    entry = (fs::path(data_dir) / "pg_xlog").string();
    if (::lstat(entry.c_str(), &st) != 0) throw SysError("lstat " + entry, errno);
  }
  if (!S_ISLNK(st.st_mode)) return entry;
  std::error_code ec;
  fs::path target = fs::read_symlink(entry, ec);
  if (ec) throw Error(fmt::format("readlink {}: {}", entry, ec.message()));
  if (target.is_absolute()) return Clean(target);
  // With "/data/pg_wal" linked to "../wal", the join gives "/data/../wal" and Clean reduces it to
  // "/wal".
  return Clean(fs::path(entry).parent_path() / target);
}

std::optional<uint64_t> GetDirectorySize(const std::string& dir) {
  // Depth first with an explicit stack: one directory open at a time, however
  // deep the tree.
  std::vector<std::string> pending{dir};
  uint64_t total = 0;
  bool root = true;
  while (!pending.empty()) {
    std::string path = std::move(pending.back());
    pending.pop_back();
    // The starting directory may itself be a symbolic link and is followed. Below it O_NOFOLLOW
    // makes the open fail if a directory was replaced by a link after it was listed.
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (root ? 0 : O_NOFOLLOW);
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
      // A queued subdirectory may vanish before it is opened; a missing starting directory is a
      // failure.
      if (errno == ENOENT && !root) continue;
      return std::nullopt;
    }
    root = false;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      ::close(fd);
      return std::nullopt;
    }
    bool failed = false;
    // readdir returns null both at the end and on an error, and only errno tells which, so it has
    // to be zero before the call.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      // Where the file system reports the type, directories are queued without a stat; an unknown
      // type is settled by S_ISDIR below.
      if (e->d_type == DT_DIR) {
        pending.push_back(path + "/" + name);
        continue;
      }
      struct stat st {};
      if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
          errno = 0;
          continue;
        }
        failed = true;
        break;
      }
      if (S_ISDIR(st.st_mode)) {
        pending.push_back(path + "/" + name);
      } else {
        // st_size is the file's length, not its allocated blocks, so a sparse file counts in full,
        // and a file with two hard links below the directory counts twice.
        total += static_cast<uint64_t>(st.st_size);
      }
      errno = 0;
    }
    // Checked before closedir, which may change errno.
    if (!failed && errno != 0) failed = true;
    ::closedir(d);
    if (failed) return std::nullopt;
  }
  return total;
}

VolumeCollector::VolumeCollector(const std::string& data_dir, const std::string& cluster_id,
                                 const std::string& resource_id, const std::string& project_id,
                                 VolumeOptions options)
    : resource_id_(resource_id),
      cluster_id_(cluster_id),
      wal_dir_(GetWALDirectory(data_dir)),
      options_(std::move(options)),
      pg_wal_(prom::Opts{.name = "tqs_collector_pg_wal",
                         .help = "Total size in bytes of WAL segments in the "
                                 "'/var/lib/postgresql/data/pgdata/pg_wal' directory computed as "
                                 "(wal_segment_size * count)",
                         .const_labels = {{"sentrel_project_id", project_id},
                                          {"sentrel_resource_id", resource_id},
                                          {"sentrel_clusterwrapper_name", cluster_id}}},
              {"value"}) {
  // Read once, so a file system mounted later is not noticed. wal_dir_ was already set in the
  // initialiser list, so a failure to find it carries neither of the prefixes added below.
  const std::vector<std::string> mounts = ReadMountPoints(options_.mountinfo_path);
  std::string data_mount, wal_mount;
  try {
    data_mount = GetMountPointForPath(mounts, data_dir);
  } catch (...) {
    throw Wrap("data volume");
  }
  try {
    wal_mount = GetMountPointForPath(mounts, wal_dir_);
  } catch (...) {
    throw Wrap("wal volume");
  }
  volumes_.push_back(
      MakeVolume("PG_DATA", data_dir, data_mount, resource_id + "-data", cluster_id));
  // With a shared mount point the WAL directory gets no volume of its own; its size is still
  // exported through pg_wal_.
  if (wal_mount != data_mount) {
    volumes_.push_back(MakeVolume("PG_WAL", wal_dir_, wal_mount, resource_id + "-wal", cluster_id));
  }
}

VolumeCollector::Volume VolumeCollector::MakeVolume(std::string role, std::string dir,
                                                    std::string mount_point,
                                                    const std::string& name,
                                                    const std::string& cluster_id) {
  prom::Labels labels{{"sentrel_resource_id", resource_id_},
                      {"sentrel_clusterwrapper_name", cluster_id},
                      {"sentrel_postgresql_volume_name", name}};
  auto gauge = [&](const char* metric, const char* help, prom::Labels l) {
    return std::make_shared<prom::Gauge>(prom::Opts{.ns = "sentrel",
                                                    .subsystem = "postgresql",
                                                    .name = metric,
                                                    .help = help,
                                                    .const_labels = std::move(l)});
  };
  Volume v;
  v.used = gauge("volume_used_bytes", "PostgreSQL volume usage in bytes", labels);
  v.total = gauge("volume_total_bytes", "PostgreSQL volume total size in bytes", labels);
  v.avail = gauge("volume_available_bytes", "PostgreSQL volume available space in bytes", labels);
  prom::Labels info = labels;
  // role and mount_point are copied into the labels here, before the moves below give them away.
  info["sentrel_postgresql_volume_role"] = role;
  info["mount_point"] = mount_point;
  v.info = gauge("volume_info", "Info metric for PostgreSQL volume", std::move(info));
  v.role = std::move(role);
  v.dir = std::move(dir);
  v.mount_point = std::move(mount_point);
  return v;
}

std::optional<uint64_t> VolumeCollector::Size(const std::string& dir) const {
  return options_.directory_size ? options_.directory_size(dir) : GetDirectorySize(dir);
}

void VolumeCollector::Describe(const prom::DescSink& out) {
  for (const auto& v : volumes_) {
    v.used->Describe(out);
    v.total->Describe(out);
    v.avail->Describe(out);
    v.info->Describe(out);
  }
  pg_wal_.Describe(out);
}

void VolumeCollector::Collect(const prom::MetricSink& out) {
  for (const auto& v : volumes_) {
    struct statvfs fsinfo {};
    if (::statvfs(v.mount_point.c_str(), &fsinfo) == 0) {
      // f_blocks and f_bavail count units of f_frsize: 1000 blocks of 4096 bytes give 4096000.
      // Multiplying as doubles avoids integer overflow. f_bavail leaves out blocks reserved for
      // privileged users.
      v.total->Set(static_cast<double>(fsinfo.f_blocks) * static_cast<double>(fsinfo.f_frsize));
      v.avail->Set(static_cast<double>(fsinfo.f_bavail) * static_cast<double>(fsinfo.f_frsize));
    }
    // This is the size of the directory, not of everything on the file system, so used and avail
    // need not add up to total.
    if (auto size = Size(v.dir)) v.used->Set(static_cast<double>(*size));
    v.used->Collect(out);
    v.total->Collect(out);
    v.avail->Collect(out);
    v.info->Set(1);
    v.info->Collect(out);
  }
  // A "PG_WAL" volume measures this same directory, which is then walked twice in one scrape.
  if (auto size = Size(wal_dir_)) {
    pg_wal_.WithLabelValues({"size"})->Set(static_cast<double>(*size));
  }
  pg_wal_.Collect(out);
}

std::unique_ptr<VolumeCollector> NewVolumeCollector(const Context& ctx, std::string_view dsn,
                                                    const std::string& cluster_id,
                                                    const std::string& resource_id,
                                                    const std::string& project_id,
                                                    VolumeOptions options) {
  std::string data_dir;
  {
    std::unique_ptr<db::Pgx> pool = db::Connect(ctx, dsn, "sentrel data directory discovery");
    try {
      auto bounded = WithTimeout(ctx, kDiscoveryTimeout);
      pool->QueryRow(bounded, "SHOW data_directory;").Scan(data_dir);
    } catch (...) {
      // Both ways out close the pool, and the exception goes on unchanged.
      pool->Close();
      throw;
    }
    pool->Close();
  }
  std::error_code ec;
  fs::path abs = fs::absolute(data_dir, ec);
  if (ec) throw Error(fmt::format("failed to get absolute path: {}", ec.message()));
  return std::make_unique<VolumeCollector>(Clean(abs), cluster_id, resource_id, project_id,
                                           std::move(options));
}

}  // namespace sentrel::metrics::onprem
