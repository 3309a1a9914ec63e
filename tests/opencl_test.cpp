// The OpenCL back-end on whatever OpenCL device the machine has (PoCL on the
// CPU here): each kernel against its CUDA twin on the emulator, whole
// inversions against the plain blocked inversion and the loop back-end, the
// choice of device and the failures. Its result codes are checked with the
// other back-ends' in device_path_test.cpp.
#include "blocked_inverter.h"
#include "control.h"
#include "matrix_kinds.h"
#include "opencl_device.h"
#include "runtime.h"
#include "twin_kernels.h"

#include "GPU/gpuInvert.h"
#include "korvane.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr float kSentinel = -12345.0f;

// The runtime keeps what it holds for a device until the end; the sanitizer
// build checks for leaks once it is released.
class ReleaseDevicesAtTheEnd : public ::testing::Environment {
    void TearDown() override { kvcl::control::releaseDevices(); }
};
const auto* const releaseAtTheEnd = ::testing::AddGlobalTestEnvironment(new ReleaseDevicesAtTheEnd);

class OpenClTest : public ::testing::Test {
protected:
    void SetUp() override { kvtest::useOpenClDevice(device_); }
    void TearDown() override {
        unsetenv("KORVANE_OPENCL_DEVICE");
        unsetenv("KORVANE_DEVICE");
    }
    const kvcl::Device* device_ = nullptr;
};

// The twins tied together.
TEST_F(OpenClTest, KernelsGiveTheBitsOfTheirCudaTwins) {
    kvcl::Runtime opencl(*device_);
    ASSERT_TRUE(opencl.ready());
    kvtest::expectTheBitsOfTheCudaKernels(opencl);
}

// Whole inversions on every kind of matrix and order of the model's table:
// the bits of the model and of the loop back-end, the fast executor of the
// same kernels (the emulator's whole inversions meet the model in
// device_model_test.cpp).
class OpenClInversions : public OpenClTest, public ::testing::WithParamInterface<kvtest::Kind> {};

TEST_P(OpenClInversions, GiveTheBitsOfTheModelAndTheLoops) {
    for (int n : kvtest::deviceOrders()) {
        const std::vector<float> a = kvtest::matrix(GetParam(), n);
        std::vector<float> loops(a.size(), kSentinel), got(a.size(), kSentinel);
        ASSERT_EQ(kv::cpu::gpuInvert(a.data(), loops.data(), n), KORVANE_OK);
        ASSERT_EQ(kv::opencl::gpuInvert(a.data(), got.data(), n), KORVANE_OK);
        kvtest::expectSameValues(got, kvtest::blockedInverse(a, n), "the model, n " + std::to_string(n));
        kvtest::expectSameValues(got, loops, "the loops, n " + std::to_string(n));
    }
}

INSTANTIATE_TEST_SUITE_P(Matrices, OpenClInversions, ::testing::ValuesIn(kvtest::allKinds),
                         [](const auto& info) { return kvtest::name(info.param); });

// Calls at once share the prepared device, each with its own queue and
// kernels.
TEST_F(OpenClTest, ConcurrentCallsGiveTheBitsOfLoneCalls) {
    const int orders[] = {48, 100, 64, 33};
    std::vector<std::vector<float>> matrices, alone;
    for (int i = 0; i < 4; ++i) {
        matrices.push_back(kvtest::diagonallyDominant(orders[i], 40 + i));
        alone.emplace_back(matrices[i].size());
        ASSERT_EQ(kv::opencl::gpuInvert(matrices[i].data(), alone[i].data(), orders[i]), KORVANE_OK);
    }
    std::vector<std::vector<float>> together(alone);
    std::vector<int> results(4);
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&, i] {
            for (int repeat = 0; repeat < 3; ++repeat)
                results[i] |= kv::opencl::gpuInvert(matrices[i].data(), together[i].data(), orders[i]);
        });
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(results, std::vector<int>(4, KORVANE_OK));
    EXPECT_EQ(together, alone);
}

