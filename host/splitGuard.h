// When rounding by splitting is exact for a chain of updates
// x <- float(x - f[i] * y[i]) over a segment of a row.
//
// Every result v of the chain must be zero or of magnitude in [2^-126,
// 2^128 - 2^103). Above: |v| never exceeds max|x| + sum|f| * max|y|, grown
// by at most 2^-23 relative per rounding. Below: x, f and y are floats, so
// every x and every product f * y is a whole multiple of the smallest
// step of its operands; so is every v and every rounded x after it. A
// float's step exceeds 2^-24 times its magnitude, so that smallest step is
// at least 2^-126 when the smallest nonzero |x| is 2^-102 or more and the
// product of the smallest nonzero |f| and |y| is 2^-78 or more.
#pragma once

#include "rowKernels.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kv {

MultiplierBounds multiplierBounds(const double* f, std::size_t count);

// The magnitudes of several ranges together.
Magnitudes merge(const Magnitudes& a, const Magnitudes& b);

// True when the split gives the bits of the conversions for every update
// of a segment whose values have magnitudes x, with pivot values of
// magnitudes y and multipliers f. A NaN anywhere makes it false.
bool splitIsExact(const Magnitudes& x, const Magnitudes& y, const MultiplierBounds& f);

// The same test value by value, for a kernel that checks the values as it
// loads them: with pivot values of magnitudes y and multipliers f, the
// split is exact for a segment whose values all have magnitude bits of at
// most the bits returned and, unless zero, of at least smallestSplitBits.
// Nothing when no values pass. The bound lies a sliver inside what
// splitIsExact allows, so that its own rounding cannot widen it.
inline constexpr std::uint32_t smallestSplitBits = std::bit_cast<std::uint32_t>(0x1p-102f);
std::optional<std::uint32_t> largestSplitBits(const Magnitudes& y, const MultiplierBounds& f);

}  // namespace kv
