// The kernels with AVX-512 F and DQ: eight doubles a vector and 32
// registers. The updates round by splitting where the caller has checked
// the guard, by a round trip through float elsewhere.
#include "rowKernels.h"
#include "splitBarrier.h"
#include "splitGuard.h"

#include <iterator>
#include <limits>

#include <immintrin.h>

#if defined(__GNUC__) || defined(__clang__)
#define KORVANE_AVX512 __attribute__((target("avx512f,avx512dq,avx2,fma")))
#else
#define KORVANE_AVX512
#endif

namespace kv {

namespace {

KORVANE_AVX512 __m512d load(const float* p) { return _mm512_cvtps_pd(_mm256_loadu_ps(p)); }
KORVANE_AVX512 void store(float* p, __m512d x) { _mm256_storeu_ps(p, _mm512_cvtpd_ps(x)); }

KORVANE_AVX512 __m512d roundToFloat(__m512d v) { return _mm512_cvtps_pd(_mm512_cvtpd_ps(v)); }

struct Conversions {
    KORVANE_AVX512 static __m512d subtract(__m512d x, __m512d f, __m512d y) {
        return roundToFloat(_mm512_fnmadd_pd(f, y, x));
    }
};

struct Split {
    KORVANE_AVX512 static __m512d subtract(__m512d x, __m512d f, __m512d y) {
        const __m512d v = _mm512_fnmadd_pd(f, y, x);
        __m512d c = _mm512_mul_pd(v, _mm512_set1_pd(splitter));
        KORVANE_SPLIT_BARRIER(c);
        return _mm512_sub_pd(c, _mm512_sub_pd(c, v));
    }
};

KORVANE_AVX512 float subtract(float x, double f, double y) {
    return static_cast<float>(static_cast<double>(x) - f * y);
}

KORVANE_AVX512 void subtractRow(float* row, const double* pivot, double f, std::size_t begin, std::size_t end) {
    const __m512d fv = _mm512_set1_pd(f);
    std::size_t j = begin;
    for (; j + 8 <= end; j += 8) store(row + j, _mm512_fnmadd_pd(fv, _mm512_loadu_pd(pivot + j), load(row + j)));
    for (; j < end; ++j) row[j] = subtract(row[j], f, pivot[j]);
}

// A split update is a chain of four operations, about thirteen cycles:
// sixteen chains of eight columns keep the pipes busy and leave registers
// for the multiplier and the temporaries.
template <class Rounding, std::size_t chains>
KORVANE_AVX512 std::size_t subtractBlocks(float* row, const double* pivots, std::size_t stride, const double* f,
                                          std::size_t count, std::size_t j, std::size_t end) {
    for (; j + 8 * chains <= end; j += 8 * chains) {
        __m512d x[chains];
        for (std::size_t c = 0; c < chains; ++c) x[c] = load(row + j + 8 * c);
        for (std::size_t i = 0; i < count; ++i) {
            const __m512d fi = _mm512_set1_pd(f[i]);
            const double* y = pivots + i * stride + j;
            for (std::size_t c = 0; c < chains; ++c) x[c] = Rounding::subtract(x[c], fi, _mm512_loadu_pd(y + 8 * c));
        }
        for (std::size_t c = 0; c < chains; ++c) store(row + j + 8 * c, x[c]);
    }
    return j;
}

// The last columns [j, end), fewer than eight, in one vector: the lanes
// past the end are neither read nor written. A row's halves may end
// anywhere, so every segment may have such a tail.
template <class Rounding>
KORVANE_AVX512 void subtractTail(float* row, const double* pivots, std::size_t stride, const double* f,
                                 std::size_t count, std::size_t j, std::size_t end) {
    if (j >= end) return;
    const auto lanes = static_cast<__mmask8>((1u << (end - j)) - 1);
    __m512d x = _mm512_cvtps_pd(_mm512_castps512_ps256(_mm512_maskz_loadu_ps(lanes, row + j)));
    for (std::size_t i = 0; i < count; ++i)
        x = Rounding::subtract(x, _mm512_set1_pd(f[i]), _mm512_maskz_loadu_pd(lanes, pivots + i * stride + j));
    _mm512_mask_storeu_ps(row + j, lanes, _mm512_castps256_ps512(_mm512_cvtpd_ps(x)));
}

template <class Rounding>
KORVANE_AVX512 void subtractRows(float* row, const double* pivots, std::size_t stride, const double* f,
                                 std::size_t count, std::size_t begin, std::size_t end) {
    std::size_t j = subtractBlocks<Rounding, 16>(row, pivots, stride, f, count, begin, end);
    j = subtractBlocks<Rounding, 8>(row, pivots, stride, f, count, j, end);
    j = subtractBlocks<Rounding, 4>(row, pivots, stride, f, count, j, end);
    j = subtractBlocks<Rounding, 1>(row, pivots, stride, f, count, j, end);
    subtractTail<Rounding>(row, pivots, stride, f, count, j, end);
}

// Whether the guard allows every value of row[0, 64): magnitude bits of at
// most `largest`, and zero or at least smallestSplitBits. Zero minus one
// wraps round to the top, as in magnitudes.
KORVANE_AVX512 bool splitAllows(const float* row, __m512i largest) {
    const __m512i mask = _mm512_set1_epi32(0x7fffffff);
    const __m512i one = _mm512_set1_epi32(1);
    const __m512i smallestLess = _mm512_set1_epi32(static_cast<int>(smallestSplitBits - 1));
    __mmask16 allowed = 0xffff;
    for (std::size_t c = 0; c < 4; ++c) {
        const __m512i bits = _mm512_and_si512(_mm512_loadu_si512(row + 16 * c), mask);
        allowed &= _mm512_cmple_epu32_mask(bits, largest) &
                   _mm512_cmpge_epu32_mask(_mm512_sub_epi32(bits, one), smallestLess);
    }
    return allowed == 0xffff;
}

// Two rows through the same columns: each pivot value loaded feeds both,
// which halves what the pivot rows take from the cache. Eight vectors a
// row make the sixteen chains. The guard's test on the values just loaded
// spares the callers a pass of their own over the rows.
KORVANE_AVX512 std::size_t subtractRowPairSplit(float* row0, float* row1, const double* pivots, std::size_t stride,
                                                const double* f0, const double* f1, std::size_t count,
                                                std::size_t begin, std::size_t end, std::uint32_t largest0,
                                                std::uint32_t largest1) {
    constexpr std::size_t vectors = 8;
    const __m512i limit0 = _mm512_set1_epi32(static_cast<int>(largest0));
    const __m512i limit1 = _mm512_set1_epi32(static_cast<int>(largest1));
    std::size_t j = begin;
    for (; j + 8 * vectors <= end && splitAllows(row0 + j, limit0) && splitAllows(row1 + j, limit1);
         j += 8 * vectors) {
        __m512d x0[vectors], x1[vectors];
        for (std::size_t c = 0; c < vectors; ++c) {
            x0[c] = load(row0 + j + 8 * c);
            x1[c] = load(row1 + j + 8 * c);
        }
        for (std::size_t i = 0; i < count; ++i) {
            const __m512d a = _mm512_set1_pd(f0[i]);
            const __m512d b = _mm512_set1_pd(f1[i]);
            const double* y = pivots + i * stride + j;
            for (std::size_t c = 0; c < vectors; ++c) {
                const __m512d yc = _mm512_loadu_pd(y + 8 * c);
                x0[c] = Split::subtract(x0[c], a, yc);
                x1[c] = Split::subtract(x1[c], b, yc);
            }
        }
        for (std::size_t c = 0; c < vectors; ++c) {
            store(row0 + j + 8 * c, x0[c]);
            store(row1 + j + 8 * c, x1[c]);
        }
    }
    return j;
}

// Rows with their own multipliers through the same columns, as in the
// pair: each pivot vector loaded feeds every row. rows x vectors chains.
template <std::size_t rows, std::size_t vectors>
KORVANE_AVX512 std::size_t subtractBlockSteps(float* row, std::size_t rowStride, const double* pivots,
                                              std::size_t stride, const double* f, std::size_t fStride,
                                              std::size_t count, std::size_t j, std::size_t end) {
    for (; j + 8 * vectors <= end; j += 8 * vectors) {
        __m512d x[rows][vectors];
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t v = 0; v < vectors; ++v) x[r][v] = load(row + r * rowStride + j + 8 * v);
        for (std::size_t i = 0; i < count; ++i) {
            __m512d y[vectors];
            for (std::size_t v = 0; v < vectors; ++v) y[v] = _mm512_loadu_pd(pivots + i * stride + j + 8 * v);
            for (std::size_t r = 0; r < rows; ++r) {
                const __m512d fr = _mm512_set1_pd(f[r * fStride + i]);
                for (std::size_t v = 0; v < vectors; ++v) x[r][v] = Split::subtract(x[r][v], fr, y[v]);
            }
        }
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t v = 0; v < vectors; ++v) store(row + r * rowStride + j + 8 * v, x[r][v]);
    }
    return j;
}

