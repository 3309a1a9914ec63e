// The blocked inversion on the emulator, end to end: results, padding,
// independence of thread and block order, and failures; the result codes
// of every back-end that runs here. The bits are checked against the model
// in device_model_test.cpp.
#include "device.h"
#include "matrices.h"
#include "matrix_kinds.h"
#ifdef KORVANE_HAVE_OPENCL
#include "opencl_device.h"
#endif

#include "GPU/gpuInvert.h"
#include "korvane.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using kvemu::control::Order;
using kvtest::EmulatorTest;
using kvtest::allFinite;

constexpr float kSentinel = -12345.0f;

std::vector<float> invert(const std::vector<float>& a, int n, int expected = KORVANE_OK) {
    std::vector<float> x(a.size(), kSentinel);
    EXPECT_EQ(kv::emu::gpuInvert(a.data(), x.data(), n), expected) << "n " << n;
    return x;
}

TEST_F(EmulatorTest, InvertsDiagonallyDominantMatrices) {
    constexpr double eps = std::numeric_limits<float>::epsilon();
    for (int n : {1, 15, 16, 17, 48, 100}) {
        const std::vector<float> a = kvtest::diagonallyDominant(n, 10 + n);
        const std::vector<float> x = invert(a, n);
        EXPECT_LE(kvtest::residual(a, x, n), n * eps) << "n " << n;
    }
}

// Block and thread order must not matter: any race would show as a bit that
// differs between orders.
TEST_F(EmulatorTest, SameBitsInEveryOrder) {
    for (int n : {16, 48, 100}) {
        const std::vector<float> a = kvtest::diagonallyDominant(n, 20 + n);
        const std::vector<float> reference = invert(a, n);
        for (unsigned workers : {1u, 4u})
            for (Order threads : {Order::ascending, Order::descending, Order::shuffled})
                for (Order blocks : {Order::ascending, Order::descending, Order::shuffled}) {
                    kvemu::control::setWorkers(workers);
                    kvemu::control::setThreadOrder(threads);
                    kvemu::control::setBlockOrder(blocks);
                    EXPECT_EQ(invert(a, n), reference) << "n " << n << " workers " << workers;
                }
    }
}

// Several callers share the workers: each launch must still see only its
// own blocks, and every call end.
TEST_F(EmulatorTest, ConcurrentCallsGiveTheBitsOfLoneCalls) {
    kvemu::control::setWorkers(4);
    const int orders[] = {48, 100, 64, 33};
    std::vector<std::vector<float>> matrices, alone;
    for (int i = 0; i < 4; ++i) {
        matrices.push_back(kvtest::diagonallyDominant(orders[i], 40 + i));
        alone.push_back(invert(matrices[i], orders[i]));
    }
    std::vector<std::vector<float>> together(4);
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&, i] {
            for (int repeat = 0; repeat < 3; ++repeat) together[i] = invert(matrices[i], orders[i]);
        });
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(together, alone);
}

TEST_F(EmulatorTest, PaddingLeavesNoTrace) {
    // The inverse of A is the top-left corner of the padded inverse: a
    // padded order gives the bits of the same matrix bordered by hand.
    const int n = 17;
    const int N = 32;
    const std::vector<float> a = kvtest::diagonallyDominant(n, 5);
    std::vector<float> bordered(N * N, 0.0f);
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) bordered[i * N + j] = i < n && j < n ? a[i * n + j] : float(i == j);
    const std::vector<float> whole = invert(bordered, N);
    const std::vector<float> x = invert(a, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) EXPECT_EQ(x[i * n + j], whole[i * N + j]);
}

// The launches, waits and row clearings are the algorithm's; the padding
// costs no call per row: one fill, one copy in and one for its ones.
TEST_F(EmulatorTest, RuntimeCallsOfOneCall) {
    const struct {
        int n;
        int copies, fills;
    } cases[] = {{16, 2, 1 + 15}, {17, 3, 2 + 31}, {100, 3, 2 + 111}, {112, 2, 1 + 111}};
    for (const auto& c : cases) {
        const std::vector<float> a = kvtest::diagonallyDominant(c.n, 9);
        kvemu::control::startCallLog();
        invert(a, c.n);
        const std::vector<std::string> calls = kvemu::control::takeCallLog();
        const auto count = [&](const char* name) { return std::count(calls.begin(), calls.end(), name); };
        const int nb = (c.n + 15) / 16;
        EXPECT_EQ(count("cudaMemcpy") + count("cudaMemcpy2D"), c.copies) << "n " << c.n;
        EXPECT_EQ(count("cudaMemset"), c.fills) << "n " << c.n;
        EXPECT_EQ(count("cudaLaunchKernel"), 9 * nb + 1) << "n " << c.n;
        EXPECT_EQ(count("cudaDeviceSynchronize"), 9 * nb + 2) << "n " << c.n;
        EXPECT_EQ(count("cudaMalloc") + count("cudaFree"), 4) << "n " << c.n;
        EXPECT_EQ(calls.size(), std::size_t(c.copies + c.fills + 18 * nb + 3 + 4)) << "n " << c.n;
    }
}

