// The ten kernels of GPUGausSeidel.cu in OpenCL C 1.2, line for line, for
// the OpenCL back-end. OpenCL C has no templates, references or local
// arrays outside a kernel's own scope, so the two are twins rather than one
// source; the tests run each kernel on both back-ends and compare the bits.
//
// A pointer parameter of the CUDA kernel is a buffer and an element offset
// here: OpenCL 1.2 has no device addresses to pass.
//
// Built with -cl-fp32-correctly-rounded-divide-sqrt and without
// -cl-mad-enable or -cl-denorms-are-zero, and with contraction off, every
// operation rounds as the CUDA kernels' round-to-nearest intrinsics do.
#pragma OPENCL FP_CONTRACT OFF

#define TILE 16
#define TILE_STRIDE 17

typedef __local float (*SharedTile)[TILE_STRIDE];

// x / y as the hardware divides: x times the reciprocal of y, with both
// scaled down first when y is so large that its reciprocal would be
// subnormal. A zero divisor is not tested.
float deviceQuotient(float x, float y) {
    if (fabs(y) > 0x1p126f) {
        x = x * 0.25f;
        y = y * 0.25f;
    }
    return x * (1.0f / y);
}

// c - a * b, the product rounded before the subtraction.
float subtractProduct(float c, float a, float b) {
    const float product = a * b;
    return c - product;
}

// The block of a trailing update: both matrices, dI alone, or nothing.
enum RestPath { both, inverseOnly, none };

// restTile[ty][tx] -= multTile[ty][j] * rowTile[j][tx] for the 16 j,
// ascending or descending, each step rounded and stored.
void tileUpdate(SharedTile restTile, SharedTile multTile, SharedTile rowTile, int tx, int ty, bool ascending) {
    for (int step = 0; step < TILE; ++step) {
        const int j = ascending ? step : TILE - 1 - step;
        restTile[ty][tx] = subtractProduct(restTile[ty][tx], multTile[ty][j], rowTile[j][tx]);
    }
}

