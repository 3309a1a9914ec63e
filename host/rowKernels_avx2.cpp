// The kernels with AVX2 and FMA: four doubles a vector. Every update is a
// double fused multiply-add, rounded to float either by a round trip
// through float (avx2ConversionKernels, exact for every value) or by
// splitting (avx2Kernels, where the caller has checked the guard).
#include "rowKernels.h"
#include "splitBarrier.h"

#include <limits>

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

KORVANE_AVX2 __m256d roundToFloat(__m256d v) { return _mm256_cvtps_pd(_mm256_cvtpd_ps(v)); }

// Both round x - f * y to double in the fused operation, then to float.
struct Conversions {
    KORVANE_AVX2 static __m256d subtract(__m256d x, __m256d f, __m256d y) {
        return roundToFloat(_mm256_fnmadd_pd(f, y, x));
    }
};

struct Split {
    KORVANE_AVX2 static __m256d subtract(__m256d x, __m256d f, __m256d y) {
        const __m256d v = _mm256_fnmadd_pd(f, y, x);
        __m256d c = _mm256_mul_pd(v, _mm256_set1_pd(splitter));
        KORVANE_SPLIT_BARRIER(c);
        return _mm256_sub_pd(c, _mm256_sub_pd(c, v));
    }
};

// The same for the last few columns. The tails stay in this file: a call
// into code built without AVX, with the upper halves of the registers in
// use, costs more than the whole update.
KORVANE_AVX2 float subtract(float x, double f, double y) { return static_cast<float>(static_cast<double>(x) - f * y); }

KORVANE_AVX2 void subtractRow(float* row, const double* pivot, double f, std::size_t begin, std::size_t end) {
    const __m256d fv = _mm256_set1_pd(f);
    std::size_t j = begin;
    for (; j + 4 <= end; j += 4) store(row + j, _mm256_fnmadd_pd(fv, _mm256_loadu_pd(pivot + j), load(row + j)));
    for (; j < end; ++j) row[j] = subtract(row[j], f, pivot[j]);
}

// One update takes a dozen cycles or more from start to end, so a block of
// columns carries several independent chains of updates, one a vector:
// twelve fill the sixteen registers; narrower blocks take the rest.
template <class Rounding, std::size_t chains>
KORVANE_AVX2 std::size_t subtractBlocks(float* row, const double* pivots, std::size_t stride, const double* f,
                                        std::size_t count, std::size_t j, std::size_t end) {
    for (; j + 4 * chains <= end; j += 4 * chains) {
        __m256d x[chains];
        for (std::size_t c = 0; c < chains; ++c) x[c] = load(row + j + 4 * c);
        for (std::size_t i = 0; i < count; ++i) {
            const __m256d fi = _mm256_broadcast_sd(f + i);
            const double* y = pivots + i * stride + j;
            for (std::size_t c = 0; c < chains; ++c) x[c] = Rounding::subtract(x[c], fi, _mm256_loadu_pd(y + 4 * c));
        }
        for (std::size_t c = 0; c < chains; ++c) store(row + j + 4 * c, x[c]);
    }
    return j;
}

// The last columns [j, end), fewer than four, in one vector: the lanes
// past the end are neither read nor written. A row's halves may end
// anywhere, so every segment may have such a tail.
template <class Rounding>
KORVANE_AVX2 void subtractTail(float* row, const double* pivots, std::size_t stride, const double* f,
                               std::size_t count, std::size_t j, std::size_t end) {
    if (j >= end) return;
    const __m128i lanes = _mm_cmpgt_epi32(_mm_set1_epi32(static_cast<int>(end - j)), _mm_setr_epi32(0, 1, 2, 3));
    const __m256i wide = _mm256_cvtepi32_epi64(lanes);
    __m256d x = _mm256_cvtps_pd(_mm_maskload_ps(row + j, lanes));
    for (std::size_t i = 0; i < count; ++i)
        x = Rounding::subtract(x, _mm256_broadcast_sd(f + i), _mm256_maskload_pd(pivots + i * stride + j, wide));
    _mm_maskstore_ps(row + j, lanes, _mm256_cvtpd_ps(x));
}

template <class Rounding>
KORVANE_AVX2 void subtractRows(float* row, const double* pivots, std::size_t stride, const double* f,
                               std::size_t count, std::size_t begin, std::size_t end) {
    std::size_t j = subtractBlocks<Rounding, 12>(row, pivots, stride, f, count, begin, end);
    j = subtractBlocks<Rounding, 4>(row, pivots, stride, f, count, j, end);
    j = subtractBlocks<Rounding, 1>(row, pivots, stride, f, count, j, end);
    subtractTail<Rounding>(row, pivots, stride, f, count, j, end);
}

KORVANE_AVX2 void divideRow(float* row, double d, std::size_t begin, std::size_t end) {
    const __m256d dv = _mm256_set1_pd(d);
    std::size_t j = begin;
    for (; j + 4 <= end; j += 4) store(row + j, _mm256_div_pd(load(row + j), dv));
    for (; j < end; ++j) row[j] = static_cast<float>(static_cast<double>(row[j]) / d);
}

KORVANE_AVX2 void widenRows(const float* rows, std::ptrdiff_t rowStride, std::size_t count, double* out,
                            std::size_t outStride, std::size_t columns) {
    for (std::size_t i = 0; i < count; ++i, rows += rowStride, out += outStride) {
        std::size_t j = 0;
        for (; j + 4 <= columns; j += 4) _mm256_storeu_pd(out + j, load(rows + j));
        for (; j < columns; ++j) out[j] = rows[j];
    }
}

