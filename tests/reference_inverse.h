// The inverse in double precision by Gauss-Jordan elimination with row
// exchanges: the truth that the accuracy verdict is judged against, since
// it does not share the paths' weakness (no pivoting) nor their precision.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace kvtest {

inline std::vector<double> referenceInverse(const std::vector<float>& a, int n) {
    const auto un = static_cast<std::size_t>(n);
    const std::size_t w = 2 * un;
    std::vector<double> B(un * w, 0.0);
    for (std::size_t i = 0; i < un; ++i) {
        std::copy_n(&a[i * un], un, &B[i * w]);
        B[i * w + un + i] = 1.0;
    }
    for (std::size_t k = 0; k < un; ++k) {
        std::size_t best = k;
        for (std::size_t r = k + 1; r < un; ++r)
            if (std::abs(B[r * w + k]) > std::abs(B[best * w + k])) best = r;
        std::swap_ranges(&B[k * w], &B[k * w] + w, &B[best * w]);
        // Left of column k the pivot row holds zeros: the loops start at k.
        double* p = &B[k * w];
        const double pivot = p[k];
        for (std::size_t j = k; j < w; ++j) p[j] /= pivot;
        for (std::size_t r = 0; r < un; ++r) {
            double* row = &B[r * w];
            const double f = row[k];
            if (r == k || f == 0.0) continue;
            for (std::size_t j = k; j < w; ++j) row[j] -= f * p[j];
        }
    }
    std::vector<double> x(un * un);
    for (std::size_t i = 0; i < un; ++i) std::copy_n(&B[i * w + un], un, &x[i * un]);
    return x;
}

// max|X − R| / max|R| for the reference inverse R: how far X is from the
// inverse, relative to its largest element.
inline double relativeError(const std::vector<float>& x, const std::vector<double>& reference) {
    double error = 0.0, largest = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double e = std::abs(double(x[i]) - reference[i]);
        if (!(e <= error)) error = e;  // keeps a NaN
        largest = std::max(largest, std::abs(reference[i]));
    }
    return error / largest;
}

}  // namespace kvtest
