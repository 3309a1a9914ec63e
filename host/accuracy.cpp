#include "accuracy.h"

#include "rowKernels.h"

#include "common/test_vector.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#if defined(KORVANE_X86_KERNELS) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KORVANE_ACCURACY_AVX2
#endif

namespace kv {
namespace {

// Every dot product row · w is taken in one order, whatever the vector
// unit: eight partial sums s over j mod 8, each a chain of separate
// multiplies and adds; then t = s[l] + s[l + 4], and (t0 + t2) + (t1 + t3).
// The last chunk is padded with zeros, which add nothing. Rows are the
// caller's buffers, which may sit at any byte: their floats are loaded
// through memcpy.
constexpr std::size_t lanes = 8;

struct Tail {
    float row[lanes] = {};
    double w[lanes] = {};
    Tail(const float* row0, const double* w0, std::size_t count) {
        std::memcpy(row, row0, count * sizeof(float));
        std::copy(w0, w0 + count, w);
    }
};

double loaded(const float* p) {
    float value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

double fixedOrderDot(const float* row, const double* w, std::size_t n) {
    double s[lanes] = {};
    auto add = [&s](const float* r, const double* v) {
        for (std::size_t l = 0; l < lanes; ++l) s[l] += loaded(r + l) * v[l];
    };
    const std::size_t whole = n / lanes * lanes;
    for (std::size_t j = 0; j < whole; j += lanes) add(row + j, w + j);
    if (whole < n) {
        const Tail tail(row + whole, w + whole, n - whole);
        add(tail.row, tail.w);
    }
    double t[lanes / 2];
    for (std::size_t l = 0; l < lanes / 2; ++l) t[l] = s[l] + s[l + lanes / 2];
    return (t[0] + t[2]) + (t[1] + t[3]);
}

// out[k] = row k · w for the rows consecutive in rows, n apart.
void fixedOrderDots(const float* rows, const double* w, std::size_t n, std::size_t count, double* out) {
    for (std::size_t k = 0; k < count; ++k) out[k] = fixedOrderDot(rows + k * n, w, n);
}

#ifdef KORVANE_ACCURACY_AVX2
#define KORVANE_AVX2 __attribute__((target("avx2")))

// The same operations four lanes a register, lanes 0-3 and 4-7, and four
// rows at once, which share the loads of w and keep four chains of adds in
// flight.
constexpr std::size_t rowsAtOnce = 4;

KORVANE_AVX2 void fourDotsAvx2(const float* rows, const double* w, std::size_t n, double* out) {
    __m256d low[rowsAtOnce], high[rowsAtOnce];
    for (std::size_t k = 0; k < rowsAtOnce; ++k) low[k] = high[k] = _mm256_setzero_pd();
    auto add = [&](std::size_t k, const float* r, __m256d wLow, __m256d wHigh) KORVANE_AVX2 {
        low[k] = _mm256_add_pd(low[k], _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(r)), wLow));
        high[k] = _mm256_add_pd(high[k], _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(r + 4)), wHigh));
    };
    const std::size_t whole = n / lanes * lanes;
    for (std::size_t j = 0; j < whole; j += lanes) {
        const __m256d wLow = _mm256_loadu_pd(w + j);
        const __m256d wHigh = _mm256_loadu_pd(w + j + 4);
        for (std::size_t k = 0; k < rowsAtOnce; ++k) add(k, rows + k * n + j, wLow, wHigh);
    }
    for (std::size_t k = 0; k < rowsAtOnce && whole < n; ++k) {
        const Tail tail(rows + k * n + whole, w + whole, n - whole);
        add(k, tail.row, _mm256_loadu_pd(tail.w), _mm256_loadu_pd(tail.w + 4));
    }
    for (std::size_t k = 0; k < rowsAtOnce; ++k) {
        const __m256d t = _mm256_add_pd(low[k], high[k]);
        const __m128d pairs = _mm_add_pd(_mm256_castpd256_pd128(t), _mm256_extractf128_pd(t, 1));
        out[k] = _mm_cvtsd_f64(_mm_add_sd(pairs, _mm_unpackhi_pd(pairs, pairs)));
    }
}

KORVANE_AVX2 void fixedOrderDotsAvx2(const float* rows, const double* w, std::size_t n, std::size_t count,
                                     double* out) {
    std::size_t k = 0;
    for (; k + rowsAtOnce <= count; k += rowsAtOnce) fourDotsAvx2(rows + k * n, w, n, out + k);
    if (k < count) fixedOrderDots(rows + k * n, w, n, count - k, out + k);
}
#endif

using Dots = void (*)(const float* rows, const double* w, std::size_t n, std::size_t count, double* out);

Dots chosenDots() {
#ifdef KORVANE_ACCURACY_AVX2
    if (rowKernels().simd == Simd::avx2) return fixedOrderDotsAvx2;
#endif
    return fixedOrderDots;
}

// max_i |x_i · u − v_i| over the rows rows of x, NaN when one is; rows are
// taken a few at a time.
double worst(const float* x, const double* u, const double* v, std::size_t n, std::size_t rows) {
    constexpr std::size_t block = 16;
    const Dots dots = chosenDots();
    double worst = 0.0;
    for (std::size_t i = 0; i < rows && !std::isnan(worst); i += block) {
        double xu[block];
        const std::size_t count = std::min(block, rows - i);
        dots(x + i * n, u, n, count, xu);
        for (std::size_t k = 0; k < count; ++k) {
            const double r = std::abs(xu[k] - v[i + k]);
            if (std::isnan(r) || r > worst) worst = r;
        }
    }
    return worst;
}

}  // namespace

bool AccuracyCheck::allocate(std::size_t n) noexcept {
    n_ = n;
    memory_.reset(new (std::nothrow) double[2 * n]);
    return memory_ != nullptr;
}

void AccuracyCheck::takeImageOfRows(const float* rows, std::size_t first, std::size_t count) noexcept {
    largest_ = 0.0;
    for (std::size_t i = 0; i < n_; ++i) {
        v()[i] = kvcommon::testVectorEntry(i);
        largest_ = std::max(largest_, std::abs(v()[i]));
    }
    chosenDots()(rows, v(), n_, count, u() + first);
}

double AccuracyCheck::worstOfRows(const float* x, std::size_t first, std::size_t count) const noexcept {
    return worst(x, u(), v() + first, n_, count);
}

}  // namespace kv
