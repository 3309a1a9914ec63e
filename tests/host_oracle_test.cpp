// The host inverter against the plain one, bit for bit, on every vector
// path this processor has and with several thread counts.
#include "host/cpuInvert.h"
#include "host/rowKernels.h"
#include "korvane.h"
#include "matrix_kinds.h"
#include "plain_inverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using kvtest::Kind;
using kvtest::name;

const char* name(kv::Simd simd) {
    switch (simd) {
    case kv::Simd::portable: return "portable";
    case kv::Simd::sse2: return "sse2";
    case kv::Simd::avx2: return "avx2";
    }
    return "?";
}

// Restores the widest kernels and a single thread after each test.
class HostOracle : public ::testing::TestWithParam<Kind> {
protected:
    void TearDown() override {
        kv::useSimd(kv::supportedSimd().back());
        unsetenv("KORVANE_THREADS");
    }

    // Every order, every vector path, every thread count: the plain bits.
    void check(const std::vector<int>& orders, const std::vector<int>& threads) {
        for (int n : orders) {
            const std::vector<float> a = kvtest::matrix(GetParam(), n);
            const std::vector<float> expected = kvtest::plainInverse(a, n);
            for (kv::Simd simd : kv::supportedSimd()) {
                ASSERT_TRUE(kv::useSimd(simd));
                for (int t : threads) {
                    setenv("KORVANE_THREADS", std::to_string(t).c_str(), 1);
                    std::vector<float> x(a.size());
                    ASSERT_EQ(kv::cpuInvert(a.data(), x.data(), n), KORVANE_OK);
                    for (std::size_t i = 0; i < x.size(); ++i)
                        ASSERT_TRUE(kvtest::sameValue(x[i], expected[i]))
                            << "n " << n << ", " << name(simd) << ", " << t << " threads: element (" << i / n << ", "
                            << i % n << ") is " << x[i] << ", the plain inverter gives " << expected[i];
                }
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

INSTANTIATE_TEST_SUITE_P(Matrices, HostOracle, ::testing::ValuesIn(kvtest::allKinds),
                         [](const auto& info) { return name(info.param); });

class HostOracleLarge : public HostOracle {};

TEST_P(HostOracleLarge, Order1000) { check({1000}, {1, 2, 7}); }

INSTANTIATE_TEST_SUITE_P(Matrices, HostOracleLarge, ::testing::Values(Kind::random, Kind::tiny),
                         [](const auto& info) { return name(info.param); });

}  // namespace
