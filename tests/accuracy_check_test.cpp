// The accuracy check on its own: where its bound lies, and that it sees
// every element, the last few of a row included.
#include "host/accuracy.h"
#include "korvane.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

std::vector<float> scaledIdentity(std::size_t n, float scale) {
    std::vector<float> a(n * n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) a[i * n + i] = scale;
    return a;
}

int verdict(const std::vector<float>& a, const std::vector<float>& x, std::size_t n) {
    kv::AccuracyCheck check;
    EXPECT_TRUE(check.allocate(n));
    check.takeImage(a.data());
    return check.verdict(x.data());
}

// For A = I and X = (1 + d) I the residual is d v: X fails when d passes
// 1/100, at every order, those that are no multiple of the lanes included.
TEST(AccuracyCheck, BoundIsOneHundredthOfTheTestVector) {
    for (std::size_t n = 1; n <= 20; ++n) {
        const std::vector<float> a = scaledIdentity(n, 1.0f);
        EXPECT_EQ(verdict(a, a, n), KORVANE_OK) << "n " << n;
        EXPECT_EQ(verdict(a, scaledIdentity(n, 1.0099f), n), KORVANE_OK) << "n " << n;
        EXPECT_EQ(verdict(a, scaledIdentity(n, 0.9901f), n), KORVANE_OK) << "n " << n;
        EXPECT_EQ(verdict(a, scaledIdentity(n, 1.0101f), n), KORVANE_EINACCURATE) << "n " << n;
        EXPECT_EQ(verdict(a, scaledIdentity(n, 0.9899f), n), KORVANE_EINACCURATE) << "n " << n;
    }
}

// One wrong element anywhere fails the check, wherever it sits in the
// lanes; a test vector with a zero entry would miss a column.
TEST(AccuracyCheck, EveryElementCounts) {
    const std::size_t n = 19;
    const std::vector<float> a = scaledIdentity(n, 1.0f);
    for (std::size_t e = 0; e < n * n; ++e) {
        std::vector<float> x = a;
        x[e] += 0.04f;
        EXPECT_EQ(verdict(a, x, n), KORVANE_EINACCURATE) << "element (" << e / n << ", " << e % n << ")";
    }
}

}  // namespace
