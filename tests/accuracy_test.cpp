// The accuracy verdict of korvane() on both paths: a result far from the
// inverse is KORVANE_EINACCURATE, a good one KORVANE_OK. The truth is the
// error of X against an inverse computed in double with row exchanges.
#include "korvane.h"
#include "matrices.h"
#include "reference_inverse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using kvtest::allFinite;

// Fewer than two correct digits, relative to the inverse's largest element.
constexpr double kFar = 1e-2;

// About normal: the sum of twelve uniform numbers, made of exact float sums
// so that the matrix is the same everywhere.
std::vector<float> randomNormal(int n, std::uint64_t seed) {
    kvtest::Random random(seed);
    std::vector<float> a(static_cast<std::size_t>(n) * n);
    for (float& x : a) {
        float sum = 0.0f;
        for (int k = 0; k < 12; ++k) sum += random.symmetric();
        x = 0.5f * sum;
    }
    return a;
}

// B·Bᵀ/n + I for an about normal B: symmetric positive definite, with
// eigenvalues between 1 and about 5.
std::vector<float> symmetricPositiveDefinite(int n, std::uint64_t seed) {
    const std::vector<float> b = randomNormal(n, seed);
    const auto un = static_cast<std::size_t>(n);
    std::vector<float> a(un * un);
    for (std::size_t i = 0; i < un; ++i)
        for (std::size_t j = 0; j < un; ++j) {
            double sum = 0.0;
            for (std::size_t k = 0; k < un; ++k) sum += double(b[i * un + k]) * b[j * un + k];
            a[i * un + j] = static_cast<float>(sum / n + (i == j ? 1.0 : 0.0));
        }
    return a;
}

std::vector<float> hilbert(int n) {
    std::vector<float> a(static_cast<std::size_t>(n) * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) a[i * n + j] = 1.0f / float(i + j + 1);
    return a;
}

std::vector<float> identity(int n) {
    std::vector<float> a(static_cast<std::size_t>(n) * n, 0.0f);
    for (int i = 0; i < n; ++i) a[i * n + i] = 1.0f;
    return a;
}

struct Case {
    std::string name;
    int n;
    std::function<std::vector<float>()> matrix;
    int host;                   // the result on the host path
    std::optional<int> device;  // on the device path, where it runs
};

// One case on one path.
struct PathCase {
    Case c;
    bool gpu;
    int expected;
};

void PrintTo(const PathCase& run, std::ostream* os) { *os << run.c.name << (run.gpu ? " device" : " host"); }

std::vector<PathCase> runs() {
    auto values = [](std::vector<float> a) { return [a] { return a; }; };
    std::vector<Case> table{
        // A pivot of 1e-7 in the 2 x 2 leaves X[0][0] at about -0.83 for -1.
        {"tiny_pivot_2x2", 2, values({1e-7f, 1, 1, 1}), KORVANE_EINACCURATE, KORVANE_EINACCURATE},
        // Either side of the bound: a pivot of 1e-5 costs about three of
        // float's seven digits, one of 1e-6 about five and a half.
        {"pivot_1e5_2x2", 2, values({1e-5f, 1, 1, 1}), KORVANE_OK, KORVANE_OK},
        {"pivot_1e6_2x2", 2, values({1e-6f, 1, 1, 1}), KORVANE_EINACCURATE, KORVANE_EINACCURATE},
        {"tiny_leading_pivot_3x3", 3, values({1e-7f, 1, 2, 1, 1, 1, 2, 1, 3}), KORVANE_EINACCURATE,
         KORVANE_EINACCURATE},
        // Nonsingular with a zero leading pivot: on the host the zero
        // multipliers leave the column alone and later steps make the
        // diagonal nonzero; on the device the zero reaches a reciprocal.
        {"zero_leading_pivot_3x3", 3, values({0, 0.1f, 0.2f, 0.3f, 1.5f, 0.1f, 0.2f, 0.1f, 1.5f}),
         KORVANE_EINACCURATE, KORVANE_EBREAKDOWN},
        // The second pivot overflows to -inf, and the output stays finite.
        {"overflowing_pivot", 2, values({3e38f, 3e38f, 3e38f, -3e38f}), KORVANE_EINACCURATE, KORVANE_EINACCURATE},
        {"random_normal_100", 100, [] { return randomNormal(100, 11); }, KORVANE_EINACCURATE, KORVANE_EINACCURATE},
        // Condition number about 1.5e10, beyond float.
        {"hilbert_8", 8, [] { return hilbert(8); }, KORVANE_EINACCURATE, KORVANE_EINACCURATE},
        {"identity_1", 1, [] { return identity(1); }, KORVANE_OK, KORVANE_OK},
        {"identity_50", 50, [] { return identity(50); }, KORVANE_OK, KORVANE_OK},
        // The bound is relative to v, not to the size of A's elements.
        {"scaled_diagonal", 3, values({1e-30f, 0, 0, 0, 1, 0, 0, 0, 1e30f}), KORVANE_OK, KORVANE_OK},
        // A small pivot alone does no harm: 1e-4 costs about two digits.
        {"pivot_1e4_3x3", 3, values({1e-4f, 1, 2, 1, 1, 1, 2, 1, 3}), KORVANE_OK, KORVANE_OK},
    };
    for (int n : {2, 10, 100, 256})
        table.push_back({"positive_definite_" + std::to_string(n), n,
                         [n] { return symmetricPositiveDefinite(n, n); }, KORVANE_OK, KORVANE_OK});
    for (int n : {1, 2, 7, 8, 9, 16, 17, 64, 100, 256})
        table.push_back({"dominant_" + std::to_string(n), n,
                         [n] { return kvtest::diagonallyDominant(n, static_cast<std::uint64_t>(n)); }, KORVANE_OK,
                         KORVANE_OK});
    table.push_back({"dominant_1000", 1000, [] { return kvtest::diagonallyDominant(1000, 1000); }, KORVANE_OK,
                     std::nullopt});  // the host path's size; the device path's tests stop at 256
    std::vector<PathCase> runs;
    for (const Case& c : table) {
        runs.push_back({c, false, c.host});
        if (c.device) runs.push_back({c, true, *c.device});
    }
    return runs;
}

