// How many CPUs the process may use, as the scheduler and the container see
// it: a machine's core count overstates it under taskset, in a cpuset or
// under a CPU quota.
#include "environment.h"

#include "cgroup.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__)
#include <sched.h>
#endif

namespace kvcommon {

namespace {

#if defined(_WIN32)

unsigned countCpus() {
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0)
        return std::thread::hardware_concurrency();
    unsigned count = 0;
    for (; process != 0; process &= process - 1) ++count;
    return count;
}

#elif defined(__linux__)

unsigned affinityCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return std::thread::hardware_concurrency();
    return static_cast<unsigned>(CPU_COUNT(&set));
}

// The tightest CPU quota of the process's cgroup v2 group and of the groups
// above it; 0 for none.
unsigned cgroupCpus() {
    cgroup::Group group;
    if (!cgroup::ofProcess("/sys/fs/cgroup", "", group)) return 0;
    unsigned tightest = 0;
    do {
        char cpuMax[64];
        if (cgroup::read(group, "cpu.max", cpuMax, sizeof cpuMax))
            if (const unsigned cpus = quotaCpus(cpuMax); cpus != 0) tightest = tightest == 0 ? cpus : std::min(tightest, cpus);
    } while (cgroup::up(group));
    return tightest;
}

unsigned countCpus() {
    const unsigned affinity = affinityCpus();
    const unsigned quota = cgroupCpus();
    return quota == 0 ? affinity : std::min(affinity, quota);
}

#else

unsigned countCpus() { return std::thread::hardware_concurrency(); }

#endif

}  // namespace

unsigned quotaCpus(const char* cpuMax) {
    unsigned long long quota = 0, period = 0;
    if (std::sscanf(cpuMax, "%llu %llu", &quota, &period) != 2 || period == 0) return 0;
    return static_cast<unsigned>(std::max(1ull, (quota + period - 1) / period));
}

unsigned usableCpus() { return std::max(1u, countCpus()); }

}  // namespace kvcommon