TEST_F(EmulatorTest, ZeroLeadingPivotBreaksDown) {
    std::vector<float> a = kvtest::diagonallyDominant(16, 6);
    a[0] = 0.0f;
    const std::vector<float> x = invert(a, 16);
    EXPECT_FALSE(allFinite(x));
    // Through the entry point the breakdown is reported.
    setenv("KORVANE_DEVICE", "emulator", 1);
    std::vector<float> y(a.size());
    EXPECT_EQ(korvane(a.data(), y.data(), 16, 1), KORVANE_EBREAKDOWN);
    unsetenv("KORVANE_DEVICE");
}

TEST_F(EmulatorTest, DeviceMemoryShortageLeavesOutputAndNoAllocation) {
    const std::size_t before = kvemu::control::bytesInUse();
    const std::vector<float> a = kvtest::diagonallyDominant(32, 7);
    for (std::size_t limit : {std::size_t{0}, std::size_t{4 * 32 * 32}}) {  // neither buffer, or only dA
        kvemu::control::setMemoryLimit(before + limit);
        EXPECT_EQ(invert(a, 32, KORVANE_EDEVICE), std::vector<float>(a.size(), kSentinel));
        EXPECT_EQ(kvemu::control::bytesInUse(), before);
    }
}

// Whichever runtime call fails, the call reports it, leaves output and no
// device memory behind, and the next call is whole again.
TEST_F(EmulatorTest, EveryFailingRuntimeCallIsReported) {
    const std::size_t before = kvemu::control::bytesInUse();
    for (int n : {17, 32}) {
        const std::vector<float> a = kvtest::diagonallyDominant(n, 9);
        kvemu::control::countCalls();
        const std::vector<float> reference = invert(a, n);
        const unsigned calls = kvemu::control::countedCalls();
        for (unsigned k = 1; k <= calls; ++k) {
            kvemu::control::countCalls(k);
            const std::vector<float> x = invert(a, n, KORVANE_EDEVICE);
            EXPECT_EQ(std::count(x.begin(), x.end(), kSentinel), n * n) << "output written; call " << k;
            EXPECT_EQ(kvemu::control::bytesInUse(), before) << "call " << k;
            ASSERT_EQ(invert(a, n), reference) << "after call " << k;
        }
    }
}

// The kernels index with 32-bit ints, so the padded order N must keep N^2
// below 2^31: n = 46336 is N = 46336, n = 46337 already N = 46352. Neither
// matrix needs to exist: the first is refused by the device, for want of
// memory, before its input is read; the second before anything is done.
TEST_F(EmulatorTest, The32BitIndicesLimitThePaddedOrder) {
    if (sizeof(std::size_t) < 8) GTEST_SKIP() << "two buffers of 8.6 GB are beyond a 32-bit process";
    kvemu::control::setMemoryLimit(kvemu::control::bytesInUse());
    const float a[1] = {1.0f};
    for (const auto& [n, expected] : {std::pair{46336, KORVANE_EDEVICE}, {46337, KORVANE_EINVAL}, {46341, KORVANE_EINVAL}}) {
        float x[1] = {kSentinel};
        EXPECT_EQ(kv::emu::gpuInvert(a, x, n), expected) << "n " << n;
        EXPECT_EQ(x[0], kSentinel);
    }
}

// Each back-end through the entry point, KORVANE_DEVICE naming it: success,
// a breakdown, an order beyond the kernels' indices (output untouched).
class DeviceBackEnd : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
#ifdef KORVANE_HAVE_OPENCL
        if (GetParam() == "opencl") {
            const kvcl::Device* device = nullptr;
            kvtest::useOpenClDevice(device);
        }
#endif
        setenv("KORVANE_DEVICE", GetParam().c_str(), 1);
    }
    void TearDown() override { unsetenv("KORVANE_DEVICE"); }
};

TEST_P(DeviceBackEnd, ResultCodesThroughTheEntryPoint) {
    const std::vector<float> a = kvtest::diagonallyDominant(33, 5);
    std::vector<float> x(a.size(), kSentinel);
    EXPECT_EQ(korvane(a.data(), x.data(), 33, 1), KORVANE_OK);
    EXPECT_LE(kvtest::residual(a, x, 33), 33 * 1.2e-7);

    const std::vector<float> singular = kvtest::matrix(kvtest::Kind::zeroPivots, 16);
    EXPECT_EQ(korvane(singular.data(), x.data(), 16, 1), KORVANE_EBREAKDOWN);

    float one[1] = {1.0f}, out[1] = {kSentinel};
    EXPECT_EQ(korvane(one, out, 46341, 1), KORVANE_EINVAL);  // 46352^2 > 2^31 - 1
    EXPECT_EQ(out[0], kSentinel);
}

const std::string backEnds[] = {
    "emulator",
    "cpu",
#ifdef KORVANE_HAVE_OPENCL
    "opencl",
#endif
};

INSTANTIATE_TEST_SUITE_P(BackEnds, DeviceBackEnd, ::testing::ValuesIn(backEnds),
                         [](const auto& info) { return info.param; });

}  // namespace
