// The kernels in plain C++: the reference for the vector versions.
#include "rowKernels.h"

namespace kv {

namespace {

// When f and y hold float values, their product needs at most 48 significant bits and is exact in
// a double, so only the difference and the conversion to float round.
float subtract(float x, double f, double y) { return static_cast<float>(static_cast<double>(x) - f * y); }

void subtractRow(float* row, const double* pivot, double f, std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j) row[j] = subtract(row[j], f, pivot[j]);
}

// Sixteen columns at a time, so that the compiler can keep them in vector
// registers through all the updates.
constexpr std::size_t block = 16;

// Gives the bits of count calls of subtractRow in order of i: each column depends on itself alone
// and is rounded to float after every update. The multipliers must be final beforehand, since none
// is derived from the row here.
void subtractRows(float* row, const double* pivots, std::size_t stride, const double* f, std::size_t count,
                  std::size_t begin, std::size_t end) {
    std::size_t j = begin;
    // With begin 3 and end 40, blocks start at 3 and 19, and the loop below takes columns 35 to
    // 39.
    for (; j + block <= end; j += block) {
        float x[block];
        for (std::size_t c = 0; c < block; ++c) x[c] = row[j + c];
        for (std::size_t i = 0; i < count; ++i) {
            const double* y = pivots + i * stride + j;
            for (std::size_t c = 0; c < block; ++c) x[c] = subtract(x[c], f[i], y[c]);
        }
        for (std::size_t c = 0; c < block; ++c) row[j + c] = x[c];
    }
    for (; j < end; ++j) {
        float x = row[j];
        for (std::size_t i = 0; i < count; ++i) x = subtract(x, f[i], pivots[i * stride + j]);
        row[j] = x;
    }
}

void divideRow(float* row, double d, std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j) row[j] = static_cast<float>(static_cast<double>(row[j]) / d);
}

// The signed rowStride lets the source rows be walked backwards while out fills forwards.
void widenRows(const float* rows, std::ptrdiff_t rowStride, std::size_t count, double* out, std::size_t outStride,
               std::size_t columns) {
    for (std::size_t i = 0; i < count; ++i, rows += rowStride)
        for (std::size_t j = 0; j < columns; ++j) out[i * outStride + j] = rows[j];
}

}  // namespace

const RowKernels portableKernels{Simd::portable, 192, subtractRow, subtractRows, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, divideRow, nullptr, widenRows};

}  // namespace kv
