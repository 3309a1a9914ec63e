// Test matrices and measures shared by the suites.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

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

// max |A X - I| over all elements, accumulated in double.
inline double residual(const std::vector<float>& a, const std::vector<float>& x, int n) {
    const auto un = static_cast<std::size_t>(n);
    double worst = 0.0;
    std::vector<double> row(un);
    for (std::size_t i = 0; i < un; ++i) {
        std::fill(row.begin(), row.end(), 0.0);
        row[i] = -1.0;
        for (std::size_t k = 0; k < un; ++k) {
            const double aik = a[i * un + k];
            for (std::size_t j = 0; j < un; ++j) row[j] += aik * double(x[k * un + j]);
        }
        for (double v : row)
            if (!(std::abs(v) <= worst)) worst = std::abs(v);  // lets a NaN through
    }
    return worst;
}

// Equal as stored values: the same bits, except that any NaN equals any NaN.
inline bool sameValue(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

}  // namespace kvtest
