// The host inverter against the plain one, bit for bit, on every vector
// path this processor has and with several thread counts. The huge, tiny,
// graded, infinite and NaN matrices have segments where rounding by
// splitting would be wrong, so the split kernels' fallback runs there; the
// structured matrices put such segments in chosen chunks and pivot rows,
// where a guard that looks at the wrong ones lets the split through.
#include "host/cpuInvert.h"
#include "host/rowKernels.h"
#include "korvane.h"
#include "matrix_kinds.h"
#include "plain_inverter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

using kvtest::Kind;

// The kernels in use, with every thread count: the plain bits.
void checkKernels(const std::vector<float>& a, const std::vector<float>& expected, int n, kv::Simd simd,
                  const std::vector<int>& threads) {
    for (int t : threads) {
        setenv("KORVANE_THREADS", std::to_string(t).c_str(), 1);
        std::vector<float> x(a.size());
        ASSERT_EQ(kv::cpuInvert(a.data(), x.data(), n), KORVANE_OK) << "n " << n << ", " << kv::name(simd) << ", "
                                                                     << t << " threads";
        for (std::size_t i = 0; i < x.size(); ++i)
            ASSERT_TRUE(kvtest::sameValue(x[i], expected[i]))
                << "n " << n << ", " << kv::name(simd) << ", " << t << " threads: element (" << i / n << ", " << i % n
                << ") is " << x[i] << ", the plain inverter gives " << expected[i];
    }
}

void restoreKernelsAndThreads() {
    kv::useSimd(kv::supportedSimd().back());
    unsetenv("KORVANE_THREADS");
}

// The plain inverse is a good part of a check's time, so a test computes
// it once for each matrix and compares every kernel with it. Restores the
// widest kernels and a single thread after each test.
template <class Param>
class OnEveryKernel : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override {
        for (kv::Simd simd : kv::allSimd)
            if (!kv::useSimd(simd)) std::cout << "this processor cannot run the " << kv::name(simd) << " kernels\n";
    }

    void TearDown() override { restoreKernelsAndThreads(); }

    // A kernel that fails is left at that matrix; the others go on to it,
    // so that every failing kernel is named.
    void checkEveryKernel(const std::vector<float>& a, const std::vector<float>& expected, int n,
                          const std::vector<int>& threads) {
        for (kv::Simd simd : kv::allSimd)
            if (kv::useSimd(simd)) checkKernels(a, expected, n, simd, threads);
    }
};

class HostOracle : public OnEveryKernel<Kind> {
protected:
    void check(const std::vector<int>& orders, const std::vector<int>& threads) {
        for (int n : orders) {
            const std::vector<float> a = kvtest::matrix(GetParam(), n);
            checkEveryKernel(a, kvtest::plainInverse(a, n), n, threads);
            if (HasFatalFailure()) return;
        }
    }
};

std::string kindName(const ::testing::TestParamInfo<Kind>& info) { return kvtest::name(info.param); }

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

INSTANTIATE_TEST_SUITE_P(Matrices, HostOracle, ::testing::ValuesIn(kvtest::allKinds), kindName);

class HostOracleLarge : public HostOracle {};

TEST_P(HostOracleLarge, Order1000) { check({1000}, {1, 2, 7}); }

INSTANTIATE_TEST_SUITE_P(Matrices, HostOracleLarge, ::testing::Values(Kind::random, Kind::tiny, Kind::graded), kindName);

// A structured matrix: first, that splitting everywhere changes the
// result, or the matrix tests nothing; then the plain bits.
template <class Structured>
class HostOracleStructured : public OnEveryKernel<Structured> {
protected:
    void checkStructured() {
        const Structured& c = this->GetParam();
        const std::vector<float> a = kvtest::matrix(c);
        const std::vector<float> plain = kvtest::plainInverse(a, c.n);
        const std::vector<float> split = kvtest::plainInverse<kvtest::Rounding::split>(a, c.n);
        ASSERT_FALSE(std::equal(plain.begin(), plain.end(), split.begin(), kvtest::sameValue))
            << c.name << ": rounding by splitting gives the same result";
        this->checkEveryKernel(a, plain, c.n, {1, 2, 7});
    }
};

template <class Structured>
std::string structuredName(const ::testing::TestParamInfo<Structured>& info) {
    return info.param.name;
}

using HostOracleOverflow = HostOracleStructured<kvtest::Overflow>;

TEST_P(HostOracleOverflow, ValuesPastTheFloatRangeAndBack) { checkStructured(); }

INSTANTIATE_TEST_SUITE_P(Structured, HostOracleOverflow,
                         ::testing::ValuesIn(kvtest::overflows),
                         structuredName<kvtest::Overflow>);

using HostOracleBelowNormal = HostOracleStructured<kvtest::BelowNormal>;

TEST_P(HostOracleBelowNormal, LastUpdateBelowTheNormalRange) { checkStructured(); }

INSTANTIATE_TEST_SUITE_P(Structured, HostOracleBelowNormal,
                         ::testing::ValuesIn(kvtest::belowNormals),
                         structuredName<kvtest::BelowNormal>);

}  // namespace
