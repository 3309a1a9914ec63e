// The accuracy check on its own: where its bound lies, that it sees every
// element, and that every vector unit and thread count computes the
// residual of the plain loops.
#include "host/accuracy.h"
#include "host/rowKernels.h"
#include "matrices.h"

#include "common/test_vector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

// The fixed order of the check's sums, in the plainest loops: eight
// partial sums over j mod 8, then (s0 + s4) and so on, combined as
// ((t0 + t2) + (t1 + t3)).
double plainDot(const float* row, const double* w, std::size_t n) {
    double s[8] = {};
    for (std::size_t j = 0; j < n; ++j) s[j % 8] += double(row[j]) * w[j];
    const double t[4] = {s[0] + s[4], s[1] + s[5], s[2] + s[6], s[3] + s[7]};
    return (t[0] + t[2]) + (t[1] + t[3]);
}

double plainResidual(const std::vector<float>& a, const std::vector<float>& x, std::size_t n) {
    std::vector<double> v(n), u(n);
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = kvcommon::testVectorEntry(i);
        largest = std::max(largest, std::abs(v[i]));
    }
    for (std::size_t i = 0; i < n; ++i) u[i] = plainDot(a.data() + i * n, v.data(), n);
    double worst = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double r = std::abs(plainDot(x.data() + i * n, u.data(), n) - v[i]);
        if (std::isnan(r) || r > worst) worst = r;
    }
    return worst / largest;
}

struct Threads {
    explicit Threads(const char* count) { setenv("KORVANE_THREADS", count, 1); }
    ~Threads() { unsetenv("KORVANE_THREADS"); }
};

// The verdict depends on the input alone: the residual has the bits of the
// plain loops on every vector unit and thread count, at orders on either
// side of the lanes and of the threaded order.
TEST_F(AccuracyCheck, PlainResidualOnEveryVectorUnitAndThreadCount) {
    for (std::size_t n : {1, 7, 8, 9, 16, 31, 100, 300}) {
        kvtest::Random random(n);
        std::vector<float> a(n * n), x(n * n);
        for (float& e : a) e = random.symmetric();
        for (float& e : x) e = random.symmetric() * 0x1p20f;
        const std::uint64_t plain = std::bit_cast<std::uint64_t>(plainResidual(a, x, n));
        for (const char* threads : {"1", "2", "7"}) {
            const Threads setting(threads);
            for (kv::Simd simd : kv::supportedSimd()) {
                ASSERT_TRUE(kv::useSimd(simd));
                EXPECT_EQ(std::bit_cast<std::uint64_t>(residual(a, x, n)), plain)
                    << "n " << n << ", " << kv::name(simd) << ", " << threads << " threads";
            }
        }
    }
}

// Shared out to threads, the worst row counts and a NaN wins wherever they
// lie: in the first piece, a middle one or the last.
TEST_F(AccuracyCheck, EveryPieceCountsOnThreads) {
    const std::size_t n = 300;
    const std::vector<float> a = scaledIdentity(n, 1.0f);
    const Threads setting("3");
    for (std::size_t row : {std::size_t{0}, std::size_t{150}, n - 1}) {
        std::vector<float> x = a;
        x[row * n + row] = 1.05f;  // 0.05 · v_i, v_i ≥ 0.5: above max|v| / 100
        EXPECT_FALSE(passes(a, x, n)) << "row " << row;
        x[row * n + row] = 1.0f;
        x[row * n + (row + 5) % n] = NAN;
        EXPECT_TRUE(std::isnan(residual(a, x, n))) << "row " << row;
    }
}

}  // namespace