// The last columns [j, end), fewer than eight, of every row in one masked
// vector, as subtractTail.
template <std::size_t rows>
KORVANE_AVX512 void subtractBlockTail(float* row, std::size_t rowStride, const double* pivots, std::size_t stride,
                                      const double* f, std::size_t fStride, std::size_t count, std::size_t j,
                                      std::size_t end) {
    if (j >= end) return;
    const auto lanes = static_cast<__mmask8>((1u << (end - j)) - 1);
    __m512d x[rows];
    for (std::size_t r = 0; r < rows; ++r)
        x[r] = _mm512_cvtps_pd(_mm512_castps512_ps256(_mm512_maskz_loadu_ps(lanes, row + r * rowStride + j)));
    for (std::size_t i = 0; i < count; ++i) {
        const __m512d y = _mm512_maskz_loadu_pd(lanes, pivots + i * stride + j);
        for (std::size_t r = 0; r < rows; ++r) x[r] = Split::subtract(x[r], _mm512_set1_pd(f[r * fStride + i]), y);
    }
    for (std::size_t r = 0; r < rows; ++r)
        _mm512_mask_storeu_ps(row + r * rowStride + j, lanes, _mm512_castps256_ps512(_mm512_cvtpd_ps(x[r])));
}

// Sixteen chains where the rows allow, as many as the registers hold
// beside the pivot vectors where they are more.
template <std::size_t rows>
KORVANE_AVX512 void subtractBlock(float* row, std::size_t rowStride, const double* pivots, std::size_t stride,
                                  const double* f, std::size_t fStride, std::size_t count, std::size_t begin,
                                  std::size_t end) {
    constexpr std::size_t vectors = rows <= 4 ? 16 / rows : 2;
    std::size_t j = subtractBlockSteps<rows, vectors>(row, rowStride, pivots, stride, f, fStride, count, begin, end);
    j = subtractBlockSteps<rows, 1>(row, rowStride, pivots, stride, f, fStride, count, j, end);
    subtractBlockTail<rows>(row, rowStride, pivots, stride, f, fStride, count, j, end);
}

