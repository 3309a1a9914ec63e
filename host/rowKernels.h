// The inner loops of the host inverter. Each exists in a portable, an SSE2
// and an AVX2 + FMA version; all three give the same bits.
//
// An update x - f * y has float x and y and a multiplier f that is a float
// held in double. The product f * y is exact in double, so a fused
// multiply-add in double rounds exactly where a double multiplication and
// subtraction do: once to double, then once to float at the store.
#pragma once

#include <cstddef>
#include <vector>

namespace kv {

enum class Simd { portable, sse2, avx2 };

struct RowKernels {
    Simd simd;
    // row[j] = float(row[j] - f * pivot[j]) for j in [begin, end).
    void (*subtractRow)(float* row, const double* pivot, double f, std::size_t begin, std::size_t end);
    // For j in [begin, end), the count updates row[j] = float(row[j] -
    // f[i] * pivots[i * stride + j]) in the order i = 0, 1, ..., each
    // rounded to float, with row[j] loaded and stored once.
    void (*subtractRows)(float* row, const double* pivots, std::size_t stride, const double* f, std::size_t count,
                         std::size_t begin, std::size_t end);
    // row[j] = float(row[j] / d) for j in [begin, end).
    void (*divideRow)(float* row, double d, std::size_t begin, std::size_t end);
};

extern const RowKernels portableKernels;
#ifdef KORVANE_X86_KERNELS
extern const RowKernels sse2Kernels;
extern const RowKernels avx2Kernels;
#endif

// The kernels in use: the widest this processor runs, unless a test chose.
const RowKernels& rowKernels();

// The versions this processor runs, narrowest first.
std::vector<Simd> supportedSimd();

// Makes every later call use the given version; false, and no change, when
// the processor lacks it. For tests and benchmarks.
bool useSimd(Simd simd);

}  // namespace kv
