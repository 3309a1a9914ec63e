// The part of the CUDA runtime and device language that Korvane's GPU code
// uses, carried out on the CPU. GPU sources compiled by the host compiler
// with this directory first on the include path run unchanged: each GPU
// thread of a block is a coroutine, a barrier switches between them, and the
// blocks of a launch run on a pool of worker threads.
//
// Everything lives in namespace kvemu and is brought into the global
// namespace by a using-directive, so that this library can also link the
// real runtime without any name meeting its twin.
#pragma once

#include <math.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <source_location>
#include <tuple>
#include <type_traits>
#include <utility>

// Device-side qualifiers. Shared memory is per block: a block runs from
// start to end on one OS thread, which runs no other block meanwhile.
#define __global__
#define __device__
#define __host__
#define __forceinline__ inline
#define __shared__ static thread_local

namespace kvemu {

struct uint3 {
    unsigned x, y, z;
};

struct dim3 {
    unsigned x, y, z;
    constexpr dim3(unsigned vx = 1, unsigned vy = 1, unsigned vz = 1) : x(vx), y(vy), z(vz) {}
};

enum cudaError_t {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidPitchValue = 12,
    cudaErrorNoDevice = 100,
    cudaErrorLaunchFailure = 719,
};

enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4,
};

using cudaStream_t = struct Stream*;

namespace detail {

struct Block;  // known to the block scheduler alone

// The position of the running GPU thread and the block it belongs to, set
// by the block scheduler before it lets the thread run. A barrier is an
// opaque call, after which the compiler reads these again. They form one
// thread-local object, because code in a shared library may look each such
// object up anew in every function; and they need no dynamic
// initialisation, so no TLS wrapper call either.
struct Position {
    uint3 thread{};
    uint3 block{};
    dim3 blockShape{};
    dim3 gridShape{};
    Block* running = nullptr;
};
inline constinit thread_local Position now{};

// Waits until every thread of the running block has arrived; `at` names
// the barrier in reports of threads that diverge.
void syncthreads(const std::source_location& at);

// One launch as the worker threads see it: `invoke(frame)` runs the kernel
// for the running GPU thread.
struct Launch {
    const void* kernel;
    dim3 grid;
    dim3 block;
    void (*invoke)(const void* frame);
    const void* frame;
    const std::uint64_t* argumentBits;  // one per parameter, for the launch log
    std::size_t argumentCount;
};

cudaError_t launch(const Launch& l, std::size_t sharedMem, cudaStream_t stream);

}  // namespace detail

cudaError_t cudaMalloc(void** pointer, std::size_t bytes);
cudaError_t cudaFree(void* pointer);
cudaError_t cudaMemset(void* pointer, int value, std::size_t bytes);
cudaError_t cudaMemcpy(void* to, const void* from, std::size_t bytes, cudaMemcpyKind kind);
// `height` rows of `width` bytes, each row `fromPitch` bytes after the last
// in the source and `toPitch` in the destination.
cudaError_t cudaMemcpy2D(void* to, std::size_t toPitch, const void* from, std::size_t fromPitch, std::size_t width,
                         std::size_t height, cudaMemcpyKind kind);
cudaError_t cudaDeviceSynchronize();
cudaError_t cudaGetLastError();
cudaError_t cudaGetDeviceCount(int* count);
const char* cudaGetErrorString(cudaError_t error);

template <class T>
cudaError_t cudaMalloc(T** pointer, std::size_t bytes) {
    return cudaMalloc(reinterpret_cast<void**>(pointer), bytes);
}

// Copies the arguments when called, as CUDA does, then runs the launch.
template <class... Params>
cudaError_t cudaLaunchKernel(void (*kernel)(Params...), dim3 grid, dim3 block, void** args,
                             std::size_t sharedMem = 0, cudaStream_t stream = nullptr) {
    struct Frame {
        void (*kernel)(Params...);
        std::tuple<std::decay_t<Params>...> arguments;
    };
    const Frame frame = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return Frame{kernel, {*static_cast<std::decay_t<Params>*>(args[I])...}};
    }(std::index_sequence_for<Params...>{});
    std::uint64_t bits[sizeof...(Params) + 1] = {};
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (std::memcpy(&bits[I], &std::get<I>(frame.arguments), sizeof(std::get<I>(frame.arguments))), ...);
    }(std::index_sequence_for<Params...>{});
    const auto invoke = [](const void* f) {
        const auto* fr = static_cast<const Frame*>(f);
        std::apply(fr->kernel, fr->arguments);
    };
    return detail::launch(
        detail::Launch{reinterpret_cast<const void*>(kernel), grid, block, invoke, &frame, bits, sizeof...(Params)},
        sharedMem, stream);
}

// Float operations with the rounding their names promise.
inline float __frcp_rn(float x) { return 1.0f / x; }
inline float __fmul_rn(float a, float b) { return a * b; }
inline float __fadd_rn(float a, float b) { return a + b; }
inline float __fsub_rn(float a, float b) { return a - b; }

}  // namespace kvemu

using namespace kvemu;

#define threadIdx (::kvemu::detail::now.thread)
#define blockIdx (::kvemu::detail::now.block)
#define blockDim (::kvemu::detail::now.blockShape)
#define gridDim (::kvemu::detail::now.gridShape)
#define __syncthreads() ::kvemu::detail::syncthreads(std::source_location::current())
