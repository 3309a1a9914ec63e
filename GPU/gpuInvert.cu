// The blocked inversion driver: copies the matrix to the device, runs the
// ten kernels as a fixed sequence of launches with a wait after each, and
// copies the inverse back.
//
// An order that is not a multiple of 16 is padded to one: the matrix is
// placed in the top-left corner of [[A, 0], [0, I]], whose inverse holds
// the inverse of A in the same corner.
#include "GPUGausSeidel.h"
#include "gpuInvert.h"

#include "korvane.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace kv {
namespace KORVANE_GPU_NAMESPACE {

namespace {

bool ok(cudaError_t result) { return result == cudaSuccess; }

// The working matrices of one call, freed when it ends.
struct DeviceMatrices {
    float* dA = nullptr;
    float* dI = nullptr;
    ~DeviceMatrices() {
        cudaFree(dA);
        cudaFree(dI);
    }
};

// One launch, then a wait for the device, also after a failed launch: the
// wait takes the failure, which would otherwise meet the next call.
template <class... Params, class... Args>
bool launch(void (*kernel)(Params...), dim3 grid, dim3 block, Args... args) {
    void* arguments[] = {&args...};
    const bool launched = ok(cudaLaunchKernel(kernel, grid, block, arguments, 0, nullptr));
    return ok(cudaDeviceSynchronize()) && launched;
}

// dA = the padded matrix, dI = 0. The rows of A go in by one strided copy
// and the ones of the padding by another, whose destination steps along the
// diagonal.
bool copyIn(const DeviceMatrices& m, const float* input, int n, int N) {
    constexpr std::size_t element = sizeof(float);
    const std::size_t bytes = element * N * N;
    if (!ok(cudaMemset(m.dI, 0, bytes))) return false;
    if (n == N) return ok(cudaMemcpy(m.dA, input, bytes, cudaMemcpyHostToDevice));
    static constexpr float ones[TILE - 1] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    return ok(cudaMemset(m.dA, 0, bytes)) &&
           ok(cudaMemcpy2D(m.dA, element * N, input, element * n, element * n, n, cudaMemcpyHostToDevice)) &&
           ok(cudaMemcpy2D(m.dA + std::size_t(n) * N + n, element * (N + 1), ones, element, element, N - n,
                           cudaMemcpyHostToDevice));
}

bool forwardSweep(const DeviceMatrices& m, int N) {
    const unsigned nb = N / TILE;
    const dim3 tile(TILE, TILE);
    for (int k = 0; k < N; k += TILE) {
        float* diag = m.dA + std::size_t(k) * N + k;
        float* rowA = m.dA + std::size_t(k) * N;
        float* rowI = m.dI + std::size_t(k) * N;
        if (!launch(eliminateBlockL_kernel, dim3(1, 1), tile, diag, N) ||
            !launch(adjustRowL_kernel, dim3(nb, 1), tile, rowA, diag, rowI, N, k) ||
            !launch(eliminateColL_kernel, dim3(nb, 1), tile, m.dA + k, N, k) ||
            !launch(eliminateRestL_kernel, dim3(nb, nb), tile, m.dA, m.dI, N, k))
            return false;
    }
    return true;
}

// The forward sweep leaves its multipliers below the diagonal; the backward
// sweep starts from the upper triangle alone.
bool clearLowerTriangle(const DeviceMatrices& m, int N) {
    for (std::size_t i = 1; i < std::size_t(N); ++i)
        if (!ok(cudaMemset(m.dA + i * N, 0, 4 * i))) return false;
    return ok(cudaDeviceSynchronize());
}

bool backwardSweep(const DeviceMatrices& m, int N) {
    const unsigned nb = N / TILE;
    const dim3 tile(TILE, TILE);
    for (int k = N - TILE; k >= 0; k -= TILE) {
        float* diag = m.dA + std::size_t(k) * N + k;
        float* rowI = m.dI + std::size_t(k) * N;
        if (!launch(eliminateBlockU_kernel, dim3(1, 1), tile, diag, N) ||
            !launch(adjustRowU_kernel, dim3(nb, 1), tile, diag, rowI, N, k) ||
            !launch(eliminateColU_kernel, dim3(nb, 1), tile, m.dA + k, N, k) ||
            !launch(eliminateRestU_kernel, dim3(nb, nb), tile, m.dA, m.dI, N, k))
            return false;
    }
    return true;
}

bool normalize(const DeviceMatrices& m, int N) {
    const unsigned nb = N / TILE;
    for (int k = 0; k < N; k += TILE)
        if (!launch(normalizeDiag_kernel, dim3(nb, 1), dim3(TILE, TILE), m.dA + std::size_t(k) * N,
                    m.dI + std::size_t(k) * N, N, k))
            return false;
    return true;
}

// The top-left n x n of dI.
bool copyOut(const DeviceMatrices& m, float* result, int n, int N) {
    constexpr std::size_t element = sizeof(float);
    if (n == N) return ok(cudaMemcpy(result, m.dI, element * N * N, cudaMemcpyDeviceToHost));
    return ok(cudaMemcpy2D(result, element * n, m.dI, element * N, element * n, n, cudaMemcpyDeviceToHost));
}

}  // namespace

int gpuInvert(const float* input, float* output, int n) {
    // The kernels index with 32-bit ints: N * N must be one.
    const std::int64_t N = (std::int64_t{n} + TILE - 1) / TILE * TILE;
    if (N * N > INT_MAX || std::uint64_t(N * N) > SIZE_MAX / 4) return KORVANE_EINVAL;
    const int order = static_cast<int>(N);
    const std::size_t bytes = std::size_t{4} * order * order;

    DeviceMatrices m;
    if (!ok(cudaMalloc(&m.dA, bytes)) || !ok(cudaMalloc(&m.dI, bytes))) return KORVANE_EDEVICE;
    // A copy from the device that fails may have written part of its
    // destination: the result reaches output only once it is all here.
    const std::size_t count = std::size_t(n) * std::size_t(n);
    const std::unique_ptr<float[]> result(new (std::nothrow) float[count]);
    if (!result) return KORVANE_EDEVICE;
    const unsigned nb = order / TILE;
    const bool done = copyIn(m, input, n, order) &&
                      launch(GPUsetIdentity, dim3(nb, 1), dim3(TILE, 1), m.dI, order) &&
                      forwardSweep(m, order) && clearLowerTriangle(m, order) && backwardSweep(m, order) &&
                      normalize(m, order) && copyOut(m, result.get(), n, order);
    if (!done) return KORVANE_EDEVICE;
    std::memcpy(output, result.get(), count * sizeof(float));
    return KORVANE_OK;
}

}  // namespace KORVANE_GPU_NAMESPACE
}  // namespace kv
