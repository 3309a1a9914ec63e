// The OpenCL back-end against the emulator, end to end. The first call of a
// process builds the kernels and is timed apart. PoCL fixes its threads when
// it starts: make bench runs this once with POCL_MAX_PTHREAD_COUNT=1 and once
// without, and with PoCL's kernel cache off so that the build is real.
#include "GPU/gpuInvert.h"
#include "control.h"
#include "devices.h"

#include "../tests/matrices.h"

#include <benchmark/benchmark.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// The device's compute units, which PoCL's thread count sets.
std::string computeUnits() {
    const kvcl::Device* device = kvcl::chosenDevice();
    if (device == nullptr) return "no OpenCL device: " + kvcl::control::lastFailure();
    cl_uint units = 0;
    device->cl->clGetDeviceInfo(device->id, CL_DEVICE_MAX_COMPUTE_UNITS, sizeof units, &units, nullptr);
    return std::to_string(units) + " compute units";
}

void invert(benchmark::State& state, int (*gpuInvert)(const float*, float*, int)) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<float> a = kvtest::diagonallyDominant(n, 1);
    std::vector<float> x(a.size());
    for (auto _ : state)
        if (gpuInvert(a.data(), x.data(), n) != 0) state.SkipWithError("the inversion failed");
}

void opencl(benchmark::State& state) {
    invert(state, kv::opencl::gpuInvert);
    state.SetLabel(computeUnits());
}

void emulator(benchmark::State& state) {
    kvemu::control::setWorkers(static_cast<unsigned>(state.range(1)));
    invert(state, kv::emu::gpuInvert);
}

// Registered first, so that it runs first.
BENCHMARK(opencl)
    ->Name("OpenCL, first call")
    ->Arg(16)
    ->ArgName("n")
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(opencl)->Name("OpenCL")->Arg(128)->Arg(256)->Arg(512)->ArgName("n")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(emulator)
    ->Name("emulator")
    ->ArgsProduct({{128, 256, 512}, {1, std::thread::hardware_concurrency()}})
    ->ArgNames({"n", "workers"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
