// The inner loops of the host inverter, in several versions for the vector
// units a processor may have; all give the same bits.
//
// An update x - f * y has float x and y and a multiplier f that is a float
// held in double. The product f * y is exact in double, so a fused
// multiply-add in double rounds exactly where a double multiplication and
// subtraction do: once to double, then once to float at the store.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace kv {

// Narrowest first. avx2Conversions rounds every update through float
// conversions; avx2 and avx512 round by splitting where the guard allows
// and fall back on conversions elsewhere.
enum class Simd { portable, sse2, avx2Conversions, avx2, avx512 };

inline constexpr Simd allSimd[] = {Simd::portable, Simd::sse2, Simd::avx2Conversions, Simd::avx2, Simd::avx512};

const char* name(Simd simd);

// The largest magnitude of a range of floats (a NaN when one is there) and
// the smallest magnitude that is not zero (+infinity when all are zero).
struct Magnitudes {
    float largest, smallest;
};

// Magnitudes are compared as the bits of |v|, where every NaN lies above
// infinity. smallestLess is the least of |v| - 1 over the range, which
// wraps zeros round to the top.
inline Magnitudes magnitudesOfBits(std::uint32_t largest, std::uint32_t smallestLess) {
    const float smallest = smallestLess == UINT32_MAX ? std::numeric_limits<float>::infinity()
                                                      : std::bit_cast<float>(smallestLess + 1);
    return {std::bit_cast<float>(largest), smallest};
}

// What the split guard needs of a row's multipliers: the sum of their
// magnitudes (a NaN when one is a NaN) and the smallest that is not zero
// (+infinity when all are zero).
struct MultiplierBounds {
    double sum, smallest;
};

// The magnitude bits of one float.
inline std::uint32_t magnitudeBits(float v) { return std::bit_cast<std::uint32_t>(v) & 0x7fffffffu; }

struct RowKernels {
    Simd simd;
    // Columns per block of a panel's updates: a block of the panel's pivot
    // rows stays in the cache while every row passes through it, and its
    // width suits the kernels' widest blocks.
    std::size_t blockColumns;
    // row[j] = float(row[j] - f * pivot[j]) for j in [begin, end).
    void (*subtractRow)(float* row, const double* pivot, double f, std::size_t begin, std::size_t end);
    // For j in [begin, end), the count updates row[j] = float(row[j] -
    // f[i] * pivots[i * stride + j]) in the order i = 0, 1, ..., each
    // rounded to float, with row[j] loaded and stored once.
    void (*subtractRows)(float* row, const double* pivots, std::size_t stride, const double* f, std::size_t count,
                         std::size_t begin, std::size_t end);
    // The same, each update rounded to float precision by splitting the
    // double: c = v * (2^29 + 1), v' = c - (c - v). That equals the round
    // trip through float only while every result v is zero or of magnitude
    // in [2^-126, 2^128 - 2^103): callers check splitIsExact first. Null
    // where splitting would not pay.
    void (*subtractRowsSplit)(float* row, const double* pivots, std::size_t stride, const double* f,
                              std::size_t count, std::size_t begin, std::size_t end);
    // subtractRowsSplit on two rows with their own multipliers, over whole
    // chunks of 64 columns from begin on, each only while every value of
    // both rows there has magnitude bits (magnitudeBits) of at most
    // largest0 and largest1 and, unless zero, of at least
    // smallestSplitBits: it checks the guard on the values as it loads
    // them. Returns the column where it stopped; null where it would not
    // pay.
    std::size_t (*subtractRowPairSplit)(float* row0, float* row1, const double* pivots, std::size_t stride,
                                        const double* f0, const double* f1, std::size_t count, std::size_t begin,
                                        std::size_t end, std::uint32_t largest0, std::uint32_t largest1);
    // subtractRowsSplit on `rows` rows (at most blockRows), rowStride
    // floats apart, row r with its multipliers at f + r * fStride; null
    // where it would not pay.
    void (*subtractRowBlockSplit)(float* row, std::size_t rowStride, std::size_t rows, const double* pivots,
                                  std::size_t stride, const double* f, std::size_t fStride, std::size_t count,
                                  std::size_t begin, std::size_t end);
    // Magnitudes of row[begin, end) of `rows` rows, rowStride floats apart,
    // together; null where subtractRowBlockSplit is.
    Magnitudes (*blockMagnitudes)(const float* row, std::size_t rowStride, std::size_t rows, std::size_t begin,
                                  std::size_t end);
    // Magnitudes of row[begin, end); null where subtractRowsSplit is.
    Magnitudes (*magnitudes)(const float* row, std::size_t begin, std::size_t end);
    // row[j] = float(row[j] / d) for j in [begin, end).
    void (*divideRow)(float* row, double d, std::size_t begin, std::size_t end);
    // For the `rows` rows at row, rowStride floats apart, their multipliers
    // against `count` pivots (at most chainPivots) applied in order, pivot
    // i widened at pivots + i * stride and eliminating column columns[i]:
    // f[r * fStride + i] = float(x / y), x being row r's value in that
    // column once pivots 0 .. i - 1 have updated it (each update rounded to
    // float) and y pivot i's value there, or 0 where y is zero. The rows
    // are only read. bounds[r] gets row r's MultiplierBounds, summed in
    // pivot order. Null where the kernels take one pivot at a time.
    void (*multipliers)(const float* row, std::size_t rowStride, std::size_t rows, const double* pivots,
                        std::size_t stride, const std::size_t* columns, std::size_t count, double* f,
                        std::size_t fStride, MultiplierBounds* bounds);
    // out[i * outStride + j] = rows[i * rowStride + j] in double, for i <
    // count and j < columns: pivot rows widened into a tile. rowStride may
    // be negative, the rows then going upwards.
    void (*widenRows)(const float* rows, std::ptrdiff_t rowStride, std::size_t count, double* out,
                      std::size_t outStride, std::size_t columns);
};

// The most pivots RowKernels::multipliers takes in one call (measured on
// Zen 5 with AVX-512 at n = 64 to 191: 0.91-0.96 of the time with eight),
// and the most rows subtractRowBlockSplit does.
inline constexpr std::size_t chainPivots = 16;
inline constexpr std::size_t blockRows = 8;

extern const RowKernels portableKernels;
#ifdef KORVANE_X86_KERNELS
extern const RowKernels sse2Kernels;
extern const RowKernels avx2ConversionKernels;
extern const RowKernels avx2Kernels;
extern const RowKernels avx512Kernels;
#endif

// The kernels in use: the widest this processor runs, unless a test chose.
const RowKernels& rowKernels();

// The widest version this processor runs: what rowKernels() starts with.
Simd widestSimd();

// The versions this processor runs, narrowest first.
std::vector<Simd> supportedSimd();

// Makes every later call use the given version; false, and no change, when
// the processor lacks it. For tests and benchmarks.
bool useSimd(Simd simd);

}  // namespace kv
