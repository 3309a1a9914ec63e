// Host Gauss-Jordan inverter: elimination of [A | I] without pivoting.
//
// Every value stored in the working matrix is a float; the arithmetic between
// a load and a store is done in double and rounded to float at the store.
// Each element receives exactly the updates, in exactly the order, of the
// plain algorithm: pivot i subtracts multiplier(B[r][i], B[i][i]) times row
// i from every row r below it, then from every row above it. The pivots
// are taken in panels so that a row is loaded once for a whole panel, and
// updates that provably leave every output bit alone are skipped.
#pragma once

#include "rowKernels.h"

#include <cstddef>
#include <optional>

namespace kv {

// Bytes of the n x 2n working matrix, or nothing when that does not fit in
// size_t.
std::optional<std::size_t> workingBytes(int n);

// Inverts the n x n matrix at input into output (n > 0, both non-null; they
// may be the same buffer). Returns KORVANE_OK, KORVANE_ENOMEM or
// KORVANE_EINVAL; output is written only on KORVANE_OK.
int cpuInvert(const float* input, float* output, int n);

// Pivots per panel.
inline constexpr std::size_t panelRows = 64;

// What the steps need beside the working matrix: O(n * panelRows).
struct Workspace {
    double* panel;        // panelRows rows of w doubles: a panel's pivot rows
    double* nextPanel;    // the same for the next panel, made ready meanwhile
    Magnitudes* bounds;   // per 64 columns: the magnitudes of the panel's pivot values
    Magnitudes* nextBounds;
    std::size_t stride;   // doubles from one pivot row to the next
    double* multipliers;  // n rows of panelRows: each row's multipliers
    std::size_t* ends;    // per row: from this column on, the row holds +0
    unsigned threads;     // to share rows out to

    double* pivot(std::size_t slot) const { return panel + slot * stride; }
};

// Doubles from one pivot row to the next for rows of w: a cache line more
// than w, so that the same columns of the pivot rows fall into different
// cache sets and a block of them stays in the cache.
inline std::size_t pivotStride(std::size_t w) { return w + 8; }

// The steps of cpuInvert on the working matrix B of n rows of w = 2n floats.
void buildAugmented(float* B, const float* input, int n, std::size_t w, const Workspace& ws);
void eliminateBelow(float* B, int n, std::size_t w, const Workspace& ws);
void eliminateAbove(float* B, int n, std::size_t w, const Workspace& ws);
void normalizeRows(float* B, int n, std::size_t w, const Workspace& ws);
void copyOut(const float* B, float* output, int n, std::size_t w, const Workspace& ws);

}  // namespace kv
