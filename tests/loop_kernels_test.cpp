// The loop back-end (KORVANE_DEVICE=cpu) on every vector unit the processor
// runs: each loop kernel against its CUDA twin on the emulator, whole
// inversions against the plain blocked inversion, the emulator and OpenCL,
// the same bits on any number of threads, and its result codes.
#include "blocked_inverter.h"
#include "matrix_kinds.h"
#include "twin_kernels.h"

#include "GPU/gpuInvert.h"
#include "cpu/loopKernels.h"
#include "cpu/runtime.h"
#include "korvane.h"

#ifdef KORVANE_HAVE_OPENCL
#include "opencl/devices.h"
#endif

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using kv::cpu::Unit;
using kvtest::Kind;
constexpr float kSentinel = -12345.0f;

std::string unitName(const ::testing::TestParamInfo<Unit>& info) {
    std::string name = kv::cpu::name(info.param);
    std::erase_if(name, [](char c) { return c == '-' || c == ' '; });
    return name;
}

// Runs the test on the unit's loops; a unit the processor lacks is skipped,
// named.
class OnUnit {
protected:
    static void use(Unit unit) {
        if (!kv::cpu::useUnit(unit))
            GTEST_SKIP() << kv::cpu::name(unit) << " loops not run: this processor lacks " << kv::cpu::name(unit);
    }
    // The widest unit again, as without a test.
    ~OnUnit() {
        for (Unit unit : kv::cpu::allUnits) kv::cpu::useUnit(unit);
    }
};

class LoopKernels : public OnUnit, public ::testing::TestWithParam<Unit> {
protected:
    void SetUp() override { use(GetParam()); }
};

TEST_P(LoopKernels, GiveTheBitsOfTheirCudaTwins) {
    kv::cpu::Runtime loops(1);
    kvtest::expectTheBitsOfTheCudaKernels(loops);
}

INSTANTIATE_TEST_SUITE_P(Units, LoopKernels, ::testing::ValuesIn(kv::cpu::allUnits), unitName);

// Where the bits a loop inversion must give come from.
enum class Source { model, emulator, opencl };

// Each source's bits, once for each kind and order.
const std::vector<float>& expectedInverse(Source source, Kind kind, int n) {
    static std::map<std::tuple<Source, Kind, int>, std::vector<float>> known;
    auto [at, fresh] = known.try_emplace({source, kind, n});
    if (fresh) {
        const std::vector<float> a = kvtest::matrix(kind, n);
        std::vector<float>& x = at->second;
        x.assign(a.size(), kSentinel);
        int result = KORVANE_OK;
        if (source == Source::model) x = kvtest::blockedInverse(a, n);
        if (source == Source::emulator) result = kv::emu::gpuInvert(a.data(), x.data(), n);
#ifdef KORVANE_HAVE_OPENCL
        if (source == Source::opencl) result = kv::opencl::gpuInvert(a.data(), x.data(), n);
#endif
        EXPECT_EQ(result, KORVANE_OK) << "n " << n;
    }
    return at->second;
}

class LoopInversions : public OnUnit, public ::testing::TestWithParam<std::tuple<Unit, Kind>> {
protected:
    void SetUp() override { use(std::get<0>(GetParam())); }
};

// Every kind of matrix at every order of the model's table; OpenCL too
// where a device is there.
TEST_P(LoopInversions, GiveTheBitsOfTheModelTheEmulatorAndOpenCl) {
    const Kind kind = std::get<1>(GetParam());
#ifdef KORVANE_HAVE_OPENCL
    const bool opencl = kvcl::chosenDevice() != nullptr;
#else
    const bool opencl = false;
#endif
    for (int n : kvtest::deviceOrders()) {
        const std::vector<float> a = kvtest::matrix(kind, n);
        std::vector<float> got(a.size(), kSentinel);
        ASSERT_EQ(kv::cpu::gpuInvert(a.data(), got.data(), n), KORVANE_OK);
        const std::string at = ", n " + std::to_string(n);
        kvtest::expectSameValues(got, expectedInverse(Source::model, kind, n), "the model" + at);
        kvtest::expectSameValues(got, expectedInverse(Source::emulator, kind, n), "the emulator" + at);
        if (opencl) kvtest::expectSameValues(got, expectedInverse(Source::opencl, kind, n), "OpenCL" + at);
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Units, LoopInversions,
                         ::testing::Combine(::testing::ValuesIn(kv::cpu::allUnits), ::testing::ValuesIn(kvtest::allKinds)),
                         [](const auto& info) {
                             return unitName({std::get<0>(info.param), info.index}) + "_" +
                                    kvtest::name(std::get<1>(info.param));
                         });

class LoopBackEnd : public ::testing::Test {
protected:
    void TearDown() override {
        unsetenv("KORVANE_THREADS");
        unsetenv("KORVANE_DEVICE");
    }
};

// Blocks shared out over threads in parts of any size, and calls at once
// that share the host path's threads: the bits of one thread alone.
TEST_F(LoopBackEnd, SameBitsOnAnyNumberOfThreads) {
    for (int n : {33, 100, 160}) {
        const std::vector<float> a = kvtest::matrix(Kind::random, n);
        std::vector<float> alone(a.size()), shared(a.size());
        ASSERT_EQ(kv::cpu::gpuInvert(a.data(), alone.data(), n), KORVANE_OK);
        for (const char* threads : {"2", "3", "0"}) {
            setenv("KORVANE_THREADS", threads, 1);
            ASSERT_EQ(kv::cpu::gpuInvert(a.data(), shared.data(), n), KORVANE_OK);
            EXPECT_EQ(shared, alone) << "n " << n << ", KORVANE_THREADS=" << threads;
        }
    }
}

// A launch whose block is not the kernel's runs nothing and fails.
TEST_F(LoopBackEnd, ABlockOfAnotherShapeIsRefused) {
    kv::cpu::Runtime runtime(1);
    std::vector<float> I(256, kSentinel);
    EXPECT_FALSE(runtime.launch<kv::Kernel::setIdentity>({1, 1}, {16, 16}, I.data(), 16));
    EXPECT_FALSE(runtime.launch<kv::Kernel::normalizeDiag>({1, 1}, {16, 1}, I.data(), I.data(), 16, 0));
    EXPECT_EQ(I, std::vector<float>(256, kSentinel));
}

// Through the entry point: success, a breakdown, an order beyond the
// kernels' indices.
TEST_F(LoopBackEnd, ResultCodesThroughTheEntryPoint) {
    setenv("KORVANE_DEVICE", "cpu", 1);
    const std::vector<float> a = kvtest::diagonallyDominant(33, 5);
    std::vector<float> x(a.size(), kSentinel);
    EXPECT_EQ(korvane(a.data(), x.data(), 33, 1), KORVANE_OK);
    EXPECT_LE(kvtest::residual(a, x, 33), 33 * 1.2e-7);

    const std::vector<float> singular = kvtest::matrix(Kind::zeroPivots, 16);
    EXPECT_EQ(korvane(singular.data(), x.data(), 16, 1), KORVANE_EBREAKDOWN);

    float one[1] = {1.0f}, out[1] = {kSentinel};
    EXPECT_EQ(korvane(one, out, 46341, 1), KORVANE_EINVAL);  // 46352^2 > 2^31 - 1
    EXPECT_EQ(out[0], kSentinel);
}

}  // namespace
