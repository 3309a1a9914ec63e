// A program that meets the library's life-cycle events as an application
// does, for lifecycle_test.cpp: it loads the library at run time, as
// Python's ctypes and plug-in hosts do.
//   lifecycle_helper exit LIBRARY BACKEND THREADS
//       starts THREADS threads that call the device path on BACKEND without
//       end, and returns from main while they are inside calls
//   lifecycle_helper reload LIBRARY
//       loads, calls the emulated device path, unloads, and again
//   lifecycle_helper first-calls LIBRARY BACKEND THREADS
//       THREADS threads start at once, each on an order of its own that
//       the process has not inverted yet
//   lifecycle_helper address-space LIBRARY MEGABYTES [cold]
//       an emulated call under an address-space limit of MEGABYTES more
//       than the process holds, once its calling thread has run a block
//       (not with "cold"); exits with the negated result
//   lifecycle_helper descriptors LIBRARY BACKEND
//       a first call with every file descriptor taken, then one with them
//       free again
// Each prints its results and exits with 0 when every call did what it
// should, 77 where the back-end cannot run here.
#include "memory_limit.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Korvane = int (*)(const float*, float*, int, int);

Korvane load(const char* library, void*& handle) {
    handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        std::exit(2);
    }
    return reinterpret_cast<Korvane>(dlsym(handle, "korvane"));
}

std::vector<float> diagonallyDominant(int n) {
    std::vector<float> a(std::size_t(n) * n, 0.25f);
    for (int i = 0; i < n; ++i) a[std::size_t(i) * n + i] = float(n);
    return a;
}

int exitDuringCalls(const char* library, const char* backEnd, int threads) {
    setenv("KORVANE_DEVICE", backEnd, 1);
    void* handle = nullptr;
    const Korvane korvane = load(library, handle);
    const int n = 16;
    // Never destroyed: the threads read it after main has returned.
    const std::vector<float>& a = *new std::vector<float>(diagonallyDominant(n));
    std::vector<float> x(a.size());
    if (korvane(a.data(), x.data(), n, 1) != 0) return 77;  // the back-end cannot run here
    static std::atomic<int> calls{0};
    for (int t = 0; t < threads; ++t)
        std::thread([korvane, &a] {
            std::vector<float> mine(a.size());
            for (;;) {
                korvane(a.data(), mine.data(), n, 1);
                calls.fetch_add(1);
            }
        }).detach();
    while (calls.load() < 2 * threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::printf("returning from main\n");
    return 0;
}

int reload(const char* library) {
    setenv("KORVANE_DEVICE", "emulator", 1);
    const int n = 64;
    const std::vector<float> a = diagonallyDominant(n);
    for (int round = 0; round < 2; ++round) {
        void* handle = nullptr;
        const Korvane korvane = load(library, handle);
        std::vector<float> x(a.size());
        const int result = korvane(a.data(), x.data(), n, 1);
        std::printf("round %d: result %d\n", round, result);
        if (result != 0) return 1;
        dlclose(handle);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

int firstCalls(const char* library, const char* backEnd, int threads) {
    setenv("KORVANE_DEVICE", backEnd, 1);
    void* handle = nullptr;
    const Korvane korvane = load(library, handle);
    std::atomic<int> waiting{threads};
    std::vector<int> results(threads);
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t)
        callers.emplace_back([&, t] {
            const int n = 16 * (t + 2) + t % 3;
            const std::vector<float> a = diagonallyDominant(n);
            std::vector<float> x(a.size());
            waiting.fetch_sub(1);
            while (waiting.load() > 0) {
            }
            results[t] = korvane(a.data(), x.data(), n, 1);
        });
    int failed = 0, refused = 0;
    for (int t = 0; t < threads; ++t) {
        callers[t].join();
        if (results[t] != 0) std::printf("thread %d: result %d\n", t, results[t]), ++failed;
        refused += results[t] == -3;
    }
    if (refused == threads) return 77;
    return failed == 0 ? 0 : 1;
}

// Bytes of address space this process holds, as the kernel counts them.
std::size_t addressSpace() {
    std::size_t pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%zu", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    return pages * std::size_t(sysconf(_SC_PAGESIZE));
}

int addressSpaceLimit(const char* library, std::size_t megabytes, bool warm) {
    if (kvtest::sanitized) return 77;
    setenv("KORVANE_DEVICE", "emulator", 1);
    void* handle = nullptr;
    const Korvane korvane = load(library, handle);
    // One block a launch: the calling thread alone runs them.
    const std::vector<float> small = diagonallyDominant(16);
    std::vector<float> x(small.size());
    if (warm && korvane(small.data(), x.data(), 16, 1) != 0) return 1;
    const int n = 64;
    const std::vector<float> a = diagonallyDominant(n);
    x.assign(a.size(), 0.0f);
    const rlimit limit{addressSpace() + (megabytes << 20), RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 1;
    const int result = korvane(a.data(), x.data(), n, 1);
    std::printf("%zu MiB more: result %d\n", megabytes, result);
    return -result;
}

int descriptors(const char* library, const char* backEnd) {
    setenv("KORVANE_DEVICE", backEnd, 1);
    void* handle = nullptr;
    const Korvane korvane = load(library, handle);
    const int n = 20;
    const std::vector<float> a = diagonallyDominant(n);
    std::vector<float> x(a.size());
    std::vector<int> taken;
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
    const int starved = korvane(a.data(), x.data(), n, 1);
    for (int fd : taken) close(fd);
    const int freed = korvane(a.data(), x.data(), n, 1);
    const int again = korvane(a.data(), x.data(), n, 1);
    std::printf("no descriptors: %d, then %d and %d\n", starved, freed, again);
    if (starved == 0 && freed == 0) return 77;  // the back-end needs no descriptor here
    return starved == -3 && freed == 0 && again == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "exit") == 0) return exitDuringCalls(argv[2], argv[3], std::atoi(argv[4]));
    if (argc == 3 && std::strcmp(argv[1], "reload") == 0) return reload(argv[2]);
    if (argc == 5 && std::strcmp(argv[1], "first-calls") == 0) return firstCalls(argv[2], argv[3], std::atoi(argv[4]));
    if (argc == 4 && std::strcmp(argv[1], "descriptors") == 0) return descriptors(argv[2], argv[3]);
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "address-space") == 0)
        return addressSpaceLimit(argv[2], std::strtoul(argv[3], nullptr, 10), argc == 4);
    std::fprintf(stderr, "usage: lifecycle_helper exit|first-calls LIBRARY BACKEND THREADS | reload LIBRARY | "
                         "descriptors LIBRARY BACKEND | address-space LIBRARY MEGABYTES [cold]\n");
    return 2;
}
