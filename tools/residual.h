// How far a product of two n x n matrices is from the identity.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace kvtool {

// max |P Q - I| over all elements, accumulated in double; NaN when an
// element is NaN.
inline double residual(const std::vector<float>& p, const std::vector<float>& q, int n) {
    const auto un = static_cast<std::size_t>(n);
    double worst = 0.0;
    std::vector<double> row(un);
    for (std::size_t i = 0; i < un; ++i) {
        std::fill(row.begin(), row.end(), 0.0);
        row[i] = -1.0;
        for (std::size_t k = 0; k < un; ++k) {
            const double pik = p[i * un + k];
            for (std::size_t j = 0; j < un; ++j) row[j] += pik * double(q[k * un + j]);
        }
        for (double v : row)
            if (!(std::abs(v) <= worst)) worst = std::abs(v);  // lets a NaN through
    }
    return worst;
}

}  // namespace kvtool
