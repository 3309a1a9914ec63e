// The kernels of the blocked Gauss-Jordan inversion. Each copies the tiles
// it needs into shared memory, works there between barriers and writes each
// element it owns back once.
//
// The arithmetic is spelled out with round-to-nearest intrinsics, so that no
// compiler fuses a product into a subtraction: every back-end gives the same
// bits.
#include "GPUGausSeidel.h"

#include <utility>

namespace kv {
namespace KORVANE_GPU_NAMESPACE {

namespace {

// x / y as the hardware divides: x times the reciprocal of y, with both
// scaled down first when y is so large that its reciprocal would be
// subnormal. A zero divisor is not tested.
__device__ float deviceQuotient(float x, float y) {
    if (fabsf(y) > 0x1p126f) {
        x = __fmul_rn(x, 0.25f);
        y = __fmul_rn(y, 0.25f);
    }
    return __fmul_rn(x, __frcp_rn(y));
}

// c - a * b, the product rounded before the subtraction.
__device__ float subtractProduct(float c, float a, float b) { return __fsub_rn(c, __fmul_rn(a, b)); }

using SharedTile = float[TILE][TILE_STRIDE];

// restTile[ty][tx] -= multTile[ty][j] * rowTile[j][tx] for the 16 j in the
// order of J, each step rounded and stored: straight-line code.
template <int... J>
__device__ void tileUpdate(SharedTile& restTile, const SharedTile& multTile, const SharedTile& rowTile, int tx, int ty,
                           std::integer_sequence<int, J...>) {
    ((restTile[ty][tx] = subtractProduct(restTile[ty][tx], multTile[ty][J], rowTile[J][tx])), ...);
}

template <int... J>
constexpr std::integer_sequence<int, (TILE - 1 - J)...> reversed(std::integer_sequence<int, J...>) {
    return {};
}

using AscendingSteps = std::make_integer_sequence<int, TILE>;
using DescendingSteps = decltype(reversed(AscendingSteps{}));

// The block of a trailing update: both matrices, dI alone, or nothing.
enum class RestPath { both, inverseOnly, none };

template <class Steps>
__device__ void eliminateRest(float* A, float* I, int n, int k, RestPath path, Steps steps) {
    __shared__ SharedTile rowTile;
    __shared__ SharedTile multTile;
    __shared__ SharedTile restTile;
    if (path == RestPath::none) return;

    const int tx = threadIdx.x;
    const int ty = threadIdx.y;
    const int firstRow = TILE * blockIdx.y;
    const int firstCol = TILE * blockIdx.x;
    const int own = (firstRow + ty) * n + firstCol + tx;
    const int multiplier = (firstRow + ty) * n + k + tx;
    const int pivotRow = (k + ty) * n + firstCol + tx;

    if (path == RestPath::both) {
        restTile[ty][tx] = A[own];
        multTile[ty][tx] = A[multiplier];
        rowTile[ty][tx] = A[pivotRow];
        __syncthreads();
        tileUpdate(restTile, multTile, rowTile, tx, ty, steps);
        __syncthreads();
        A[own] = restTile[ty][tx];
        __syncthreads();
        restTile[ty][tx] = I[own];
        rowTile[ty][tx] = I[pivotRow];
        __syncthreads();
    } else {
        multTile[ty][tx] = A[multiplier];
        restTile[ty][tx] = I[own];
        rowTile[ty][tx] = I[pivotRow];
        __syncthreads();
    }
    tileUpdate(restTile, multTile, rowTile, tx, ty, steps);
    __syncthreads();
    I[own] = restTile[ty][tx];
}

}  // namespace

__global__ void GPUsetIdentity(float* I, int n) {
    const int d = blockIdx.x * TILE + threadIdx.x;
    I[d * n + d] = 1.0f;
}

__global__ void eliminateBlockL_kernel(float* diag, int n) {
    __shared__ SharedTile diagTile;
    const int tx = threadIdx.x;
    const int ty = threadIdx.y;

    diagTile[ty][tx] = diag[ty * n + tx];
    __syncthreads();
    for (int i = 0; i < TILE - 1; ++i) {
        const float numerator = diagTile[ty][i];
        const float pivot = diagTile[i][i];
        __syncthreads();
        if (ty > i && tx > i)
            diagTile[ty][tx] = subtractProduct(diagTile[ty][tx], diagTile[i][tx], deviceQuotient(numerator, pivot));
        else if (ty > i && tx == i)
            diagTile[ty][i] = deviceQuotient(numerator, pivot);
        __syncthreads();
    }
    diag[ty * n + tx] = diagTile[ty][tx];
}

__global__ void eliminateBlockU_kernel(float* diag, int n) {
    __shared__ SharedTile diagTile;
    const int tx = threadIdx.x;
    const int ty = threadIdx.y;

    diagTile[ty][tx] = diag[ty * n + tx];
    __syncthreads();
    for (int i = TILE - 1; i > 0; --i) {
        const float numerator = diagTile[ty][i];
        const float pivot = diagTile[i][i];
        __syncthreads();
        if (ty < i && tx < i)
            diagTile[ty][tx] = subtractProduct(diagTile[ty][tx], diagTile[i][tx], deviceQuotient(numerator, pivot));
        else if (ty < i && tx == i)
            diagTile[ty][i] = deviceQuotient(numerator, pivot);
        __syncthreads();
    }
    diag[ty * n + tx] = diagTile[ty][tx];
}

__global__ void adjustRowL_kernel(float* rowA, float* diag, float* rowI, int n, int k) {
    __shared__ SharedTile diagTile;
    __shared__ SharedTile iTile;
    __shared__ SharedTile aTile;
    const int tx = threadIdx.x;
    const int ty = threadIdx.y;
    const int bx = blockIdx.x;
    const int own = ty * n + TILE * bx + tx;

    const float d = diag[ty * n + tx];
    const float i0 = rowI[own];
    const bool bothMatrices = TILE * bx > k + 1;  // the tile lies right of the diagonal tile
    diagTile[ty][tx] = d;
    iTile[ty][tx] = i0;
    if (bothMatrices) aTile[ty][tx] = rowA[own];
    __syncthreads();
    for (int i = 0; i < TILE - 1; ++i) {
        if (ty > i) {
            const float m = diagTile[ty][i];
            if (bothMatrices) aTile[ty][tx] = subtractProduct(aTile[ty][tx], m, aTile[i][tx]);
            iTile[ty][tx] = subtractProduct(iTile[ty][tx], m, iTile[i][tx]);
        }
        __syncthreads();
    }
    if (bothMatrices) rowA[own] = aTile[ty][tx];
    rowI[own] = iTile[ty][tx];
}

__global__ void adjustRowU_kernel(float* diag, float* rowI, int n, int /*k*/) {
    __shared__ SharedTile diagTile;
    __shared__ SharedTile iTile;
    const int tx = threadIdx.x;
    const int ty = threadIdx.y;
    const int own = ty * n + TILE * blockIdx.x + tx;

    diagTile[ty][tx] = diag[ty * n + tx];
    iTile[ty][tx] = rowI[own];
    __syncthreads();
    for (int i = TILE - 1; i > 0; --i) {
        if (ty < i) iTile[ty][tx] = subtractProduct(iTile[ty][tx], diagTile[ty][i], iTile[i][tx]);
        __syncthreads();
    }
    rowI[own] = iTile[ty][tx];
}

__global__ void eliminateColL_kernel(float* colA, int n, int k) {
    __shared__ float colTile[TILE][TILE];
    __shared__ float diagTile[TILE][TILE];
    const int bx = blockIdx.x;
    if (TILE * bx <= k + 1) return;  // at or above the diagonal tile
    const int tx = threadIdx.x;
    const int ty = threadIdx.y;
    const int own = (TILE * bx + ty) * n + tx;

    diagTile[ty][tx] = colA[(k + ty) * n + tx];
    colTile[ty][tx] = colA[own];
    __syncthreads();
    for (int i = 0; i < TILE; ++i) {
        const float numerator = colTile[ty][i];
        const float pivot = diagTile[i][i];
        __syncthreads();
        const float m = deviceQuotient(numerator, pivot);
        if (tx > i)
            colTile[ty][tx] = subtractProduct(colTile[ty][tx], diagTile[i][tx], m);
        else
            colTile[ty][i] = m;
        __syncthreads();
    }
    colA[own] = colTile[ty][tx];
}

__global__ void eliminateColU_kernel(float* colA, int n, int k) {
    __shared__ float colTile[TILE][TILE];
    __shared__ float diagTile[TILE][TILE];
    const int bx = blockIdx.x;
    if (TILE * bx >= k) return;  // at or below the diagonal tile
    const int tx = threadIdx.x;
    const int ty = threadIdx.y;
    const int own = (TILE * bx + ty) * n + tx;

    diagTile[ty][tx] = colA[(k + ty) * n + tx];
    colTile[ty][tx] = colA[own];
    __syncthreads();
    for (int i = TILE - 1; i >= 0; --i) {
        const float numerator = colTile[ty][i];
        const float pivot = diagTile[i][i];
        __syncthreads();
        const float m = deviceQuotient(numerator, pivot);
        if (tx < i)
            colTile[ty][tx] = subtractProduct(colTile[ty][tx], diagTile[i][tx], m);
        else
            colTile[ty][i] = m;
        __syncthreads();
    }
    colA[own] = colTile[ty][tx];
}

__global__ void eliminateRestL_kernel(float* A, float* I, int n, int k) {
    const int firstRow = TILE * blockIdx.y;
    const int firstCol = TILE * blockIdx.x;
    const RestPath path = k + 1 < firstCol && k + 1 < firstRow ? RestPath::both
                          : k + 1 < firstRow                   ? RestPath::inverseOnly
                                                               : RestPath::none;
    eliminateRest(A, I, n, k, path, AscendingSteps{});
}

__global__ void eliminateRestU_kernel(float* A, float* I, int n, int k) {
    const int firstRow = TILE * blockIdx.y;
    const int firstCol = TILE * blockIdx.x;
    const RestPath path = firstCol + 1 < k && firstRow + 1 < k ? RestPath::both
                          : firstRow < k                       ? RestPath::inverseOnly
                                                               : RestPath::none;
    eliminateRest(A, I, n, k, path, DescendingSteps{});
}

__global__ void normalizeDiag_kernel(float* rowA, float* rowI, int n, int k) {
    __shared__ float rowDiag[TILE];
    const int tx = threadIdx.x;
    const int ty = threadIdx.y;

    if (tx == ty) rowDiag[ty] = rowA[ty * n + k + tx];
    __syncthreads();
    const int c = blockIdx.x * TILE + tx;
    rowI[ty * n + c] = deviceQuotient(rowI[ty * n + c], rowDiag[ty]);
}

}  // namespace KORVANE_GPU_NAMESPACE
}  // namespace kv
