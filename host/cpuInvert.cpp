#include "cpuInvert.h"

#include "korvane.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace kv {

namespace {

// Multiplier that eliminates `numerator` against `pivot`: a pivot equal to
// zero (either sign) leaves the column alone.
float multiplier(float numerator, float pivot) {
    if (pivot == 0.0f) return 0.0f;
    return static_cast<float>(static_cast<double>(numerator) / static_cast<double>(pivot));
}

// row[j] -= f * pivotRow[j] over the whole row. The product of two floats is
// exact in double, so only the difference is rounded: to double, then to
// float at the store.
void subtractRow(float* row, const float* pivotRow, float f, std::size_t w) {
    const double fd = f;
    for (std::size_t j = 0; j < w; ++j)
        row[j] = static_cast<float>(static_cast<double>(row[j]) - fd * static_cast<double>(pivotRow[j]));
}

void eliminate(float* B, std::size_t w, std::size_t pivot, std::size_t row) {
    const float* pivotRow = B + pivot * w;
    float* target = B + row * w;
    subtractRow(target, pivotRow, multiplier(target[pivot], pivotRow[pivot]), w);
}

}  // namespace

std::optional<std::size_t> workingBytes(int n) {
    constexpr std::size_t elementBytes = 2 * sizeof(float);  // A and I side by side
    const auto rows = static_cast<std::size_t>(n);
    if (rows != 0 && rows > std::numeric_limits<std::size_t>::max() / elementBytes / rows) return std::nullopt;
    return elementBytes * rows * rows;
}

void buildAugmented(float* B, const float* input, int n, std::size_t w) {
    const auto un = static_cast<std::size_t>(n);
    for (std::size_t i = 0; i < un; ++i) {
        float* row = B + i * w;
        std::memcpy(row, input + i * un, un * sizeof(float));
        std::memset(row + un, 0, un * sizeof(float));
        row[un + i] = 1.0f;
    }
}

void eliminateBelow(float* B, int n, std::size_t w) {
    const auto un = static_cast<std::size_t>(n);
    for (std::size_t i = 0; i < un; ++i)
        for (std::size_t r = i + 1; r < un; ++r) eliminate(B, w, i, r);
}

void eliminateAbove(float* B, int n, std::size_t w) {
    const auto un = static_cast<std::size_t>(n);
    for (std::size_t i = un; i-- > 1;)
        for (std::size_t r = 0; r < i; ++r) eliminate(B, w, i, r);
}

void normalizeRows(float* B, int n, std::size_t w) {
    const auto un = static_cast<std::size_t>(n);
    for (std::size_t i = 0; i < un; ++i) {
        float* row = B + i * w;
        const double d = row[i];
        for (std::size_t j = 0; j < w; ++j) row[j] = static_cast<float>(static_cast<double>(row[j]) / d);
    }
}

int cpuInvert(const float* input, float* output, int n) {
    const std::optional<std::size_t> bytes = workingBytes(n);
    if (!bytes) return KORVANE_EINVAL;
    auto* B = static_cast<float*>(std::malloc(*bytes));
    if (B == nullptr) return KORVANE_ENOMEM;

    const auto un = static_cast<std::size_t>(n);
    const std::size_t w = 2 * un;
    buildAugmented(B, input, n, w);
    eliminateBelow(B, n, w);
    eliminateAbove(B, n, w);
    normalizeRows(B, n, w);
    for (std::size_t i = 0; i < un; ++i) std::memcpy(output + i * un, B + i * w + un, un * sizeof(float));

    std::free(B);
    return KORVANE_OK;
}

}  // namespace kv
