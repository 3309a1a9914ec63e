// Host Gauss-Jordan inverter: elimination of [A | I] without pivoting.
//
// Every value stored in the working matrix is a float; the arithmetic between
// a load and a store is done in double and rounded to float at the store.
#pragma once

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

// The steps of cpuInvert on the working matrix B of n rows of w = 2n floats.
void buildAugmented(float* B, const float* input, int n, std::size_t w);
void eliminateBelow(float* B, int n, std::size_t w);
void eliminateAbove(float* B, int n, std::size_t w);
void normalizeRows(float* B, int n, std::size_t w);

}  // namespace kv
