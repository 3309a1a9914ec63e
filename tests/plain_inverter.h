// The host inverter written as plainly as it can be: every pivot updates
// every element of every other row, in order. The library's inverter must
// give exactly its bits.
#pragma once

#include <cstddef>
#include <type_traits>
#include <vector>

namespace kvtest {

// How each update is rounded to float precision: through a float, as the
// library does, or by splitting the double, which agrees only while every
// value stays in the float range. The second shows that a test matrix is
// one where the library's guard on splitting decides the result.
enum class Rounding { conversions, split };

// What the working matrix holds: floats, or doubles of float precision
// that may lie beyond the float range.
template <Rounding rounding>
using PlainValue = std::conditional_t<rounding == Rounding::conversions, float, double>;

template <Rounding rounding>
PlainValue<rounding> rounded(double v) {
    if constexpr (rounding == Rounding::conversions) {
        return static_cast<float>(v);
    } else {
        const double c = v * (0x1p29 + 1.0);
        return c - (c - v);
    }
}

inline double plainMultiplier(double numerator, double pivot) {
    if (pivot == 0.0) return 0.0;
    return static_cast<float>(numerator / pivot);
}

template <Rounding rounding>
void plainEliminate(std::vector<PlainValue<rounding>>& B, std::size_t w, std::size_t pivot, std::size_t row) {
    const auto* p = &B[pivot * w];
    auto* r = &B[row * w];
    const double f = plainMultiplier(r[pivot], p[pivot]);
    for (std::size_t j = 0; j < w; ++j) r[j] = rounded<rounding>(double(r[j]) - f * double(p[j]));
}

template <Rounding rounding = Rounding::conversions>
std::vector<float> plainInverse(const std::vector<float>& a, int n) {
    const auto un = static_cast<std::size_t>(n);
    const std::size_t w = 2 * un;
    std::vector<PlainValue<rounding>> B(un * w, 0);
    for (std::size_t i = 0; i < un; ++i) {
        for (std::size_t j = 0; j < un; ++j) B[i * w + j] = a[i * un + j];
        B[i * w + un + i] = 1;
    }
    for (std::size_t i = 0; i < un; ++i)
        for (std::size_t r = i + 1; r < un; ++r) plainEliminate<rounding>(B, w, i, r);
    for (std::size_t i = un; i-- > 1;)
        for (std::size_t r = 0; r < i; ++r) plainEliminate<rounding>(B, w, i, r);
    std::vector<float> x(un * un);
    for (std::size_t i = 0; i < un; ++i) {
        const double d = B[i * w + i];
        for (std::size_t j = 0; j < un; ++j) x[i * un + j] = static_cast<float>(double(B[i * w + un + j]) / d);
    }
    return x;
}

}  // namespace kvtest
