#pragma once
// How many processors this process may really use: the CPUs of its affinity mask, fewer still
// where its control group sets a CPU quota. Every default that counts cores asks here, so that a
// run under `taskset -c 3` or in a container limited to two CPUs does not start a thread per
// processor of the whole machine.

#include <optional>
#include <string>

namespace bp {

// Inputs: none (the calling thread's affinity mask, /proc/self/cgroup and the cgroup files).
// Output: at least 1; the mask's CPU count, lowered to the quota rounded up where one is set.
int UsableCpus();

// Inputs: the text of a cgroup v2 `cpu.max` file ("max 100000" or "QUOTA PERIOD").
// Output: the CPUs the quota allows, rounded up (at least 1), or nothing when unlimited or unreadable.
std::optional<int> CpusOfQuota(const std::string& cpuMax);

}  // namespace bp
