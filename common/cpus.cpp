// How many CPUs the process may use, as the scheduler and the container see
// it: a machine's core count overstates it under taskset, in a cpuset or
// under a CPU quota.
#include "environment.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__)
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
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

// Reads a small file into `text` as a C string, without allocating; false
// when it cannot be read.
bool readFile(const char* path, char* text, std::size_t size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t length = 0;
    for (ssize_t got; length + 1 < size && (got = read(fd, text + length, size - 1 - length)) > 0;)
        length += static_cast<std::size_t>(got);
    close(fd);
    text[length] = '\0';
    return length > 0;
}

unsigned affinityCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return std::thread::hardware_concurrency();
    return static_cast<unsigned>(CPU_COUNT(&set));
}

// CPUs that a cgroup v2 "cpu.max" file allows ("QUOTA PERIOD", or "max"
// for no limit), rounded up; 0 for no limit.
unsigned quotaCpus(const char* cpuMax) {
    unsigned long long quota = 0, period = 0;
    if (std::sscanf(cpuMax, "%llu %llu", &quota, &period) != 2 || period == 0) return 0;
    return static_cast<unsigned>(std::max(1ull, (quota + period - 1) / period));
}

// The tightest CPU quota of the process's cgroup v2 group and of the groups
// above it; 0 for none.
unsigned cgroupCpus() {
    char groups[4096];
    if (!readFile("/proc/self/cgroup", groups, sizeof groups)) return 0;
    const char* line = std::strstr(groups, "0::/");
    if (line != groups && (!line || line[-1] != '\n')) return 0;
    char path[4096 + 32] = "/sys/fs/cgroup";
    const std::size_t root = std::strlen(path);
    std::size_t end = root + std::strcspn(line + 3, "\n");
    if (end + sizeof "/cpu.max" > sizeof path) return 0;
    std::memcpy(path + root, line + 3, end - root);
    while (end > root && path[end - 1] == '/') --end;
    unsigned tightest = 0;
    for (;;) {
        char cpuMax[64];
        std::strcpy(path + end, "/cpu.max");
        if (readFile(path, cpuMax, sizeof cpuMax))
            if (const unsigned cpus = quotaCpus(cpuMax); cpus != 0) tightest = tightest == 0 ? cpus : std::min(tightest, cpus);
        if (end == root) return tightest;
        while (path[end - 1] != '/') --end;  // the group above
        --end;
    }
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

unsigned usableCpus() { return std::max(1u, countCpus()); }

}  // namespace kvcommon
