#include "accuracy.h"

#include "korvane.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>

namespace kv {
namespace {

// Entry i of the test vector: a sign and a magnitude in [0.5, 1.5) from a
// hash of the index, so that no structure of a matrix lines up with it and
// no random state is involved. A 24-bit fraction keeps the sum exact.
double testVectorEntry(std::size_t i) {
    std::uint64_t z = static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    const double magnitude = 0.5 + static_cast<double>((z >> 8) & 0xFFFFFF) * 0x1p-24;
    return (z >> 63) != 0 ? -magnitude : magnitude;
}

// row · w in double, in one order whatever the vector unit: eight partial
// sums over j mod 8, combined pairwise. Each is a chain of separate
// multiplies and adds, which every vector width computes alike.
double fixedOrderDot(const float* row, const double* w, std::size_t n) {
    constexpr std::size_t lanes = 8;
    double sum[lanes] = {};
    std::size_t j = 0;
    for (; j + lanes <= n; j += lanes)
        for (std::size_t l = 0; l < lanes; ++l) sum[l] += static_cast<double>(row[j + l]) * w[j + l];
    for (std::size_t l = 0; j + l < n; ++l) sum[l] += static_cast<double>(row[j + l]) * w[j + l];
    return ((sum[0] + sum[1]) + (sum[2] + sum[3])) + ((sum[4] + sum[5]) + (sum[6] + sum[7]));
}

}  // namespace

bool AccuracyCheck::allocate(std::size_t n) noexcept {
    n_ = n;
    memory_.reset(new (std::nothrow) double[2 * n]);
    return memory_ != nullptr;
}

void AccuracyCheck::takeImage(const float* a) noexcept {
    for (std::size_t i = 0; i < n_; ++i) v()[i] = testVectorEntry(i);
    for (std::size_t i = 0; i < n_; ++i) u()[i] = fixedOrderDot(a + i * n_, v(), n_);
}

int AccuracyCheck::verdict(const float* x) const noexcept {
    double largest = 0.0;
    for (std::size_t i = 0; i < n_; ++i) largest = std::max(largest, std::abs(v()[i]));
    const double bound = largest / 100.0;
    for (std::size_t i = 0; i < n_; ++i) {
        const double r = fixedOrderDot(x + i * n_, u(), n_) - v()[i];
        if (!(std::abs(r) <= bound)) return KORVANE_EINACCURATE;  // a NaN fails too
    }
    return KORVANE_OK;
}

}  // namespace kv
