// Facts about the machine the agent runs on, for usage reports: its
// identity and operating system, total memory, the partitions of physical
// devices with their sizes, and the number of physical CPU cores.
//
// `Host` is the interface components take, so that tests can hand them a
// fake; `LinuxHost` reads the system files under configurable roots:
//   host id            /etc/machine-id
//   platform, version  `ID` and `VERSION_ID` of /etc/os-release
//   memory             `MemTotal` of /proc/meminfo
//   partitions         /proc/self/mountinfo, without the file system types
//                      /proc/filesystems marks "nodev"
//   sizes              statvfs of the mount point
//   physical cores     distinct (physical_package_id, core_id) pairs of
//                      /sys/devices/system/cpu/cpuN/topology
// Each file is read with a size limit; a file over it is an error naming the
// limit. Every read is independent and keeps no state: safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace sentrel::platform::host {

struct HostInfo {
  std::string host_id;
  std::string platform;          // "debian"
  std::string platform_version;  // "12"
};

struct Partition {
  std::string device;       // the mount source ("/dev/sda1")
  std::string mount_point;  // escapes of mountinfo decoded
  std::string fstype;
  std::vector<std::string> options;  // the mount's own options ("rw", "relatime")
};

class Host {
 public:
  virtual ~Host() = default;
  // Each throws sentrel::Error naming what could not be read.
  virtual HostInfo Info() const = 0;
  virtual uint64_t TotalMemory() const = 0;  // bytes
  virtual std::vector<Partition> Partitions() const = 0;
  virtual uint64_t DiskTotal(const std::string& mount_point) const = 0;  // bytes
  virtual uint64_t PhysicalCores() const = 0;
};

class LinuxHost : public Host {
 public:
  struct Roots {
    std::string etc = "/etc";
    std::string proc = "/proc";
    std::string sys_cpu = "/sys/devices/system/cpu";
  };
  LinuxHost() = default;
  explicit LinuxHost(Roots roots) : roots_(std::move(roots)) {}

  HostInfo Info() const override;
  uint64_t TotalMemory() const override;
  std::vector<Partition> Partitions() const override;
  uint64_t DiskTotal(const std::string& mount_point) const override;
  uint64_t PhysicalCores() const override;

 private:
  Roots roots_;
};

// Largest system file read (mountinfo of a busy host stays far below).
inline constexpr size_t kMaxHostFileBytes = 4 << 20;
// Most CPUs looked at in the topology.
inline constexpr int kMaxCpus = 8192;

}  // namespace sentrel::platform::host
