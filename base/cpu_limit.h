// How many event loops' worth of CPU time this process may use.
//
// The CPU affinity mask alone overstates it under a CPU quota (systemd's CPUQuota=, a container's
// --cpus): the mask still shows every CPU of the host while the control group grants the time of
// two. UsableCpus takes the smaller of the two. Both functions read files only; safe from any
// thread.
#ifndef FRIENDLINK_BASE_CPU_LIMIT_H_
#define FRIENDLINK_BASE_CPU_LIMIT_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// The CPUs of the affinity mask, or the control group's CPU quota rounded up when that is
// smaller; at least 1.
size_t UsableCpus();

// The tightest CPU quota, in CPUs, over the control groups that proc_cgroup (the text of
// /proc/self/cgroup) names and their ancestors, under cgroup_root (normally "/sys/fs/cgroup"):
// cgroup v2's cpu.max ("QUOTA PERIOD" or "max PERIOD") at the root, or cgroup v1's
// cpu.cfs_quota_us over cpu.cfs_period_us in the "cpu" hierarchy. Nothing when no group caps it
// or the files cannot be read.
std::optional<double> CgroupCpuLimit(std::string_view proc_cgroup, const std::string& cgroup_root);

}  // namespace base

#endif  // FRIENDLINK_BASE_CPU_LIMIT_H_
