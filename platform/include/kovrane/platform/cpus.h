// The CPUs the calling process may run on.
//
// A process may use fewer CPUs than the machine has: its affinity mask (taskset, a cpuset) names
// the CPUs it may run on, and the CPU quota of its control group (a container's limit: cgroup v2
// "cpu.max", or "cpu.cfs_quota_us" over "cpu.cfs_period_us" under cgroup v1) caps the CPU time it
// gets on them. The quota is read from the files of the process's own control group, named in
// "/proc/self/cgroup", and of the groups above it, as every one of them limits the process.
//
// All functions are thread-safe; each call reads the host anew.
#pragma once

#include <kovrane/platform/export.h>
KOVRANE_EXPORTS_BEGIN

#include <string>

namespace platform {

// Where the control-group files are read. Tests point both at folders of their own.
struct CpuQuotaFiles {
  std::string procSelf = "/proc/self";        // holds "cgroup"
  std::string cgroupRoot = "/sys/fs/cgroup";  // the v2 hierarchy, or the v1 "cpu" mounts below it
};

// The number of CPUs in the calling thread's affinity mask (the threads it starts inherit it);
// the machine's online CPUs when the host does not tell. At least 1.
int AffinityCpuCount();

// The smallest CPU quota of the process's control group and of the groups above it, in whole
// CPUs rounded up (150000 over a period of 100000 gives 2), at least 1; 0 when no quota limits
// the process (no such files, "max", -1, or text that is no quota).
int CpuQuotaCount(const CpuQuotaFiles& files = CpuQuotaFiles());

// The CPUs the process may use: AffinityCpuCount, lowered by CpuQuotaCount where a quota is set.
// At least 1.
int UsableCpuCount();

}  // namespace platform

KOVRANE_EXPORTS_END
