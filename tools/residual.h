// How far X is from the inverse of A: the full residuals max|P·Q − I|, and
// an estimate from one direction, in O(n²).
#pragma once

#include "../common/test_vector.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace kvtool {

// The larger of a and b, where a NaN is larger than anything.
inline double worse(double a, double b) { return std::isnan(a) || a > b ? a : b; }

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define KORVANE_TOOL_AVX2 1
#define KORVANE_INLINE [[gnu::always_inline]] inline
#else
#define KORVANE_INLINE inline
#endif

// max|P Q − I| over rows [begin, end), in double. Q is taken a strip of
// columns at a time, widened and laid out eight columns by k; two rows of P
// against eight of its columns keep sixteen sums in registers. Every
// element sums over k in ascending order, separate multiplies and adds, so
// that every vector unit gives the same bits.
KORVANE_INLINE double residualRowsWith(const float* p, const float* q, std::size_t n, std::size_t begin,
                                       std::size_t end) {
    constexpr std::size_t rows = 2;
    constexpr std::size_t columns = 8;
    constexpr std::size_t strip = 32;
    std::vector<double> packed(strip * n);
    double worst = 0.0;
    for (std::size_t j0 = 0; j0 < n; j0 += strip) {
        const std::size_t width = std::min(strip, n - j0);
        std::fill(packed.begin(), packed.end(), 0.0);
        for (std::size_t k = 0; k < n; ++k)
            for (std::size_t j = 0; j < width; ++j)
                packed[(j / columns * n + k) * columns + j % columns] = q[k * n + j0 + j];
        for (std::size_t i0 = begin; i0 < end; i0 += rows) {
            const std::size_t height = std::min(rows, end - i0);
            const float* p0 = p + i0 * n;
            const float* p1 = p + (i0 + height - 1) * n;  // a short last block repeats its row
            for (std::size_t jb = 0; jb * columns < width; ++jb) {
                const double* qb = packed.data() + jb * n * columns;
                double c0[columns] = {}, c1[columns] = {};
                for (std::size_t k = 0; k < n; ++k) {
                    const double a0 = p0[k], a1 = p1[k];
                    for (std::size_t j = 0; j < columns; ++j) {
                        c0[j] += a0 * qb[k * columns + j];
                        c1[j] += a1 * qb[k * columns + j];
                    }
                }
                const double* c[rows] = {c0, c1};
                for (std::size_t r = 0; r < height; ++r)
                    for (std::size_t j = 0; j < columns && jb * columns + j < width; ++j) {
                        const std::size_t column = j0 + jb * columns + j;
                        worst = worse(std::abs(c[r][j] - (i0 + r == column ? 1.0 : 0.0)), worst);
                    }
            }
        }
    }
    return worst;
}

inline double residualRowsPlain(const float* p, const float* q, std::size_t n, std::size_t begin, std::size_t end) {
    return residualRowsWith(p, q, n, begin, end);
}

#ifdef KORVANE_TOOL_AVX2
// The same loops in registers twice as wide.
__attribute__((target("avx2"))) inline double residualRowsAvx2(const float* p, const float* q, std::size_t n,
                                                               std::size_t begin, std::size_t end) {
    return residualRowsWith(p, q, n, begin, end);
}
#endif

inline double residualRows(const float* p, const float* q, std::size_t n, std::size_t begin, std::size_t end) {
#ifdef KORVANE_TOOL_AVX2
    if (__builtin_cpu_supports("avx2")) return residualRowsAvx2(p, q, n, begin, end);
#endif
    return residualRowsPlain(p, q, n, begin, end);
}

// max|P Q − I| over all elements; NaN when an element is NaN. The rows are
// shared out to at most the given number of threads, which changes no sum;
// the parts of a helper the system refuses, or whose memory runs out, are
// done on the calling thread.
inline double residual(const std::vector<float>& p, const std::vector<float>& q, int n, unsigned threads = 1) {
    const auto un = static_cast<std::size_t>(n);
    const std::size_t parts = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(un / 8, 1));
    std::vector<double> worst(parts, 0.0);
    std::vector<char> done(parts, 0);
    auto part = [&](std::size_t t) {
        worst[t] = residualRows(p.data(), q.data(), un, un * t / parts, un * (t + 1) / parts);
        done[t] = 1;
    };
    const auto tryPart = [&part](std::size_t t) {
        try {
            part(t);
        } catch (const std::bad_alloc&) {
        }
    };
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < parts; ++t) try {
            helpers.emplace_back(tryPart, t);
        } catch (const std::system_error&) {
            break;
        }
    tryPart(0);
    for (std::thread& helper : helpers) helper.join();
    double all = 0.0;
    for (std::size_t t = 0; t < parts; ++t) {
        if (!done[t]) part(t);
        all = worse(worst[t], all);
    }
    return all;
}

// max|X·(A·v) − v| / max|v| for a fixed v of entries about 1 with mixed
// signs: the share of v that X misses, as the library's own check takes
// it. O(n²); NaN when a value is not finite.
inline double directionalResidual(const std::vector<float>& a, const std::vector<float>& x, int n) {
    const auto un = static_cast<std::size_t>(n);
    if (un == 0) return 0.0;  // nothing to miss
    std::vector<double> v(un), u(un, 0.0);
    for (std::size_t i = 0; i < un; ++i) v[i] = kvcommon::testVectorEntry(i);
    for (std::size_t i = 0; i < un; ++i)
        for (std::size_t j = 0; j < un; ++j) u[i] += double(a[i * un + j]) * v[j];
    double worst = 0.0, largest = 0.0;
    for (std::size_t i = 0; i < un; ++i) {
        double xu = 0.0;
        for (std::size_t j = 0; j < un; ++j) xu += double(x[i * un + j]) * u[j];
        worst = worse(std::abs(xu - v[i]), worst);
        largest = std::max(largest, std::abs(v[i]));
    }
    return worst / largest;
}

// X·((X·A − I)·(X·v)) is about (X − A⁻¹)·v: with w = X·v, the estimate
// max|X·(A·w) − w| / max|w| of X's relative error in the direction of the
// library's v, in double. O(n²); 0 for n = 0.
inline double errorEstimate(const std::vector<float>& a, const std::vector<float>& x, int n) {
    const auto un = static_cast<std::size_t>(n);
    if (un == 0) return 0.0;
    const auto times = [un](const std::vector<float>& m, const std::vector<double>& y) {
        std::vector<double> product(un, 0.0);
        for (std::size_t i = 0; i < un; ++i)
            for (std::size_t j = 0; j < un; ++j) product[i] += double(m[i * un + j]) * y[j];
        return product;
    };
    std::vector<double> v(un);
    for (std::size_t i = 0; i < un; ++i) v[i] = kvcommon::testVectorEntry(i);
    const std::vector<double> w = times(x, v);
    const std::vector<double> z = times(x, times(a, w));
    double worst = 0.0, largest = 0.0;
    for (std::size_t i = 0; i < un; ++i) {
        worst = worse(std::abs(z[i] - w[i]), worst);
        largest = std::max(largest, std::abs(w[i]));
    }
    return worst / largest;
}

}  // namespace kvtool
