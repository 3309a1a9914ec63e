// The ten kernels of the blocked Gauss-Jordan inversion on 16 x 16 tiles.
//
// Every kernel but GPUsetIdentity runs blocks of 16 x 16 threads, thread
// (tx, ty) owning element (ty, tx) of a tile. Pointers arrive already offset
// to the first element a kernel needs; n is the row stride of both matrices
// and k the first row and column of the step's diagonal tile. Nothing is
// bounds-checked: every launch touches whole tiles inside the matrix.
//
// KORVANE_GPU_NAMESPACE names the back-end these are compiled for, so that
// the real and the emulated kernels can live in one library.
#pragma once

#include <cuda_runtime.h>

namespace kv {
namespace KORVANE_GPU_NAMESPACE {

constexpr int TILE = 16;         // tile edge, thread-block edge, sweep step
constexpr int TILE_STRIDE = 17;  // padded row of a shared tile

// Grid nb x 1, block 16 x 1: ones on the diagonal of the cleared I.
__global__ void GPUsetIdentity(float* I, int n);

// Grid 1 x 1: factorises the diagonal tile in place, forward (L below the
// diagonal, U on and above it) or backward (V above, W on and below).
__global__ void eliminateBlockL_kernel(float* diag, int n);
__global__ void eliminateBlockU_kernel(float* diag, int n);

// Grid nb x 1: applies L^-1 (forward) or V^-1 (backward) to the pivot row band.
__global__ void adjustRowL_kernel(float* rowA, float* diag, float* rowI, int n, int k);
__global__ void adjustRowU_kernel(float* diag, float* rowI, int n, int k);

// Grid nb x 1: turns the pivot column's tiles beyond the diagonal into
// multiplier tiles, A(J, K) U^-1 (forward) or A(J, K) W^-1 (backward).
__global__ void eliminateColL_kernel(float* colA, int n, int k);
__global__ void eliminateColU_kernel(float* colA, int n, int k);

// Grid nb x nb: subtracts multiplier tile times pivot row band from every
// row band beyond the pivot.
__global__ void eliminateRestL_kernel(float* A, float* I, int n, int k);
__global__ void eliminateRestU_kernel(float* A, float* I, int n, int k);

// Grid nb x 1: divides the 16 rows of I from row k by the diagonal of A.
__global__ void normalizeDiag_kernel(float* rowA, float* rowI, int n, int k);

}  // namespace KORVANE_GPU_NAMESPACE
}  // namespace kv