KORVANE_AVX512 void subtractRowBlockSplit(float* row, std::size_t rowStride, std::size_t rows, const double* pivots,
                                          std::size_t stride, const double* f, std::size_t fStride,
                                          std::size_t count, std::size_t begin, std::size_t end) {
    using Block = void (*)(float*, std::size_t, const double*, std::size_t, const double*, std::size_t, std::size_t,
                           std::size_t, std::size_t);
    static constexpr Block blocks[] = {subtractBlock<1>, subtractBlock<2>, subtractBlock<3>, subtractBlock<4>,
                                       subtractBlock<5>, subtractBlock<6>, subtractBlock<7>, subtractBlock<8>};
    static_assert(std::size(blocks) == blockRows);
    blocks[rows - 1](row, rowStride, pivots, stride, f, fStride, count, begin, end);
}

KORVANE_AVX512 void divideRow(float* row, double d, std::size_t begin, std::size_t end) {
    const __m512d dv = _mm512_set1_pd(d);
    std::size_t j = begin;
    for (; j + 8 <= end; j += 8) store(row + j, _mm512_div_pd(load(row + j), dv));
    for (; j < end; ++j) row[j] = static_cast<float>(static_cast<double>(row[j]) / d);
}

KORVANE_AVX512 void widenRows(const float* rows, std::ptrdiff_t rowStride, std::size_t count, double* out,
                              std::size_t outStride, std::size_t columns) {
    const auto tail = static_cast<__mmask8>((1u << (columns % 8)) - 1);
    for (std::size_t i = 0; i < count; ++i, rows += rowStride, out += outStride) {
        std::size_t j = 0;
        for (; j + 8 <= columns; j += 8) _mm512_storeu_pd(out + j, load(rows + j));
        if (j < columns)
            _mm512_mask_storeu_pd(out + j, tail, _mm512_cvtps_pd(_mm512_castps512_ps256(_mm512_maskz_loadu_ps(tail, rows + j))));
    }
}

