// What the blocked inversion driver asks of a runtime, in calls of the CUDA
// runtime: the real one or the emulator's.
#pragma once

#include "GPUGausSeidel.h"
#include "blockedInversion.h"

#include <tuple>

namespace kv {
namespace KORVANE_GPU_NAMESPACE {

static_assert(TILE == TILE_EDGE);

// The kernels' helpers come first: nvcc deduces a return type only from a
// definition it has already seen.
class CudaRuntime {
    static bool ok(cudaError_t result) { return result == cudaSuccess; }

    // The kernels in the order of enum Kernel.
    static auto kernels() {
        const auto all = std::make_tuple(GPUsetIdentity, eliminateBlockL_kernel, adjustRowL_kernel,
                                         eliminateColL_kernel, eliminateRestL_kernel, eliminateBlockU_kernel,
                                         adjustRowU_kernel, eliminateColU_kernel, eliminateRestU_kernel,
                                         normalizeDiag_kernel);
        static_assert(std::tuple_size_v<decltype(all)> == kKernelCount);
        return all;
    }

    // Rows that follow each other without a gap are one plain copy.
    static bool copy(void* to, std::size_t toPitch, const void* from, std::size_t fromPitch, std::size_t width,
                     std::size_t height, cudaMemcpyKind kind) {
        if (width == toPitch && width == fromPitch) return ok(cudaMemcpy(to, from, width * height, kind));
        return ok(cudaMemcpy2D(to, toPitch, from, fromPitch, width, height, kind));
    }

public:
    using Address = float*;

    bool allocate(float*& address, std::size_t bytes) { return ok(cudaMalloc(&address, bytes)); }
    void release(float* address) { cudaFree(address); }
    bool clear(float* address, std::size_t bytes) { return ok(cudaMemset(address, 0, bytes)); }
    bool copyToDevice(float* to, std::size_t toPitch, const float* from, std::size_t fromPitch, std::size_t width,
                      std::size_t height) {
        return copy(to, toPitch, from, fromPitch, width, height, cudaMemcpyHostToDevice);
    }
    bool copyToHost(float* to, std::size_t toPitch, const float* from, std::size_t fromPitch, std::size_t width,
                    std::size_t height) {
        return copy(to, toPitch, from, fromPitch, width, height, cudaMemcpyDeviceToHost);
    }
    template <Kernel K, class... Args>
    bool launch(Extent grid, Extent block, Args... args) {
        void* arguments[] = {&args...};
        return ok(cudaLaunchKernel(std::get<int(K)>(kernels()), dim3(grid.x, grid.y), dim3(block.x, block.y),
                                   arguments, 0, nullptr));
    }
    bool wait() { return ok(cudaDeviceSynchronize()); }
};

}  // namespace KORVANE_GPU_NAMESPACE
}  // namespace kv
