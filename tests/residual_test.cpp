// The program's residual max|P·Q − I|: blocked and threaded, it gives the
// bits of the plain triple loop, whatever the order, thread count and
// vector unit.
#include "matrices.h"
#include "residual.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

double plainResidual(const std::vector<float>& p, const std::vector<float>& q, int n) {
    double worst = 0.0;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double sum = 0.0;
            for (int k = 0; k < n; ++k) sum += double(p[i * n + k]) * q[k * n + j];
            worst = kvtool::worse(std::abs(sum - (i == j ? 1.0 : 0.0)), worst);
        }
    return worst;
}

std::vector<float> randomMatrix(int n, std::uint64_t seed) {
    kvtest::Random random(seed);
    std::vector<float> a(static_cast<std::size_t>(n) * n);
    for (float& x : a) x = random.symmetric();
    return a;
}

// Orders on either side of the blocks of four rows and columns and of a
// strip of columns, and more threads than rows.
TEST(Residual, BitsOfThePlainLoopOnAnyThreadCount) {
    for (int n : {1, 3, 4, 5, 31, 32, 33, 70})
        for (unsigned threads : {1u, 2u, 3u, 16u}) {
            const std::vector<float> p = randomMatrix(n, n), q = randomMatrix(n, n + 100);
            const double plain = plainResidual(p, q, n);
            EXPECT_EQ(kvtool::residual(p, q, n, threads), plain) << "n " << n << ", " << threads;
            EXPECT_EQ(kvtool::residualRowsPlain(p.data(), q.data(), n, 0, n), plain) << "n " << n;
        }
}

// The worst element counts in whatever row, column and thread it lies, and
// a NaN anywhere wins over it.
TEST(Residual, EveryRowCountsAndNaNWins) {
    const int n = 37;
    std::vector<float> identity(n * n, 0.0f);
    for (int i = 0; i < n; ++i) identity[i * n + i] = 1.0f;
    for (unsigned threads : {1u, 3u, 4u})
        for (int row = 0; row < n; ++row) {
            std::vector<float> q = identity;
            q[row * n + row * 7 % n] += 5.0f;
            EXPECT_EQ(kvtool::residual(identity, q, n, threads), 5.0) << "row " << row << ", " << threads;
            q[(n - 1 - row) * n + row] = NAN;
            EXPECT_TRUE(std::isnan(kvtool::residual(identity, q, n, threads))) << "row " << row << ", " << threads;
        }
}

// X = (1 + d)·A⁻¹, with A diagonal of powers of two: the estimate
// of X's relative error is d, to rounding, whatever the direction. An exact
// inverse gives 0.
TEST(ErrorEstimate, TheRelativeErrorOfAScaledInverse) {
    const int n = 20;
    const double d = 0x1p-10;
    std::vector<float> a(n * n, 0.0f), exact(n * n, 0.0f), scaled(n * n, 0.0f);
    for (int i = 0; i < n; ++i) {
        a[i * n + i] = std::ldexp(1.0f, i % 7 - 3);
        exact[i * n + i] = 1.0f / a[i * n + i];
        scaled[i * n + i] = static_cast<float>((1 + d) * exact[i * n + i]);
    }
    EXPECT_EQ(kvtool::errorEstimate(a, exact, n), 0.0);
    EXPECT_DOUBLE_EQ(kvtool::errorEstimate(a, scaled, n), d);
}

}  // namespace
