// The loop back-end (KORVANE_DEVICE=cpu) against the other ways to get the
// device path's bits on a CPU, the emulator and OpenCL, and against the host
// path; one thread each unless said, the repetitions interleaved. Ends with
// the ratios its targets are stated in. Run with POCL_MAX_PTHREAD_COUNT=1,
// as make bench does, for OpenCL on one thread.
#include "GPU/gpuInvert.h"
#include "control.h"
#include "environment.h"
#include "host/cpuInvert.h"

#include "../tests/matrices.h"

#include "median_reporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

const int cores = static_cast<int>(kvcommon::usableCpus());

struct Contender {
    std::string name;
    std::vector<int> orders;
    int (*invert)(const float*, float*, int);
    bool allCores = false;
};

const std::vector<Contender> contenders{
    {"loops, 1 thread", {64, 256, 512, 2048}, kv::cpu::gpuInvert},
    {"loops, all cores", {2048}, kv::cpu::gpuInvert, true},
    {"emulator, 1 worker", {64, 256, 512}, kv::emu::gpuInvert},
    {"OpenCL", {64, 256, 512}, kv::opencl::gpuInvert},
    {"host path, 1 thread", {64, 256, 512}, kv::cpuInvert},
    {"host path, all cores", {2048}, kv::cpuInvert, true},
};

std::string key(const std::string& name, int n) { return name + " n=" + std::to_string(n); }

void run(benchmark::State& state, const Contender& c, int n) {
    if (c.allCores)
        setenv("KORVANE_THREADS", "0", 1);
    else
        unsetenv("KORVANE_THREADS");
    kvemu::control::setWorkers(1);
    const std::vector<float> a = kvtest::diagonallyDominant(n, 1);
    std::vector<float> x(a.size());
    for (auto _ : state)
        if (c.invert(a.data(), x.data(), n) != 0) state.SkipWithError("the inversion failed");
    unsetenv("KORVANE_THREADS");
}

void printRatios(const std::map<std::string, double>& medians) {
    const auto at = [&](const char* name, int n) {
        const auto it = medians.find(key(name, n));
        return it == medians.end() ? 0.0 : it->second;
    };
    std::printf("\nratios of medians (targets in brackets)\n");
    for (int n : {64, 256, 512}) {
        const double loops = at("loops, 1 thread", n);
        std::printf("n = %d: emulator / loops %.1f (at least 40), OpenCL / loops %.1f (at least 8), "
                    "loops / host path %.2f\n",
                    n, at("emulator, 1 worker", n) / loops, at("OpenCL", n) / loops, loops / at("host path, 1 thread", n));
    }
    std::printf("n = 512: loops / host path %.2f (at most 2.5)\n",
                at("loops, 1 thread", 512) / at("host path, 1 thread", 512));
    std::printf("n = 2048, %d cores: loops / host path %.2f (at most 3); loops 1 thread / loops all cores %.1f "
                "(at least 10)\n",
                cores, at("loops, all cores", 2048) / at("host path, all cores", 2048),
                at("loops, 1 thread", 2048) / at("loops, all cores", 2048));
}

}  // namespace

int main(int argc, char** argv) {
    for (const Contender& c : contenders)
        for (int n : c.orders)
            benchmark::RegisterBenchmark(key(c.name, n).c_str(), [&c, n](benchmark::State& s) { run(s, c, n); })
                ->Repetitions(5)
                ->ReportAggregatesOnly(true)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
    // Repetitions in a random order, so that a change of the machine's load
    // meets every contender alike.
    std::vector<char*> arguments(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    arguments.insert(arguments.begin() + 1, interleave.data());
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printRatios(reporter.seconds);
    benchmark::Shutdown();
    return 0;
}
