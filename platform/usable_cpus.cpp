/*
 * Takes the CPU count of the affinity mask and lowers it to the cgroup quota where one can be
 * read. Both cgroup versions' files are brought to one "QUOTA PERIOD" text, so that CpusOfQuota
 * alone parses and rounds; a file that cannot be read gives an empty text, which counts as no
 * quota.
 */
#include "platform/usable_cpus.h"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

namespace bp {
namespace {

std::string ReadFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

int AffinityCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// The tightest quota on the path from this process's cgroup up to the root (cgroup v2), else the
// v1 controller's own files.
std::optional<int> QuotaCpus() {
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    std::optional<int> best;
    while (std::getline(groups, line)) {
        if (line.rfind("0::", 0) != 0) continue;
        std::string path = line.substr(3);
        for (;;) {
            const auto q = CpusOfQuota(ReadFirstLine("/sys/fs/cgroup" + path + "/cpu.max"));
            if (q && (!best || *q < *best)) best = q;
            if (path.empty() || path == "/") break;
            // From "/a/b" the walk goes to "/a" and then to the empty path, whose cpu.max is read
            // before the loop ends.
            path.erase(path.find_last_of('/'));
        }
    }
    if (best) return best;
    const std::string quota = ReadFirstLine("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
    const std::string period = ReadFirstLine("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
    if (!quota.empty() && !period.empty()) return CpusOfQuota(quota + " " + period);
    return std::nullopt;
}

}  // namespace

std::optional<int> CpusOfQuota(const std::string& cpuMax) {
    std::istringstream in(cpuMax);
    std::string quotaWord;
    long long period = 0;
    if (!(in >> quotaWord >> period) || quotaWord == "max" || period <= 0) return std::nullopt;
    long long quota = 0;
    try {
        std::size_t used = 0;
        quota = std::stoll(quotaWord, &used);
        // stoll stops at the first character it cannot use, so "100x" is refused by its length.
        if (used != quotaWord.size()) return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
    if (quota <= 0) return std::nullopt;
    // 150000 over 100000 gives 249999 / 100000 = 2.
    return static_cast<int>(std::max(1LL, (quota + period - 1) / period));
}

int UsableCpus() {
    int cpus = AffinityCpus();
    if (const auto q = QuotaCpus()) cpus = std::min(cpus, *q);
    return std::max(1, cpus);
}

}  // namespace bp
