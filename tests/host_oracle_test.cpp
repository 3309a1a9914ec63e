// The host inverter against the plain one, bit for bit, on every vector
// path this processor has and with several thread counts. The huge, tiny,
// graded, infinite and NaN matrices have segments where rounding by
// splitting would be wrong, so the split kernels' fallback runs there.
#include "host/cpuInvert.h"
#include "host/rowKernels.h"
#include "korvane.h"
#include "matrix_kinds.h"
#include "plain_inverter.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

namespace kv {
// Names the kernels in the parameters that the test runner prints.
inline void PrintTo(Simd simd, std::ostream* os) { *os << name(simd); }
}  // namespace kv

namespace {

using kvtest::Kind;
using Case = std::tuple<Kind, kv::Simd>;

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    std::string simd = kv::name(std::get<1>(info.param));
    for (char& c : simd)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return kvtest::name(std::get<0>(info.param)) + "_" + simd;
}

// Runs on the kernels of the parameter, and restores the widest kernels
// and a single thread after each test.
class HostOracle : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        const kv::Simd simd = std::get<1>(GetParam());
        if (!kv::useSimd(simd)) GTEST_SKIP() << "this processor cannot run the " << kv::name(simd) << " kernels";
    }

    void TearDown() override {
        kv::useSimd(kv::supportedSimd().back());
        unsetenv("KORVANE_THREADS");
    }

    // Every order, every thread count: the plain bits.
    void check(const std::vector<int>& orders, const std::vector<int>& threads) {
        const kv::Simd simd = std::get<1>(GetParam());
        for (int n : orders) {
            const std::vector<float> a = kvtest::matrix(std::get<0>(GetParam()), n);
            const std::vector<float> expected = kvtest::plainInverse(a, n);
            for (int t : threads) {
                setenv("KORVANE_THREADS", std::to_string(t).c_str(), 1);
                std::vector<float> x(a.size());
                ASSERT_EQ(kv::cpuInvert(a.data(), x.data(), n), KORVANE_OK);
                for (std::size_t i = 0; i < x.size(); ++i)
                    ASSERT_TRUE(kvtest::sameValue(x[i], expected[i]))
                        << "n " << n << ", " << kv::name(simd) << ", " << t << " threads: element (" << i / n << ", "
                        << i % n << ") is " << x[i] << ", the plain inverter gives " << expected[i];
            }
        }
    }
};

std::vector<int> upTo(int last) {
    std::vector<int> orders;
    for (int n = 1; n <= last; ++n) orders.push_back(n);
    return orders;
}

// Below the order where the inverter starts sharing out rows, the thread
// count cannot matter; above it, it must not.
TEST_P(HostOracle, EveryOrderUpTo130) { check(upTo(130), {1}); }

TEST_P(HostOracle, OrdersAroundAPowerOfTwo) { check({255, 256, 257}, {1, 2, 7}); }

// Where one process stops going pivot by pivot and takes panels.
TEST_P(HostOracle, OrdersWherePanelsBegin) { check({191, 192}, {1, 2}); }

INSTANTIATE_TEST_SUITE_P(Matrices, HostOracle,
                         ::testing::Combine(::testing::ValuesIn(kvtest::allKinds), ::testing::ValuesIn(kv::allSimd)),
                         caseName);

class HostOracleLarge : public HostOracle {};

TEST_P(HostOracleLarge, Order1000) { check({1000}, {1, 2, 7}); }

INSTANTIATE_TEST_SUITE_P(Matrices, HostOracleLarge,
                         ::testing::Combine(::testing::Values(Kind::random, Kind::tiny, Kind::graded),
                                            ::testing::ValuesIn(kv::allSimd)),
                         caseName);

}  // namespace