class Accuracy : public ::testing::TestWithParam<PathCase> {
protected:
    void SetUp() override { setenv("KORVANE_DEVICE", "cpu", 1); }
    void TearDown() override { unsetenv("KORVANE_DEVICE"); }
};

TEST_P(Accuracy, VerdictAgreesWithTheTrueError) {
    const PathCase& run = GetParam();
    const std::vector<float> a = run.c.matrix();
    std::vector<float> x(a.size());
    ASSERT_EQ(korvane(a.data(), x.data(), run.c.n, run.gpu ? 1 : 0), run.expected);
    const double error = kvtest::relativeError(x, kvtest::referenceInverse(a, run.c.n));
    switch (run.expected) {
    case KORVANE_OK: EXPECT_LT(error, kFar); break;
    case KORVANE_EINACCURATE:
        EXPECT_TRUE(allFinite(x));
        EXPECT_GT(error, kFar);
        break;
    default: EXPECT_FALSE(allFinite(x));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Accuracy, ::testing::ValuesIn(runs()), [](const auto& info) {
    return info.param.c.name + (info.param.gpu ? "_device" : "_host");
});

// The random matrix is far from its inverse by a measure that does not
// sample: every element of X·A − I.
TEST(AccuracyTruth, RandomNormalMatrixIsFarFromItsInverseOnBothPaths) {
    setenv("KORVANE_DEVICE", "cpu", 1);
    const std::vector<float> a = randomNormal(100, 11);
    for (int gpu : {0, 1}) {
        std::vector<float> x(a.size());
        korvane(a.data(), x.data(), 100, gpu);
        EXPECT_GT(kvtest::residual(x, a, 100), 0.5) << "gpu " << gpu;
    }
    unsetenv("KORVANE_DEVICE");
}

// In place the image A·v must be taken before the path overwrites A: the
// same verdict and bits as apart, for a good matrix and a bad one.
TEST(AccuracyInPlace, SameVerdictAsApart) {
    setenv("KORVANE_DEVICE", "cpu", 1);
    for (int gpu : {0, 1})
        for (const std::vector<float>& a : {kvtest::diagonallyDominant(21, 3), randomNormal(21, 5), hilbert(21)}) {
            std::vector<float> apart(a.size());
            const int result = korvane(a.data(), apart.data(), 21, gpu);
            std::vector<float> inPlace = a;
            EXPECT_EQ(korvane(inPlace.data(), inPlace.data(), 21, gpu), result) << "gpu " << gpu;
            for (std::size_t i = 0; i < a.size(); ++i) ASSERT_TRUE(kvtest::sameValue(inPlace[i], apart[i]));
        }
    unsetenv("KORVANE_DEVICE");
}

// A matrix with an infinite element has no inverse to be near, even when
// the values come out finite (an infinite last pivot leaves zeros).
TEST(AccuracyInfinity, FiniteValuesFromAnInfiniteInputAreNoSuccess) {
    setenv("KORVANE_DEVICE", "cpu", 1);
    for (int n : {3, 16}) {
        std::vector<float> a = kvtest::diagonallyDominant(n, 9);
        a.back() = std::numeric_limits<float>::infinity();
        for (int gpu : {0, 1}) {
            std::vector<float> x(a.size());
            EXPECT_EQ(korvane(a.data(), x.data(), n, gpu), KORVANE_EINACCURATE) << "n " << n << " gpu " << gpu;
            EXPECT_TRUE(allFinite(x));
        }
    }
    unsetenv("KORVANE_DEVICE");
}

}  // namespace
