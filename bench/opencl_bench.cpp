// The OpenCL back-end against the emulator, end to end. The first call of a
// process builds the kernels and is timed apart, before the benchmarks. PoCL fixes its threads when
// it starts: make bench runs this once with POCL_MAX_PTHREAD_COUNT=1 and once
// without, and with PoCL's kernel cache off so that the build is real.
#include "GPU/gpuInvert.h"
#include "control.h"
#include "devices.h"

#include "../tests/matrices.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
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

BENCHMARK(opencl)->Name("OpenCL")->Arg(128)->Arg(256)->Arg(512)->ArgName("n")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(emulator)
    ->Name("emulator")
    ->ArgsProduct({{128, 256, 512}, {1, std::thread::hardware_concurrency()}})
    ->ArgNames({"n", "workers"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The first call of the process, which builds the kernels, in milliseconds.
double firstCall() {
    const std::vector<float> a = kvtest::diagonallyDominant(16, 1);
    std::vector<float> x(a.size());
    const auto start = std::chrono::steady_clock::now();
    const int result = kv::opencl::gpuInvert(a.data(), x.data(), 16);
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    return result == 0 ? elapsed.count() : -1.0;
}

}  // namespace

// The first call is timed before any benchmark runs, which may be in any
// order.
int main(int argc, char** argv) {
    const double first = firstCall();
    if (first < 0)
        std::printf("OpenCL: %s\n", computeUnits().c_str());
    else
        std::printf("OpenCL, first call, n = 16: %.0f ms (%s)\n", first, computeUnits().c_str());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