KORVANE_AVX512 Magnitudes magnitudes(const float* row, std::size_t begin, std::size_t end) {
    const __m512i mask = _mm512_set1_epi32(0x7fffffff);
    const __m512i one = _mm512_set1_epi32(1);
    __m512i largest = _mm512_setzero_si512();
    __m512i smallestLess = _mm512_set1_epi32(-1);
    std::size_t j = begin;
    for (; j + 16 <= end; j += 16) {
        const __m512i bits = _mm512_and_si512(_mm512_loadu_si512(row + j), mask);
        largest = _mm512_max_epu32(largest, bits);
        smallestLess = _mm512_min_epu32(smallestLess, _mm512_sub_epi32(bits, one));
    }
    std::uint32_t top = _mm512_reduce_max_epu32(largest);
    std::uint32_t bottom = _mm512_reduce_min_epu32(smallestLess);
    for (; j < end; ++j) {
        const std::uint32_t bits = magnitudeBits(row[j]);
        top = bits > top ? bits : top;
        bottom = bits - 1 < bottom ? bits - 1 : bottom;
    }
    return magnitudesOfBits(top, bottom);
}

// The bounds of the multipliers m of eight rows so far, one a lane, taking
// in the next: the sum of |m| and the smallest |m| that is not zero, a NaN
// adding to the sum only, as in multiplierBounds.
struct BoundsOfLanes {
    __m512d sum, smallest;
    KORVANE_AVX512 BoundsOfLanes()
        : sum(_mm512_setzero_pd()), smallest(_mm512_set1_pd(std::numeric_limits<double>::infinity())) {}
    KORVANE_AVX512 void add(__m512d m) {
        m = _mm512_abs_pd(m);
        sum = _mm512_add_pd(sum, m);
        const __mmask8 less = _mm512_cmp_pd_mask(m, smallest, _CMP_LT_OQ) &
                              _mm512_cmp_pd_mask(m, _mm512_setzero_pd(), _CMP_NEQ_OQ);
        smallest = _mm512_mask_mov_pd(smallest, less, m);
    }
    KORVANE_AVX512 void store(MultiplierBounds* bounds, std::size_t live) const {
        alignas(64) double sums[8], least[8];
        _mm512_store_pd(sums, sum);
        _mm512_store_pd(least, smallest);
        for (std::size_t l = 0; l < live; ++l) bounds[l] = {sums[l], least[l]};
    }
};

