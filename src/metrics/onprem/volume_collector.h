// Usage of the file systems and directories that hold one node's data and
// WAL directories.
//
// Construction finds the data directory (asked of the server once), its WAL
// directory ("pg_wal", or "pg_xlog" before 10; one level of symbolic link
// resolved) and the mount point of each. A WAL directory on another mount
// point than the data directory is a volume of its own ("PG_WAL"); otherwise
// the data volume ("PG_DATA") is the only one. Each scrape measures the file
// systems (statvfs) and walks the directories for their sizes; nothing is
// held open between scrapes.
//
// The mount table and the directory walk can be replaced (`VolumeOptions`),
// so that tests can put a directory on a mount of their own or make a walk
// fail. `Describe` and `Collect` may run on several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "platform/prom/collector.h"
#include "platform/prom/gauge.h"

namespace sentrel::metrics::onprem {

// The mount points of a mount table in /proc/<pid>/mountinfo form, in the
// order listed, with their octal escapes decoded. Throws
// "failed to discover partitions: ..." when the table cannot be read.
std::vector<std::string> ReadMountPoints(const std::string& mountinfo_path);

// The mount point that holds `path` (absolute, clean): the longest mount
// point that is `path` itself or one of its parent directories, whole path
// components compared; among equal ones the first listed. Empty when none.
std::string MountPointFor(const std::vector<std::string>& mount_points, std::string_view path);

// MountPointFor after making `path` absolute and clean; throws
// "could not find a mount point for path <path>" when none holds it.
std::string GetMountPointForPath(const std::vector<std::string>& mount_points,
                                 const std::string& path);

// The WAL directory of a data directory: its "pg_wal" entry (or "pg_xlog"
// when "pg_wal" cannot be examined); a symbolic link is read once, a
// relative target taken from the data directory. Throws the file system's
// error.
std::string GetWALDirectory(const std::string& data_dir);

// The total size of everything below `dir` that is not a directory (a
// symbolic link counts with its own size; links are never followed). Empty
// when the walk fails (an unreadable subdirectory, say); entries that vanish
// while the walk runs count as nothing.
std::optional<uint64_t> GetDirectorySize(const std::string& dir);

struct VolumeOptions {
  std::string mountinfo_path = "/proc/self/mountinfo";
  // Measures a directory; GetDirectorySize when unset.
  std::function<std::optional<uint64_t>(const std::string&)> directory_size;
};

class VolumeCollector : public platform::prom::Collector {
 public:
  // For the data directory `data_dir` (absolute). Throws when its WAL
  // directory, the mount table or a mount point cannot be found
  // ("data volume: ...", "wal volume: ...").
  VolumeCollector(const std::string& data_dir, const std::string& cluster_id,
                  const std::string& resource_id, const std::string& project_id,
                  VolumeOptions options = {});

  void Describe(const platform::prom::DescSink& out) override;
  void Collect(const platform::prom::MetricSink& out) override;

  struct Volume {
    std::string role;  // "PG_DATA" or "PG_WAL"
    std::string dir;
    std::string mount_point;
    std::shared_ptr<platform::prom::Gauge> used, total, avail, info;
  };
  const std::vector<Volume>& volumes() const { return volumes_; }
  const std::string& wal_dir() const { return wal_dir_; }

 private:
  Volume MakeVolume(std::string role, std::string dir, std::string mount_point,
                    const std::string& name, const std::string& cluster_id);
  std::optional<uint64_t> Size(const std::string& dir) const;

  std::string resource_id_;
  std::string cluster_id_;
  std::vector<Volume> volumes_;
  std::string wal_dir_;
  VolumeOptions options_;
  platform::prom::GaugeVec pg_wal_;
};

// Asks the server behind `dsn` for its data directory (a connection of its
// own, "sentrel data directory discovery", closed before returning) and
// builds the collector for it.
std::unique_ptr<VolumeCollector> NewVolumeCollector(const Context& ctx, std::string_view dsn,
                                                    const std::string& cluster_id,
                                                    const std::string& resource_id,
                                                    const std::string& project_id,
                                                    VolumeOptions options = {});

}  // namespace sentrel::metrics::onprem
