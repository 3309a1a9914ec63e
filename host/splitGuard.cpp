/*
 * Bounds the values a chain of updates can reach, from the largest and smallest magnitudes of its
 * operands, to decide whether rounding by splitting is exact.
 */
#include "splitGuard.h"

#include <cmath>
#include <limits>

namespace kv {

MultiplierBounds multiplierBounds(const double* f, std::size_t count) {
    MultiplierBounds bounds{0.0, std::numeric_limits<double>::infinity()};
    for (std::size_t i = 0; i < count; ++i) {
        const double m = std::fabs(f[i]);
        bounds.sum += m;
        // Zeros are left out, as their products are zero: {0, -2, 0.5} gives sum 2.5 and smallest
        // 0.5.
        if (m != 0.0 && m < bounds.smallest) bounds.smallest = m;
    }
    return bounds;
}

Magnitudes merge(const Magnitudes& a, const Magnitudes& b) {
    // A NaN in b fails the comparison and so is picked too.
    const float largest = std::isnan(a.largest) || a.largest > b.largest ? a.largest : b.largest;
    return {largest, std::fmin(a.smallest, b.smallest)};
}

// The bound keeps a margin of a factor four over what the
// roundings can add, far more than its own rounding errors.
bool splitIsExact(const Magnitudes& x, const Magnitudes& y, const MultiplierBounds& f) {
    const double largest = double(x.largest) + f.sum * double(y.largest);
    return largest <= 0x1p126 && double(x.smallest) >= 0x1p-102 && f.smallest * double(y.smallest) >= 0x1p-78;
}

std::optional<std::uint32_t> largestSplitBits(const Magnitudes& y, const MultiplierBounds& f) {
    const double room = (0x1p126 - f.sum * double(y.largest)) * (1.0 - 0x1p-30);
    // Negated so that a NaN also returns nothing.
    if (!(room >= 0.0) || !(f.smallest * double(y.smallest) >= 0x1p-78)) return std::nullopt;
    const auto largest = static_cast<float>(room);
    // The conversion may round up past room; one less in the bits is the next smaller float.
    return magnitudeBits(largest) - (double(largest) > room ? 1 : 0);
}

}  // namespace kv