// Eight rows a vector, one a lane, so that the divisions and the chain of
// updates between them go eight at a time. The unrolled loops keep a
// pivot's column of every row in a register of its own, sixteen of the
// thirty-two.
KORVANE_AVX512 void multipliers(const float* row, std::size_t rowStride, std::size_t rows, const double* pivots,
                                std::size_t stride, const std::size_t* columns, std::size_t count, double* f,
                                std::size_t fStride, MultiplierBounds* bounds) {
    const __m512i lane = _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7);
    const __m512i rowIndex = _mm512_mullo_epi64(lane, _mm512_set1_epi64(static_cast<long long>(rowStride)));
    const __m512i fIndex = _mm512_mullo_epi64(lane, _mm512_set1_epi64(static_cast<long long>(fStride)));
    for (std::size_t r = 0; r < rows; r += 8) {
        const auto live = static_cast<__mmask8>(rows - r >= 8 ? 0xff : (1u << (rows - r)) - 1);
        const float* block = row + r * rowStride;
        BoundsOfLanes fBounds;
        __m512d x[chainPivots];
#pragma GCC unroll 16
        for (std::size_t i = 0; i < chainPivots; ++i)
            if (i < count)
                x[i] = _mm512_cvtps_pd(_mm512_mask_i64gather_ps(_mm256_setzero_ps(), live, rowIndex, block + columns[i], 4));
#pragma GCC unroll 16
        for (std::size_t i = 0; i < chainPivots; ++i) {
            if (i >= count) break;
            const double* pivot = pivots + i * stride;
            const double y = pivot[columns[i]];
            x[i] = y == 0.0 ? _mm512_setzero_pd() : roundToFloat(_mm512_div_pd(x[i], _mm512_set1_pd(y)));
#pragma GCC unroll 16
            for (std::size_t c = i + 1; c < chainPivots; ++c)
                if (c < count) x[c] = Conversions::subtract(x[c], x[i], _mm512_set1_pd(pivot[columns[c]]));
            _mm512_mask_i64scatter_pd(f + r * fStride + i, live, fIndex, x[i], 8);
            fBounds.add(x[i]);
        }
        fBounds.store(bounds + r, rows - r >= 8 ? 8 : rows - r);
    }
}

// One reduction for all the rows, and each row's last columns in one
// masked vector: the zeros it loads past the end leave both alone.
KORVANE_AVX512 Magnitudes blockMagnitudes(const float* row, std::size_t rowStride, std::size_t rows, std::size_t begin,
                                          std::size_t end) {
    const __m512i mask = _mm512_set1_epi32(0x7fffffff);
    const __m512i one = _mm512_set1_epi32(1);
    __m512i largest = _mm512_setzero_si512();
    __m512i smallestLess = _mm512_set1_epi32(-1);
    auto add = [&](__m512i v) KORVANE_AVX512 {
        const __m512i bits = _mm512_and_si512(v, mask);
        largest = _mm512_max_epu32(largest, bits);
        smallestLess = _mm512_min_epu32(smallestLess, _mm512_sub_epi32(bits, one));
    };
    const auto tail = static_cast<__mmask16>((1u << ((end - begin) % 16)) - 1);
    for (std::size_t r = 0; r < rows; ++r) {
        const float* p = row + r * rowStride;
        std::size_t j = begin;
        for (; j + 16 <= end; j += 16) add(_mm512_loadu_si512(p + j));
        if (j < end) add(_mm512_maskz_loadu_epi32(tail, p + j));
    }
    return magnitudesOfBits(_mm512_reduce_max_epu32(largest), _mm512_reduce_min_epu32(smallestLess));
}

}  // namespace

const RowKernels avx512Kernels{Simd::avx512, 64, subtractRow, subtractRows<Conversions>, subtractRows<Split>,
                               subtractRowPairSplit, subtractRowBlockSplit, blockMagnitudes, magnitudes, divideRow,
                               multipliers, widenRows};

}  // namespace kv
