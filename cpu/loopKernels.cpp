// The loop form of the kernels, compiled once for each vector unit with
// KORVANE_LOOP_UNIT naming it (portable, sse2, avx2, avx512). Each copy
// lives in a namespace of its own and includes no header whose inline
// functions another copy might supply in its place.
//
// A kernel reads as its CUDA twin does, a comment marking each barrier;
// between two barriers the threads' work is a loop over ty and tx, tx
// innermost: one tile row, 16 floats.
#include "loopKernels.h"

#define KORVANE_LOOP_CONCAT2(a, b) a##b
#define KORVANE_LOOP_CONCAT(a, b) KORVANE_LOOP_CONCAT2(a, b)

namespace kv::cpu {
namespace KORVANE_LOOP_UNIT {

namespace {

constexpr int TILE = 16;

using Tile = float[TILE][TILE];

// x / y as the CUDA kernels divide: x times the correctly rounded
// reciprocal of y, both first scaled by 0.25 when |y| > 2^126, so that the
// reciprocal stays normal. Written with selects, so that it vectorises.
inline float deviceQuotient(float x, float y) {
    const bool large = y > 0x1p126f || y < -0x1p126f;
    x = large ? x * 0.25f : x;
    y = large ? y * 0.25f : y;
    return x * (1.0f / y);
}

// c - a * b, the product rounded before the subtraction (the library is
// built without contraction).
inline float subtractProduct(float c, float a, float b) { return c - a * b; }

inline void load(Tile& t, const float* from, int n) {
    for (int ty = 0; ty < TILE; ++ty)
        for (int tx = 0; tx < TILE; ++tx) t[ty][tx] = from[ty * n + tx];
}

inline void store(float* to, int n, const Tile& t) {
    for (int ty = 0; ty < TILE; ++ty)
        for (int tx = 0; tx < TILE; ++tx) to[ty * n + tx] = t[ty][tx];
}

// restTile[ty][tx] -= multTile[ty][j] * rowTile[j][tx] for the 16 j from
// first by delta (ascending or descending), each step rounded and stored.
inline void tileUpdate(Tile& restTile, const Tile& multTile, const Tile& rowTile, int first, int delta) {
    for (int ty = 0; ty < TILE; ++ty)
        for (int step = 0, j = first; step < TILE; ++step, j += delta) {
            const float m = multTile[ty][j];
            for (int tx = 0; tx < TILE; ++tx) restTile[ty][tx] = subtractProduct(restTile[ty][tx], m, rowTile[j][tx]);
        }
}

// The block of a trailing update: both matrices, dI alone, or nothing.
enum class RestPath { both, inverseOnly, none };

// The steps of the update go from first by delta.
void eliminateRest(Block b, float* A, float* I, int n, int k, RestPath path, int first, int delta) {
    if (path == RestPath::none) return;
    alignas(64) Tile rowTile, multTile, restTile;
    const int firstRow = TILE * int(b.y);
    const int firstCol = TILE * int(b.x);
    const int own = firstRow * n + firstCol;
    const int multiplier = firstRow * n + k;
    const int pivotRow = k * n + firstCol;

    if (path == RestPath::both) {
        load(restTile, A + own, n);
        load(multTile, A + multiplier, n);
        load(rowTile, A + pivotRow, n);
        // __syncthreads()
        tileUpdate(restTile, multTile, rowTile, first, delta);
        // __syncthreads()
        store(A + own, n, restTile);
        // __syncthreads()
        load(restTile, I + own, n);
        load(rowTile, I + pivotRow, n);
        // __syncthreads()
    } else {
        load(multTile, A + multiplier, n);
        load(restTile, I + own, n);
        load(rowTile, I + pivotRow, n);
        // __syncthreads()
    }
    tileUpdate(restTile, multTile, rowTile, first, delta);
    // __syncthreads()
    store(I + own, n, restTile);
}

// Block 16 x 1: one thread a diagonal element.
void setIdentity(Block b, float* I, int n) {
    for (int tx = 0; tx < TILE; ++tx) {
        const int d = int(b.x) * TILE + tx;
        I[d * n + d] = 1.0f;
    }
}

void eliminateBlockL(Block, float* diag, int n) {
    alignas(64) Tile diagTile;
    load(diagTile, diag, n);
    // __syncthreads()
    for (int i = 0; i < TILE - 1; ++i) {
        float numerator[TILE];
        for (int ty = 0; ty < TILE; ++ty) numerator[ty] = diagTile[ty][i];
        const float pivot = diagTile[i][i];
        // __syncthreads()
        for (int ty = i + 1; ty < TILE; ++ty) {
            const float m = deviceQuotient(numerator[ty], pivot);
            for (int tx = 0; tx < TILE; ++tx) {
                const float updated = subtractProduct(diagTile[ty][tx], diagTile[i][tx], m);
                diagTile[ty][tx] = tx > i ? updated : tx == i ? m : diagTile[ty][tx];
            }
        }
        // __syncthreads()
    }
    store(diag, n, diagTile);
}

void eliminateBlockU(Block, float* diag, int n) {
    alignas(64) Tile diagTile;
    load(diagTile, diag, n);
    // __syncthreads()
    for (int i = TILE - 1; i > 0; --i) {
        float numerator[TILE];
        for (int ty = 0; ty < TILE; ++ty) numerator[ty] = diagTile[ty][i];
        const float pivot = diagTile[i][i];
        // __syncthreads()
        for (int ty = 0; ty < i; ++ty) {
            const float m = deviceQuotient(numerator[ty], pivot);
            for (int tx = 0; tx < TILE; ++tx) {
                const float updated = subtractProduct(diagTile[ty][tx], diagTile[i][tx], m);
                diagTile[ty][tx] = tx < i ? updated : tx == i ? m : diagTile[ty][tx];
            }
        }
        // __syncthreads()
    }
    store(diag, n, diagTile);
}

void adjustRowL(Block b, float* rowA, float* diag, float* rowI, int n, int k) {
    alignas(64) Tile diagTile, iTile, aTile;
    const int own = TILE * int(b.x);
    const bool bothMatrices = TILE * int(b.x) > k + 1;  // the tile lies right of the diagonal tile
    load(diagTile, diag, n);
    load(iTile, rowI + own, n);
    if (bothMatrices) load(aTile, rowA + own, n);
    // __syncthreads()
    for (int i = 0; i < TILE - 1; ++i) {
        for (int ty = i + 1; ty < TILE; ++ty) {
            const float m = diagTile[ty][i];
            if (bothMatrices)
                for (int tx = 0; tx < TILE; ++tx) aTile[ty][tx] = subtractProduct(aTile[ty][tx], m, aTile[i][tx]);
            for (int tx = 0; tx < TILE; ++tx) iTile[ty][tx] = subtractProduct(iTile[ty][tx], m, iTile[i][tx]);
        }
        // __syncthreads()
    }
    if (bothMatrices) store(rowA + own, n, aTile);
    store(rowI + own, n, iTile);
}

void adjustRowU(Block b, float* diag, float* rowI, int n, int /*k*/) {
    alignas(64) Tile diagTile, iTile;
    const int own = TILE * int(b.x);
    load(diagTile, diag, n);
    load(iTile, rowI + own, n);
    // __syncthreads()
    for (int i = TILE - 1; i > 0; --i) {
        for (int ty = 0; ty < i; ++ty) {
            const float m = diagTile[ty][i];
            for (int tx = 0; tx < TILE; ++tx) iTile[ty][tx] = subtractProduct(iTile[ty][tx], m, iTile[i][tx]);
        }
        // __syncthreads()
    }
    store(rowI + own, n, iTile);
}

// Threads with tx < i (forward) or tx > i (backward) all store the same
// multiplier to colTile[ty][i], and thread (ty, i) does too: each row's
// element i becomes the multiplier, the elements beyond i are updated.
void eliminateColL(Block b, float* colA, int n, int k) {
    if (TILE * int(b.x) <= k + 1) return;  // at or above the diagonal tile
    alignas(64) Tile colTile, diagTile;
    const int own = TILE * int(b.x) * n;
    load(diagTile, colA + k * n, n);
    load(colTile, colA + own, n);
    // __syncthreads()
    for (int i = 0; i < TILE; ++i) {
        float numerator[TILE];
        for (int ty = 0; ty < TILE; ++ty) numerator[ty] = colTile[ty][i];
        const float pivot = diagTile[i][i];
        // __syncthreads()
        for (int ty = 0; ty < TILE; ++ty) {
            const float m = deviceQuotient(numerator[ty], pivot);
            for (int tx = 0; tx < TILE; ++tx) {
                const float updated = subtractProduct(colTile[ty][tx], diagTile[i][tx], m);
                colTile[ty][tx] = tx > i ? updated : tx == i ? m : colTile[ty][tx];
            }
        }
        // __syncthreads()
    }
    store(colA + own, n, colTile);
}

void eliminateColU(Block b, float* colA, int n, int k) {
    if (TILE * int(b.x) >= k) return;  // at or below the diagonal tile
    alignas(64) Tile colTile, diagTile;
    const int own = TILE * int(b.x) * n;
    load(diagTile, colA + k * n, n);
    load(colTile, colA + own, n);
    // __syncthreads()
    for (int i = TILE - 1; i >= 0; --i) {
        float numerator[TILE];
        for (int ty = 0; ty < TILE; ++ty) numerator[ty] = colTile[ty][i];
        const float pivot = diagTile[i][i];
        // __syncthreads()
        for (int ty = 0; ty < TILE; ++ty) {
            const float m = deviceQuotient(numerator[ty], pivot);
            for (int tx = 0; tx < TILE; ++tx) {
                const float updated = subtractProduct(colTile[ty][tx], diagTile[i][tx], m);
                colTile[ty][tx] = tx < i ? updated : tx == i ? m : colTile[ty][tx];
            }
        }
        // __syncthreads()
    }
    store(colA + own, n, colTile);
}

void eliminateRestL(Block b, float* A, float* I, int n, int k) {
    const int firstRow = TILE * int(b.y);
    const int firstCol = TILE * int(b.x);
    const RestPath path = k + 1 < firstCol && k + 1 < firstRow ? RestPath::both
                          : k + 1 < firstRow                   ? RestPath::inverseOnly
                                                               : RestPath::none;
    eliminateRest(b, A, I, n, k, path, 0, 1);
}

void eliminateRestU(Block b, float* A, float* I, int n, int k) {
    const int firstRow = TILE * int(b.y);
    const int firstCol = TILE * int(b.x);
    const RestPath path = firstCol + 1 < k && firstRow + 1 < k ? RestPath::both
                          : firstRow < k                       ? RestPath::inverseOnly
                                                               : RestPath::none;
    eliminateRest(b, A, I, n, k, path, TILE - 1, -1);
}

void normalizeDiag(Block b, float* rowA, float* rowI, int n, int k) {
    float rowDiag[TILE];
    for (int ty = 0; ty < TILE; ++ty) rowDiag[ty] = rowA[ty * n + k + ty];
    // __syncthreads()
    float* band = rowI + int(b.x) * TILE;
    for (int ty = 0; ty < TILE; ++ty)
        for (int tx = 0; tx < TILE; ++tx) band[ty * n + tx] = deviceQuotient(band[ty * n + tx], rowDiag[ty]);
}

}  // namespace

}  // namespace KORVANE_LOOP_UNIT

extern const LoopKernels KORVANE_LOOP_CONCAT(KORVANE_LOOP_UNIT, Kernels);
const LoopKernels KORVANE_LOOP_CONCAT(KORVANE_LOOP_UNIT, Kernels) = {
    KORVANE_LOOP_UNIT::setIdentity,
    KORVANE_LOOP_UNIT::eliminateBlockL,
    KORVANE_LOOP_UNIT::adjustRowL,
    KORVANE_LOOP_UNIT::eliminateColL,
    KORVANE_LOOP_UNIT::eliminateRestL,
    KORVANE_LOOP_UNIT::eliminateBlockU,
    KORVANE_LOOP_UNIT::adjustRowU,
    KORVANE_LOOP_UNIT::eliminateColU,
    KORVANE_LOOP_UNIT::eliminateRestU,
    KORVANE_LOOP_UNIT::normalizeDiag,
};

}  // namespace kv::cpu
