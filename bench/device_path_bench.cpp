// The emulated device path end to end, on one worker, two and all.
#include "GPU/gpuInvert.h"
#include "control.h"

#include "../tests/matrices.h"

#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

namespace {

void devicePath(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    // Set once per run and outside the timed loop, so changing the worker count costs the
    // measurement nothing.
    kvemu::control::setWorkers(static_cast<unsigned>(state.range(1)));
    const std::vector<float> a = kvtest::diagonallyDominant(n, 1);
    std::vector<float> x(a.size());
    for (auto _ : state) benchmark::DoNotOptimize(kv::emu::gpuInvert(a.data(), x.data(), n));
}

// Nine runs, three orders by three worker counts. The order of the lists fixes what devicePath
// reads: range(0) is n, range(1) the workers.
BENCHMARK(devicePath)
    ->Name("emulated device path")
    ->ArgsProduct({{128, 256, 512}, {1, 2, std::thread::hardware_concurrency()}})
    ->ArgNames({"n", "workers"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