KORVANE_AVX2 std::uint32_t lanesMax(__m256i v) {
    alignas(32) std::uint32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), v);
    std::uint32_t m = 0;
    for (std::uint32_t lane : lanes) m = lane > m ? lane : m;
    return m;
}

KORVANE_AVX2 Magnitudes magnitudes(const float* row, std::size_t begin, std::size_t end) {
    const __m256i mask = _mm256_set1_epi32(0x7fffffff);
    const __m256i one = _mm256_set1_epi32(1);
    __m256i largest = _mm256_setzero_si256();
    __m256i smallestLess = _mm256_set1_epi32(-1);
    std::size_t j = begin;
    for (; j + 8 <= end; j += 8) {
        const __m256i bits = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + j)), mask);
        largest = _mm256_max_epu32(largest, bits);
        smallestLess = _mm256_min_epu32(smallestLess, _mm256_sub_epi32(bits, one));
    }
    std::uint32_t top = lanesMax(largest);
    // The least of the lanes is the greatest of their complements.
    std::uint32_t bottom = ~lanesMax(_mm256_xor_si256(smallestLess, _mm256_set1_epi32(-1)));
    for (; j < end; ++j) {
        const std::uint32_t bits = magnitudeBits(row[j]);
        top = bits > top ? bits : top;
        bottom = bits - 1 < bottom ? bits - 1 : bottom;
    }
    return magnitudesOfBits(top, bottom);
}

// The bounds of the multipliers m of four rows so far, one a lane, taking
// in the next, as in multiplierBounds.
struct BoundsOfLanes {
    __m256d sum, smallest;
    KORVANE_AVX2 BoundsOfLanes()
        : sum(_mm256_setzero_pd()), smallest(_mm256_set1_pd(std::numeric_limits<double>::infinity())) {}
    KORVANE_AVX2 void add(__m256d m) {
        m = _mm256_andnot_pd(_mm256_set1_pd(-0.0), m);
        sum = _mm256_add_pd(sum, m);
        const __m256d less = _mm256_and_pd(_mm256_cmp_pd(m, smallest, _CMP_LT_OQ),
                                           _mm256_cmp_pd(m, _mm256_setzero_pd(), _CMP_NEQ_OQ));
        smallest = _mm256_blendv_pd(smallest, m, less);
    }
    KORVANE_AVX2 void store(MultiplierBounds* bounds, std::size_t live) const {
        alignas(32) double sums[4], least[4];
        _mm256_store_pd(sums, sum);
        _mm256_store_pd(least, smallest);
        for (std::size_t l = 0; l < live; ++l) bounds[l] = {sums[l], least[l]};
    }
};

// Four rows a vector, one a lane, so that the divisions and the chain of
// updates between them go four at a time.
KORVANE_AVX2 void multipliers(const float* row, std::size_t rowStride, std::size_t rows, const double* pivots,
                              std::size_t stride, const std::size_t* columns, std::size_t count, double* f,
                              std::size_t fStride, MultiplierBounds* bounds) {
    const auto step = static_cast<long long>(rowStride);
    const __m256i rowIndex = _mm256_setr_epi64x(0, step, 2 * step, 3 * step);
    for (std::size_t r = 0; r < rows; r += 4) {
        const std::size_t live = rows - r >= 4 ? 4 : rows - r;
        const __m128 lanes = _mm_castsi128_ps(
            _mm_cmpgt_epi32(_mm_set1_epi32(static_cast<int>(live)), _mm_setr_epi32(0, 1, 2, 3)));
        const float* block = row + r * rowStride;
        BoundsOfLanes fBounds;
        __m256d x[chainPivots];
#pragma GCC unroll 16
        for (std::size_t i = 0; i < chainPivots; ++i)
            if (i < count)
                x[i] = _mm256_cvtps_pd(_mm256_mask_i64gather_ps(_mm_setzero_ps(), block + columns[i], rowIndex, lanes, 4));
#pragma GCC unroll 16
        for (std::size_t i = 0; i < chainPivots; ++i) {
            if (i >= count) break;
            const double* pivot = pivots + i * stride;
            const double y = pivot[columns[i]];
            x[i] = y == 0.0 ? _mm256_setzero_pd() : roundToFloat(_mm256_div_pd(x[i], _mm256_set1_pd(y)));
#pragma GCC unroll 16
            for (std::size_t c = i + 1; c < chainPivots; ++c)
                if (c < count) x[c] = Conversions::subtract(x[c], x[i], _mm256_set1_pd(pivot[columns[c]]));
            alignas(32) double lane[4];
            _mm256_store_pd(lane, x[i]);
            for (std::size_t l = 0; l < live; ++l) f[(r + l) * fStride + i] = lane[l];
            fBounds.add(x[i]);
        }
        fBounds.store(bounds + r, live);
    }
}

}  // namespace

const RowKernels avx2ConversionKernels{Simd::avx2Conversions, 192, subtractRow, subtractRows<Conversions>, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, divideRow, multipliers, widenRows};
const RowKernels avx2Kernels{Simd::avx2, 48, subtractRow, subtractRows<Conversions>, subtractRows<Split>, nullptr, nullptr, nullptr, magnitudes,
                             divideRow, multipliers, widenRows};

}  // namespace kv
