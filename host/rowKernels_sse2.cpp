// The kernels with SSE2: two doubles a vector. Without a fused operation
// the exact product is subtracted, which rounds the same way.
#include "rowKernels.h"

#include <emmintrin.h>

#if (defined(__GNUC__) || defined(__clang__)) && !defined(__SSE2__)
// Lets these functions use SSE2 where the build does not enable it for the whole file.
#define KORVANE_SSE2 __attribute__((target("sse2")))
#else
#define KORVANE_SSE2
#endif

namespace kv {

namespace {

// Reads exactly eight bytes at any alignment, so a pair ending at the row's last float touches
// nothing beyond it.
KORVANE_SSE2 __m128d load(const float* p) {
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}
KORVANE_SSE2 void store(float* p, __m128d x) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(_mm_cvtpd_ps(x)));
}

// Going through float after each update is what keeps the bits equal to the portable kernel;
// staying in double would carry extra precision into the next update.
KORVANE_SSE2 __m128d subtract(__m128d x, __m128d f, const double* y) {
    return _mm_cvtps_pd(_mm_cvtpd_ps(_mm_sub_pd(x, _mm_mul_pd(f, _mm_loadu_pd(y)))));
}

KORVANE_SSE2 void subtractRow(float* row, const double* pivot, double f, std::size_t begin, std::size_t end) {
    const __m128d fv = _mm_set1_pd(f);
    std::size_t j = begin;
    for (; j + 2 <= end; j += 2) store(row + j, subtract(load(row + j), fv, pivot + j));
    portableKernels.subtractRow(row, pivot, f, j, end);
}

// Each update of a column waits for the one before it, so eight independent vectors, 16 columns in
// all, give the processor work to overlap.
constexpr std::size_t chains = 8;

KORVANE_SSE2 void subtractRows(float* row, const double* pivots, std::size_t stride, const double* f,
                               std::size_t count, std::size_t begin, std::size_t end) {
    std::size_t j = begin;
    for (; j + 2 * chains <= end; j += 2 * chains) {
        __m128d x[chains];
        for (std::size_t c = 0; c < chains; ++c) x[c] = load(row + j + 2 * c);
        for (std::size_t i = 0; i < count; ++i) {
            const __m128d fi = _mm_set1_pd(f[i]);
            const double* y = pivots + i * stride + j;
            for (std::size_t c = 0; c < chains; ++c) x[c] = subtract(x[c], fi, y + 2 * c);
        }
        for (std::size_t c = 0; c < chains; ++c) store(row + j + 2 * c, x[c]);
    }
    // Starts at j, not begin: the columns before j already hold their updates and would be reduced
    // twice. At most 15 remain.
    portableKernels.subtractRows(row, pivots, stride, f, count, j, end);
}

KORVANE_SSE2 void divideRow(float* row, double d, std::size_t begin, std::size_t end) {
    const __m128d dv = _mm_set1_pd(d);
    std::size_t j = begin;
    // A true division rounds as the portable kernel does; multiplying by 1 / d would round once
    // more and could change the last bit.
    for (; j + 2 <= end; j += 2) store(row + j, _mm_div_pd(load(row + j), dv));
    portableKernels.divideRow(row, d, j, end);
}

KORVANE_SSE2 void widenRows(const float* rows, std::ptrdiff_t rowStride, std::size_t count, double* out,
                            std::size_t outStride, std::size_t columns) {
    for (std::size_t i = 0; i < count; ++i, rows += rowStride, out += outStride) {
        std::size_t j = 0;
        for (; j + 2 <= columns; j += 2) _mm_storeu_pd(out + j, load(rows + j));
        for (; j < columns; ++j) out[j] = rows[j];
    }
}

}  // namespace

const RowKernels sse2Kernels{Simd::sse2, 192, subtractRow, subtractRows, nullptr, nullptr, nullptr, nullptr, nullptr,
                             divideRow, nullptr, widenRows};

}  // namespace kv
