// The host path inverts well-conditioned matrices of every order to within
// single-precision rounding.
#include "korvane.h"
#include "matrices.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

TEST(HostAccuracy, DiagonallyDominantUpToOrder300) {
    constexpr double eps = std::numeric_limits<float>::epsilon();
    for (int n = 1; n <= 300; ++n) {
        const std::vector<float> a = kvtest::diagonallyDominant(n, static_cast<std::uint64_t>(n));
        std::vector<float> x(a.size());
        ASSERT_EQ(korvane(a.data(), x.data(), n, 0), KORVANE_OK) << "n " << n;
        EXPECT_LE(kvtest::residual(a, x, n), n * eps) << "n " << n;
    }
}

}  // namespace
