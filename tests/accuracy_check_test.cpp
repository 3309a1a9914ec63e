// The accuracy check on its own: where its bound lies, that it sees every
// element, and that every vector unit computes the same residual.
#include "host/accuracy.h"
#include "host/rowKernels.h"
#include "matrices.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

std::vector<float> scaledIdentity(std::size_t n, float scale) {
    std::vector<float> a(n * n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) a[i * n + i] = scale;
    return a;
}

double residual(const std::vector<float>& a, const std::vector<float>& x, std::size_t n) {
    kv::AccuracyCheck check;
    EXPECT_TRUE(check.allocate(n));
    check.takeImage(a.data());
    return check.residual(x.data());
}

bool passes(const std::vector<float>& a, const std::vector<float>& x, std::size_t n) {
    kv::AccuracyCheck check;
    EXPECT_TRUE(check.allocate(n));
    check.takeImage(a.data());
    return check.passes(x.data());
}

class AccuracyCheck : public ::testing::Test {
protected:
    void TearDown() override { kv::useSimd(kv::supportedSimd().back()); }
};

// For A = I and X = (1 + d) I the residual is |d|: X fails when |d| passes
// 1/100, at every order, those that are no multiple of the lanes included.
TEST_F(AccuracyCheck, BoundIsOneHundredthOfTheTestVector) {
    for (std::size_t n = 1; n <= 20; ++n) {
        const std::vector<float> a = scaledIdentity(n, 1.0f);
        EXPECT_EQ(residual(a, a, n), 0.0) << "n " << n;
        EXPECT_TRUE(passes(a, scaledIdentity(n, 1.0099f), n)) << "n " << n;
        EXPECT_TRUE(passes(a, scaledIdentity(n, 0.9901f), n)) << "n " << n;
        EXPECT_FALSE(passes(a, scaledIdentity(n, 1.0101f), n)) << "n " << n;
        EXPECT_FALSE(passes(a, scaledIdentity(n, 0.9899f), n)) << "n " << n;
    }
}

// One wrong element anywhere fails the check, wherever it sits in the
// lanes; a test vector with a zero entry would miss a column.
TEST_F(AccuracyCheck, EveryElementCounts) {
    const std::size_t n = 19;
    const std::vector<float> a = scaledIdentity(n, 1.0f);
    for (std::size_t e = 0; e < n * n; ++e) {
        std::vector<float> x = a;
        x[e] += 0.04f;
        EXPECT_FALSE(passes(a, x, n)) << "element (" << e / n << ", " << e % n << ")";
    }
}

TEST_F(AccuracyCheck, NonFiniteValuesFail) {
    const std::size_t n = 9;
    const std::vector<float> a = scaledIdentity(n, 1.0f);
    for (float bad : {INFINITY, -INFINITY, NAN}) {
        std::vector<float> x = a;
        x[n * n - 1] = bad;
        EXPECT_FALSE(passes(a, x, n));
        EXPECT_FALSE(passes(x, a, n));
    }
}

// The verdict depends on the input alone: the residual has the same bits
// on every vector unit, at orders on either side of the lanes.
TEST_F(AccuracyCheck, SameResidualOnEveryVectorUnit) {
    for (std::size_t n : {1, 7, 8, 9, 16, 31, 100}) {
        kvtest::Random random(n);
        std::vector<float> a(n * n), x(n * n);
        for (float& e : a) e = random.symmetric();
        for (float& e : x) e = random.symmetric() * 0x1p20f;
        std::vector<std::uint64_t> bits;
        for (kv::Simd simd : kv::supportedSimd()) {
            ASSERT_TRUE(kv::useSimd(simd));
            bits.push_back(std::bit_cast<std::uint64_t>(residual(a, x, n)));
        }
        for (std::uint64_t b : bits) EXPECT_EQ(b, bits.front()) << "n " << n;
    }
}

}  // namespace
