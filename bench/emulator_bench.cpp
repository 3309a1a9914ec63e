// How fast the emulator runs 16 x 16 blocks: blocks that return at once,
// and blocks that pass 2 or 31 barriers, on one worker and on all.
#include <cuda_runtime.h>

#include "control.h"

#include <benchmark/benchmark.h>

#include <thread>

namespace {

// Takes a pointer it ignores so that its type fits the Kernel parameter of blocks.
__global__ void returnAtOnce(float*) {}

template <int Barriers>
__global__ void passBarriers(float* data) {
    __shared__ float tile[16][17];
    tile[threadIdx.y][threadIdx.x] = 0.0f;
    for (int i = 0; i < Barriers; ++i) __syncthreads();
    // Element (15, 15) was written by another thread, so this read relies on at least one barrier
    // before it. One thread stores one float per block, which is why data holds as many floats as
    // the grid has blocks.
    if (threadIdx.x == 0 && threadIdx.y == 0) data[blockIdx.x] = tile[15][15];
}

template <void (*Kernel)(float*)>
void blocks(benchmark::State& state) {
    const unsigned grid = 4096;
    kvemu::control::setWorkers(static_cast<unsigned>(state.range(0)));
    float* data = nullptr;
    cudaMalloc(&data, grid * sizeof(float));
    void* arguments[] = {&data};
    for (auto _ : state) cudaLaunchKernel(Kernel, dim3(grid), dim3(16, 16), arguments);
    cudaFree(data);
    // Total blocks over elapsed time: 10 iterations in 2 seconds give 4096 * 10 / 2 = 20480
    // blocks/s.
    state.counters["blocks/s"] = benchmark::Counter(double(grid) * state.iterations(), benchmark::Counter::kIsRate);
}

void workers(benchmark::internal::Benchmark* b) {
    b->Arg(1)->Arg(std::thread::hardware_concurrency())->ArgName("workers")->UseRealTime();
}

BENCHMARK(blocks<returnAtOnce>)->Name("empty blocks")->Apply(workers);
BENCHMARK(blocks<passBarriers<2>>)->Name("blocks with 2 barriers")->Apply(workers);
BENCHMARK(blocks<passBarriers<31>>)->Name("blocks with 31 barriers")->Apply(workers);

}  // namespace

BENCHMARK_MAIN();
