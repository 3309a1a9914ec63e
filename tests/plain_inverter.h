// The host inverter written as plainly as it can be: every pivot updates
// every element of every other row, in order. The library's inverter must
// give exactly its bits.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

namespace kvtest {

inline float plainMultiplier(float numerator, float pivot) {
    if (pivot == 0.0f) return 0.0f;
    return static_cast<float>(static_cast<double>(numerator) / static_cast<double>(pivot));
}

inline void plainEliminate(std::vector<float>& B, std::size_t w, std::size_t pivot, std::size_t row) {
    const float* p = &B[pivot * w];
    float* r = &B[row * w];
    const double f = plainMultiplier(r[pivot], p[pivot]);
    for (std::size_t j = 0; j < w; ++j) r[j] = static_cast<float>(static_cast<double>(r[j]) - f * double(p[j]));
}

inline std::vector<float> plainInverse(const std::vector<float>& a, int n) {
    const auto un = static_cast<std::size_t>(n);
    const std::size_t w = 2 * un;
    std::vector<float> B(un * w, 0.0f);
    for (std::size_t i = 0; i < un; ++i) {
        std::memcpy(&B[i * w], &a[i * un], un * sizeof(float));
        B[i * w + un + i] = 1.0f;
    }
    for (std::size_t i = 0; i < un; ++i)
        for (std::size_t r = i + 1; r < un; ++r) plainEliminate(B, w, i, r);
    for (std::size_t i = un; i-- > 1;)
        for (std::size_t r = 0; r < i; ++r) plainEliminate(B, w, i, r);
    std::vector<float> x(un * un);
    for (std::size_t i = 0; i < un; ++i) {
        const double d = B[i * w + i];
        for (std::size_t j = 0; j < un; ++j) x[i * un + j] = static_cast<float>(double(B[i * w + un + j]) / d);
    }
    return x;
}

}  // namespace kvtest
