// Test matrices and measures shared by the suites.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../tools/residual.h"

namespace kvtest {

// A small generator with the same sequence on every platform, unlike the
// standard distributions.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}

    // Uniform in [-1, 1), with 24 random bits.
    float symmetric() {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        const auto bits = static_cast<std::int32_t>(state_ >> 40) - (1 << 23);
        return static_cast<float>(bits) * 0x1p-23f;
    }

private:
    std::uint64_t state_;
};

// Random entries in [-1, 1) plus n on the diagonal: strictly diagonally
// dominant, so elimination without pivoting is stable.
inline std::vector<float> diagonallyDominant(int n, std::uint64_t seed) {
    Random random(seed);
    const auto un = static_cast<std::size_t>(n);
    std::vector<float> a(un * un);
    for (std::size_t i = 0; i < un; ++i)
        for (std::size_t j = 0; j < un; ++j) a[i * un + j] = random.symmetric() + (i == j ? float(n) : 0.0f);
    return a;
}

// max |A X - I| over all elements, the measure the command-line program
// reports.
using kvtool::residual;

// Whether no value is infinite or NaN.
inline bool allFinite(const std::vector<float>& values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// Equal as stored values: the same bits, except that any NaN equals any NaN.
inline bool sameValue(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

}  // namespace kvtest