void eliminateRest(__global float* A, __global float* I, int n, int k, enum RestPath path, bool ascending,
                   SharedTile rowTile, SharedTile multTile, SharedTile restTile) {
    if (path == none) return;

    const int tx = get_local_id(0);
    const int ty = get_local_id(1);
    const int firstRow = TILE * get_group_id(1);
    const int firstCol = TILE * get_group_id(0);
    const int own = (firstRow + ty) * n + firstCol + tx;
    const int multiplier = (firstRow + ty) * n + k + tx;
    const int pivotRow = (k + ty) * n + firstCol + tx;

    if (path == both) {
        restTile[ty][tx] = A[own];
        multTile[ty][tx] = A[multiplier];
        rowTile[ty][tx] = A[pivotRow];
        barrier(CLK_LOCAL_MEM_FENCE);
        tileUpdate(restTile, multTile, rowTile, tx, ty, ascending);
        barrier(CLK_LOCAL_MEM_FENCE);
        A[own] = restTile[ty][tx];
        barrier(CLK_LOCAL_MEM_FENCE | CLK_GLOBAL_MEM_FENCE);
        restTile[ty][tx] = I[own];
        rowTile[ty][tx] = I[pivotRow];
        barrier(CLK_LOCAL_MEM_FENCE);
    } else {
        multTile[ty][tx] = A[multiplier];
        restTile[ty][tx] = I[own];
        rowTile[ty][tx] = I[pivotRow];
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    tileUpdate(restTile, multTile, rowTile, tx, ty, ascending);
    barrier(CLK_LOCAL_MEM_FENCE);
    I[own] = restTile[ty][tx];
}

__kernel void GPUsetIdentity(__global float* IBuffer, int IOffset, int n) {
    __global float* I = IBuffer + IOffset;
    const int d = get_group_id(0) * TILE + get_local_id(0);
    I[d * n + d] = 1.0f;
}

__kernel void eliminateBlockL_kernel(__global float* diagBuffer, int diagOffset, int n) {
    __global float* diag = diagBuffer + diagOffset;
    __local float diagTile[TILE][TILE_STRIDE];
    const int tx = get_local_id(0);
    const int ty = get_local_id(1);

    diagTile[ty][tx] = diag[ty * n + tx];
    barrier(CLK_LOCAL_MEM_FENCE);
    for (int i = 0; i < TILE - 1; ++i) {
        const float numerator = diagTile[ty][i];
        const float pivot = diagTile[i][i];
        barrier(CLK_LOCAL_MEM_FENCE);
        if (ty > i && tx > i)
            diagTile[ty][tx] = subtractProduct(diagTile[ty][tx], diagTile[i][tx], deviceQuotient(numerator, pivot));
        else if (ty > i && tx == i)
            diagTile[ty][i] = deviceQuotient(numerator, pivot);
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    diag[ty * n + tx] = diagTile[ty][tx];
}

__kernel void eliminateBlockU_kernel(__global float* diagBuffer, int diagOffset, int n) {
    __global float* diag = diagBuffer + diagOffset;
    __local float diagTile[TILE][TILE_STRIDE];
    const int tx = get_local_id(0);
    const int ty = get_local_id(1);

    diagTile[ty][tx] = diag[ty * n + tx];
    barrier(CLK_LOCAL_MEM_FENCE);
    for (int i = TILE - 1; i > 0; --i) {
        const float numerator = diagTile[ty][i];
        const float pivot = diagTile[i][i];
        barrier(CLK_LOCAL_MEM_FENCE);
        if (ty < i && tx < i)
            diagTile[ty][tx] = subtractProduct(diagTile[ty][tx], diagTile[i][tx], deviceQuotient(numerator, pivot));
        else if (ty < i && tx == i)
            diagTile[ty][i] = deviceQuotient(numerator, pivot);
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    diag[ty * n + tx] = diagTile[ty][tx];
}

__kernel void adjustRowL_kernel(__global float* rowABuffer, int rowAOffset, __global float* diagBuffer,
                                int diagOffset, __global float* rowIBuffer, int rowIOffset, int n, int k) {
    __global float* rowA = rowABuffer + rowAOffset;
    __global float* diag = diagBuffer + diagOffset;
    __global float* rowI = rowIBuffer + rowIOffset;
    __local float diagTile[TILE][TILE_STRIDE];
    __local float iTile[TILE][TILE_STRIDE];
    __local float aTile[TILE][TILE_STRIDE];
    const int tx = get_local_id(0);
    const int ty = get_local_id(1);
    const int bx = get_group_id(0);
    const int own = ty * n + TILE * bx + tx;

    const float d = diag[ty * n + tx];
    const float i0 = rowI[own];
    const bool bothMatrices = TILE * bx > k + 1;  // the tile lies right of the diagonal tile
    diagTile[ty][tx] = d;
    iTile[ty][tx] = i0;
    if (bothMatrices) aTile[ty][tx] = rowA[own];
    barrier(CLK_LOCAL_MEM_FENCE);
    for (int i = 0; i < TILE - 1; ++i) {
        if (ty > i) {
            const float m = diagTile[ty][i];
            if (bothMatrices) aTile[ty][tx] = subtractProduct(aTile[ty][tx], m, aTile[i][tx]);
            iTile[ty][tx] = subtractProduct(iTile[ty][tx], m, iTile[i][tx]);
        }
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    if (bothMatrices) rowA[own] = aTile[ty][tx];
    rowI[own] = iTile[ty][tx];
}

__kernel void adjustRowU_kernel(__global float* diagBuffer, int diagOffset, __global float* rowIBuffer,
                                int rowIOffset, int n, int k) {
    __global float* diag = diagBuffer + diagOffset;
    __global float* rowI = rowIBuffer + rowIOffset;
    __local float diagTile[TILE][TILE_STRIDE];
    __local float iTile[TILE][TILE_STRIDE];
    const int tx = get_local_id(0);
    const int ty = get_local_id(1);
    const int own = ty * n + TILE * get_group_id(0) + tx;

    diagTile[ty][tx] = diag[ty * n + tx];
    iTile[ty][tx] = rowI[own];
    barrier(CLK_LOCAL_MEM_FENCE);
    for (int i = TILE - 1; i > 0; --i) {
        if (ty < i) iTile[ty][tx] = subtractProduct(iTile[ty][tx], diagTile[ty][i], iTile[i][tx]);
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    rowI[own] = iTile[ty][tx];
}

__kernel void eliminateColL_kernel(__global float* colABuffer, int colAOffset, int n, int k) {
    __global float* colA = colABuffer + colAOffset;
    __local float colTile[TILE][TILE];
    __local float diagTile[TILE][TILE];
    const int bx = get_group_id(0);
    if (TILE * bx <= k + 1) return;  // at or above the diagonal tile
    const int tx = get_local_id(0);
    const int ty = get_local_id(1);
    const int own = (TILE * bx + ty) * n + tx;

    diagTile[ty][tx] = colA[(k + ty) * n + tx];
    colTile[ty][tx] = colA[own];
    barrier(CLK_LOCAL_MEM_FENCE);
    for (int i = 0; i < TILE; ++i) {
        const float numerator = colTile[ty][i];
        const float pivot = diagTile[i][i];
        barrier(CLK_LOCAL_MEM_FENCE);
        const float m = deviceQuotient(numerator, pivot);
        if (tx > i)
            colTile[ty][tx] = subtractProduct(colTile[ty][tx], diagTile[i][tx], m);
        else
            colTile[ty][i] = m;
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    colA[own] = colTile[ty][tx];
}

__kernel void eliminateColU_kernel(__global float* colABuffer, int colAOffset, int n, int k) {
    __global float* colA = colABuffer + colAOffset;
    __local float colTile[TILE][TILE];
    __local float diagTile[TILE][TILE];
    const int bx = get_group_id(0);
    if (TILE * bx >= k) return;  // at or below the diagonal tile
    const int tx = get_local_id(0);
    const int ty = get_local_id(1);
    const int own = (TILE * bx + ty) * n + tx;

    diagTile[ty][tx] = colA[(k + ty) * n + tx];
    colTile[ty][tx] = colA[own];
    barrier(CLK_LOCAL_MEM_FENCE);
    for (int i = TILE - 1; i >= 0; --i) {
        const float numerator = colTile[ty][i];
        const float pivot = diagTile[i][i];
        barrier(CLK_LOCAL_MEM_FENCE);
        const float m = deviceQuotient(numerator, pivot);
        if (tx < i)
            colTile[ty][tx] = subtractProduct(colTile[ty][tx], diagTile[i][tx], m);
        else
            colTile[ty][i] = m;
        barrier(CLK_LOCAL_MEM_FENCE);
    }
    colA[own] = colTile[ty][tx];
}

__kernel void eliminateRestL_kernel(__global float* ABuffer, int AOffset, __global float* IBuffer, int IOffset,
                                    int n, int k) {
    __local float rowTile[TILE][TILE_STRIDE];
    __local float multTile[TILE][TILE_STRIDE];
    __local float restTile[TILE][TILE_STRIDE];
    const int firstRow = TILE * get_group_id(1);
    const int firstCol = TILE * get_group_id(0);
    const enum RestPath path = k + 1 < firstCol && k + 1 < firstRow ? both
                               : k + 1 < firstRow                   ? inverseOnly
                                                                    : none;
    eliminateRest(ABuffer + AOffset, IBuffer + IOffset, n, k, path, true, rowTile, multTile, restTile);
}

__kernel void eliminateRestU_kernel(__global float* ABuffer, int AOffset, __global float* IBuffer, int IOffset,
                                    int n, int k) {
    __local float rowTile[TILE][TILE_STRIDE];
    __local float multTile[TILE][TILE_STRIDE];
    __local float restTile[TILE][TILE_STRIDE];
    const int firstRow = TILE * get_group_id(1);
    const int firstCol = TILE * get_group_id(0);
    const enum RestPath path = firstCol + 1 < k && firstRow + 1 < k ? both
                               : firstRow < k                       ? inverseOnly
                                                                    : none;
    eliminateRest(ABuffer + AOffset, IBuffer + IOffset, n, k, path, false, rowTile, multTile, restTile);
}

__kernel void normalizeDiag_kernel(__global float* rowABuffer, int rowAOffset, __global float* rowIBuffer,
                                   int rowIOffset, int n, int k) {
    __global float* rowA = rowABuffer + rowAOffset;
    __global float* rowI = rowIBuffer + rowIOffset;
    __local float rowDiag[TILE];
    const int tx = get_local_id(0);
    const int ty = get_local_id(1);

    if (tx == ty) rowDiag[ty] = rowA[ty * n + k + tx];
    barrier(CLK_LOCAL_MEM_FENCE);
    const int c = get_group_id(0) * TILE + tx;
    rowI[ty * n + c] = deviceQuotient(rowI[ty * n + c], rowDiag[ty]);
}
