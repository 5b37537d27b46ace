// How many CPUs this process can keep busy at once: the CPUs its affinity
// mask allows, lowered by the CPU bandwidth limit of its cgroup (v2
// `cpu.max`, v1 `cpu.cfs_quota_us` / `cpu.cfs_period_us`) and of every
// cgroup above it, rounded up. A container limited to half a CPU on a
// 64-CPU node gets 1, not 64. Never less than 1.
//
// Pools that size themselves "per CPU" use this rather than the machine's
// count, which says nothing about what the process may use.
//
// Safe to call from any thread and before main (it uses only system calls
// and the stack; no global of this program).
#pragma once

#include <optional>
#include <string_view>

namespace sentrel {

// The count as read now.
unsigned UsableCpus();

// CPUs allowed by one cgroup's bandwidth limit, rounded up: `quota` and
// `period` in microseconds as the kernel's files give them ("max" or a
// negative quota: no limit, nullopt). A malformed text is no limit too.
std::optional<unsigned> CpusOfQuota(std::string_view quota, std::string_view period);

// The same for the one line of a v2 `cpu.max` file ("<quota|max> <period>").
std::optional<unsigned> CpusOfCpuMax(std::string_view cpu_max);

}  // namespace sentrel
