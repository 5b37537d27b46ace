// A host with facts set by a test, for the collector's tests.
#pragma once

#include <map>

#include "platform/host/host.h"

namespace sentrel::usage {

// Returns the fields a test sets, with defaults of 8 GiB of memory, 4 cores and no partitions. Two
// failures can be scripted: Info throws while fail_info is set, and DiskTotal throws for a mount
// point missing from sizes, so a listed partition needs an entry there to be readable.
struct FakeHost : platform::host::Host {
  platform::host::HostInfo info{"machine-1", "debian", "12"};
  uint64_t memory = 8ull << 30;
  uint64_t cores = 4;
  std::vector<platform::host::Partition> partitions;
  std::map<std::string, uint64_t> sizes;  // by mount point; absent: unreadable
  bool fail_info = false;

  platform::host::HostInfo Info() const override {
    if (fail_info) throw Error("open /etc/machine-id: No such file or directory");
    return info;
  }
  uint64_t TotalMemory() const override { return memory; }
  std::vector<platform::host::Partition> Partitions() const override { return partitions; }
  uint64_t DiskTotal(const std::string& mount_point) const override {
    auto it = sizes.find(mount_point);
    if (it == sizes.end()) throw Error("statvfs " + mount_point + ": Permission denied");
    return it->second;
  }
  uint64_t PhysicalCores() const override { return cores; }
};

}  // namespace sentrel::usage