std::string deviceName(const kvcl::Device& device) {
    char name[256] = {};
    device.cl->clGetDeviceInfo(device.id, CL_DEVICE_NAME, sizeof name - 1, name, nullptr);
    return name;
}

// KORVANE_OPENCL_DEVICE: indices, a part of the name in any case, and
// settings that name no device, which the call reports instead of running
// somewhere else.
TEST_F(OpenClTest, TheSettingChoosesTheDevice) {
    std::string part = deviceName(*device_).substr(0, 4);
    for (char& c : part) c = char(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c) : std::tolower(c));
    const struct {
        std::string setting;
        bool found;
    } cases[] = {
        {"0:0", true}, {part, true}, {"9:0", false}, {"0:999", false}, {"0:", false}, {":0", false},
        {"0:0x", false}, {"-1:0", false}, {"no such device", false},
    };
    const std::vector<float> a = kvtest::diagonallyDominant(16, 7);
    for (const auto& c : cases) {
        setenv("KORVANE_OPENCL_DEVICE", c.setting.c_str(), 1);
        std::vector<float> x(a.size(), kSentinel);
        EXPECT_EQ(kv::opencl::gpuInvert(a.data(), x.data(), 16), c.found ? KORVANE_OK : KORVANE_EDEVICE) << c.setting;
        if (!c.found) {
            EXPECT_EQ(x, std::vector<float>(a.size(), kSentinel)) << c.setting;
            EXPECT_EQ(kvcl::control::lastFailure(), "no such OpenCL device") << c.setting;
        }
    }
}

TEST_F(OpenClTest, ABufferTooLargeForTheDeviceIsNotAllocated) {
    cl_ulong largest = 0;
    ASSERT_EQ(device_->cl->clGetDeviceInfo(device_->id, CL_DEVICE_MAX_MEM_ALLOC_SIZE, sizeof largest, &largest, nullptr),
              CL_SUCCESS);
    kvcl::Runtime runtime(*device_);
    kvcl::Runtime::Address address;
    EXPECT_FALSE(runtime.allocate(address, std::size_t(largest) + 1));
}

// Without the ICD loader, or with a library that is none, the library
// still loads, and the back-end reports that it cannot run, leaving the
// output alone.
TEST(OpenClUnavailable, AMissingIcdLoaderIsADeviceFailure) {
    const std::vector<float> a = kvtest::diagonallyDominant(16, 8);
    for (const char* library : {"/nonexistent/libOpenCL.so.1", "libm.so.6"}) {
        kvcl::control::setLibrary(library);
        std::vector<float> x(a.size(), kSentinel);
        setenv("KORVANE_DEVICE", "opencl", 1);
        EXPECT_EQ(korvane(a.data(), x.data(), 16, 1), KORVANE_EDEVICE) << library;
        unsetenv("KORVANE_DEVICE");
        EXPECT_EQ(kvcl::control::lastFailure(), "no OpenCL ICD loader") << library;
        EXPECT_EQ(x, std::vector<float>(a.size(), kSentinel)) << library;
    }
    kvcl::control::setLibrary("");
}

TEST(OpenClUnavailable, DevicesThatCannotGiveTheSameBitsAreRefused) {
    const cl_device_fp_config complete =
        CL_FP_DENORM | CL_FP_INF_NAN | CL_FP_ROUND_TO_NEAREST | CL_FP_CORRECTLY_ROUNDED_DIVIDE_SQRT | CL_FP_FMA;
    const struct {
        cl_device_fp_config missing;
        bool refused;
    } cases[] = {
        {0, false},
        {CL_FP_FMA, false},
        {CL_FP_DENORM, true},
        {CL_FP_CORRECTLY_ROUNDED_DIVIDE_SQRT, true},
        {CL_FP_ROUND_TO_NEAREST, true},
        {CL_FP_INF_NAN, true},
    };
    for (const auto& c : cases) EXPECT_EQ(!kvcl::refusal(complete & ~c.missing).empty(), c.refused) << c.missing;
}

}  // namespace
