// Exact results of the host path on matrices small enough to work out by hand.
#include "korvane.h"
#include "matrices.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

const float inf = INFINITY;
const float nan = NAN;

struct Case {
    const char* name;
    int n;
    std::vector<float> a;
    std::vector<float> expected;
    int result;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class HostValues : public ::testing::TestWithParam<Case> {};

TEST_P(HostValues, MatchBitForBit) {
    const Case& c = GetParam();
    std::vector<float> x(c.a.size());
    EXPECT_EQ(korvane(c.a.data(), x.data(), c.n, 0), c.result);
    for (std::size_t i = 0; i < x.size(); ++i)
        EXPECT_TRUE(kvtest::sameValue(x[i], c.expected[i])) << "element " << i << ": " << x[i] << " expected "
                                                            << c.expected[i];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostValues,
    ::testing::Values(
        Case{"order one", 1, {3.0f}, {1.0f / 3.0f}, KORVANE_OK},
        Case{"order one, negative", 1, {-0.1f}, {1.0f / -0.1f}, KORVANE_OK},
        // Dividing a row by a negative diagonal turns its zeros into -0.
        Case{"diagonal", 3, {4, 0, 0, 0, -3, 0, 0, 0, 7},
             {0.25f, 0, 0, -0.0f, 1.0f / -3.0f, -0.0f, 0, 0, 1.0f / 7.0f}, KORVANE_OK},
        Case{"two by two", 2, {1, 2, 3, 4}, {-2, 1, 1.5f, -0.5f}, KORVANE_OK},
        // Worked out in exact rational arithmetic, each update rounded to
        // double and then to float. Rounding the product to float before the
        // subtraction changes three of these values.
        Case{"each update rounded once from the exact product", 3, {11, 3, 2, -1, 10.1f, 5, -3, 0.3f, 12},
             {0x1.667a88p-4f, -0x1.a810a0p-6f, -0x1.f25614p-9f, -0x1.1f8066p-9f, 0x1.9d489cp-4f, -0x1.55687ep-5f,
              0x1.676088p-6f, -0x1.26b070p-7f, 0x1.55b52ap-4f},
             KORVANE_OK},
        // No row exchanges: both pivots are zero, nothing is eliminated, and
        // the normalisation divides by zero.
        Case{"row exchange needed", 2, {0, 1, 1, 0}, {inf, nan, nan, inf}, KORVANE_EBREAKDOWN},
        Case{"negative zero pivot", 2, {-0.0f, 1, 1, 0}, {-inf, nan, nan, inf}, KORVANE_EBREAKDOWN},
        Case{"zero of order one", 1, {0.0f}, {inf}, KORVANE_EBREAKDOWN},
        // A zero multiplier still updates the whole row, and 0 * inf is NaN.
        Case{"zero multiplier meets infinity", 2, {0, inf, 1, 1}, {nan, nan, nan, nan}, KORVANE_EBREAKDOWN}));

}  // namespace
