// The host inverter against the plain one, bit for bit, on every vector
// path this processor has and with several thread counts.
#include "host/cpuInvert.h"
#include "host/rowKernels.h"
#include "korvane.h"
#include "matrices.h"
#include "plain_inverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

enum class Kind { random, integers, huge, tiny, zeroPivots, infinity, nan, negativeZeros, dominant };

std::vector<float> matrix(Kind kind, int n) {
    kvtest::Random random(static_cast<std::uint64_t>(n) * 16 + static_cast<std::uint64_t>(kind));
    const auto un = static_cast<std::size_t>(n);
    std::vector<float> a(un * un);
    for (std::size_t i = 0; i < a.size(); ++i) {
        const float v = random.symmetric();
        switch (kind) {
        case Kind::random: a[i] = v; break;
        case Kind::integers: a[i] = std::round(v * 3.0f); break;
        case Kind::huge: a[i] = i / un == i % un ? 0x1.8p127f : v * 0x1p120f; break;
        case Kind::tiny: a[i] = i % 2 == 0 ? v * 0x1p-140f : v; break;
        case Kind::zeroPivots: a[i] = std::round(v * 2.0f); break;
        case Kind::negativeZeros: a[i] = v < 0.0f ? -0.0f : std::round(v * 4.0f); break;
        case Kind::infinity:
        case Kind::nan:
        case Kind::dominant: a[i] = v + (i / un == i % un ? float(n) : 0.0f); break;
        }
    }
    // An infinite last pivot leaves zeros in the last row of the result and
    // the rest finite; one NaN spreads everywhere.
    if (kind == Kind::infinity) a[un * un - 1] = INFINITY;
    if (kind == Kind::nan) a[un / 2 * un + un / 3] = NAN;
    // A zero first column keeps the first pivot zero to the end; a copy of
    // the second row's start makes the third pivot zero on the way.
    if (kind == Kind::zeroPivots) {
        for (std::size_t r = 0; r < un; ++r) a[r * un] = 0.0f;
        if (n > 3) std::copy_n(&a[un], 2, &a[2 * un]);
    }
    return a;
}

std::string name(Kind kind) {
    const char* names[] = {"random", "integers", "huge", "tiny", "zeroPivots", "infinity", "nan", "negativeZeros",
                           "dominant"};
    return names[static_cast<int>(kind)];
}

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
            const std::vector<float> a = matrix(GetParam(), n);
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

INSTANTIATE_TEST_SUITE_P(Matrices, HostOracle,
                         ::testing::Values(Kind::random, Kind::integers, Kind::huge, Kind::tiny, Kind::zeroPivots,
                                           Kind::infinity, Kind::nan, Kind::negativeZeros, Kind::dominant),
                         [](const auto& info) { return name(info.param); });

class HostOracleLarge : public HostOracle {};

TEST_P(HostOracleLarge, Order1000) { check({1000}, {1, 2, 7}); }

INSTANTIATE_TEST_SUITE_P(Matrices, HostOracleLarge, ::testing::Values(Kind::random, Kind::tiny),
                         [](const auto& info) { return name(info.param); });

}  // namespace
