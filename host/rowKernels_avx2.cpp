// The kernels with AVX2 and FMA: four doubles a vector. Every update is a
// double fused multiply-add followed by a round trip through float.
#include "rowKernels.h"

#include <immintrin.h>

#if defined(__GNUC__) || defined(__clang__)
#define KORVANE_AVX2 __attribute__((target("avx2,fma")))
#else
#define KORVANE_AVX2
#endif

namespace kv {

namespace {

KORVANE_AVX2 __m256d load(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }
KORVANE_AVX2 void store(float* p, __m256d x) { _mm_storeu_ps(p, _mm256_cvtpd_ps(x)); }
KORVANE_AVX2 __m256d roundToFloat(__m256d x) { return _mm256_cvtps_pd(_mm256_cvtpd_ps(x)); }

// x - f * y, rounded to double by the fused operation and then to float.
KORVANE_AVX2 __m256d subtract(__m256d x, __m256d f, const double* y) {
    return roundToFloat(_mm256_fnmadd_pd(f, _mm256_loadu_pd(y), x));
}

// The same for the last few columns. The tails stay in this file: a call
// into code built without AVX, with the upper halves of the registers in
// use, costs more than the whole update.
KORVANE_AVX2 float subtract(float x, double f, double y) { return static_cast<float>(static_cast<double>(x) - f * y); }

KORVANE_AVX2 void subtractRow(float* row, const double* pivot, double f, std::size_t begin, std::size_t end) {
    const __m256d fv = _mm256_set1_pd(f);
    std::size_t j = begin;
    for (; j + 4 <= end; j += 4) store(row + j, subtract(load(row + j), fv, pivot + j));
    for (; j < end; ++j) row[j] = subtract(row[j], f, pivot[j]);
}

// One update takes about twenty cycles from start to end, so a block of
// columns carries several independent chains of updates, one a vector:
// twelve keep the conversion units busy; narrower blocks take the rest.
template <std::size_t chains>
KORVANE_AVX2 std::size_t subtractBlocks(float* row, const double* pivots, std::size_t stride, const double* f,
                                        std::size_t count, std::size_t j, std::size_t end) {
    for (; j + 4 * chains <= end; j += 4 * chains) {
        __m256d x[chains];
        for (std::size_t c = 0; c < chains; ++c) x[c] = load(row + j + 4 * c);
        for (std::size_t i = 0; i < count; ++i) {
            const __m256d fi = _mm256_broadcast_sd(f + i);
            const double* y = pivots + i * stride + j;
            for (std::size_t c = 0; c < chains; ++c) x[c] = subtract(x[c], fi, y + 4 * c);
        }
        for (std::size_t c = 0; c < chains; ++c) store(row + j + 4 * c, x[c]);
    }
    return j;
}

KORVANE_AVX2 void subtractRows(float* row, const double* pivots, std::size_t stride, const double* f,
                               std::size_t count, std::size_t begin, std::size_t end) {
    std::size_t j = subtractBlocks<12>(row, pivots, stride, f, count, begin, end);
    j = subtractBlocks<4>(row, pivots, stride, f, count, j, end);
    j = subtractBlocks<1>(row, pivots, stride, f, count, j, end);
    for (; j < end; ++j) {
        float x = row[j];
        for (std::size_t i = 0; i < count; ++i) x = subtract(x, f[i], pivots[i * stride + j]);
        row[j] = x;
    }
}

KORVANE_AVX2 void divideRow(float* row, double d, std::size_t begin, std::size_t end) {
    const __m256d dv = _mm256_set1_pd(d);
    std::size_t j = begin;
    for (; j + 4 <= end; j += 4) store(row + j, _mm256_div_pd(load(row + j), dv));
    for (; j < end; ++j) row[j] = static_cast<float>(static_cast<double>(row[j]) / d);
}

}  // namespace

const RowKernels avx2Kernels{Simd::avx2, subtractRow, subtractRows, divideRow};

}  // namespace kv
