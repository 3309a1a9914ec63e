// The loop back-end (KORVANE_DEVICE=cpu): each loop kernel against its CUDA
// twin on the emulator, on every vector unit the processor runs; the same
// bits on any number of threads. Whole inversions are checked against the
// model in device_model_test.cpp, result codes in device_path_test.cpp.
#include "twin_kernels.h"

#include "GPU/gpuInvert.h"
#include "cpu/loopKernels.h"
#include "cpu/runtime.h"
#include "korvane.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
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

// Each test on one unit's loops; a unit the processor lacks is skipped,
// named. The widest is in use again afterwards.
class LoopKernels : public ::testing::TestWithParam<Unit> {
protected:
    void SetUp() override {
        if (!kv::cpu::useUnit(GetParam()))
            GTEST_SKIP() << kv::cpu::name(GetParam()) << " loops not run: this processor lacks "
                         << kv::cpu::name(GetParam());
    }
    void TearDown() override {
        for (Unit unit : kv::cpu::allUnits) kv::cpu::useUnit(unit);
    }
};

TEST_P(LoopKernels, GiveTheBitsOfTheirCudaTwins) {
    kv::cpu::Runtime loops;
    kvtest::expectTheBitsOfTheCudaKernels(loops);
}

INSTANTIATE_TEST_SUITE_P(Units, LoopKernels, ::testing::ValuesIn(kv::cpu::allUnits), unitName);

class LoopBackEnd : public ::testing::Test {
protected:
    void TearDown() override { unsetenv("KORVANE_THREADS"); }
};

// Blocks, copies and clears shared out over a team of any size (an
// inversion takes a thread for every 32 blocks of its largest launch): the
// bits of one thread alone.
TEST_F(LoopBackEnd, SameBitsOnAnyNumberOfThreads) {
    for (int n : {33, 160, 300, 512, 520}) {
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

// Calls at once: one has the host path's threads as its team, the others
// run alone on their callers, every one with the bits of a lone call.
TEST_F(LoopBackEnd, ConcurrentCallsGiveTheBitsOfLoneCalls) {
    setenv("KORVANE_THREADS", "3", 1);
    const int orders[] = {160, 300, 200, 176};
    std::vector<std::vector<float>> matrices, alone;
    for (int n : orders) {
        matrices.push_back(kvtest::matrix(Kind::random, n));
        alone.emplace_back(matrices.back().size());
        ASSERT_EQ(kv::cpu::gpuInvert(matrices.back().data(), alone.back().data(), n), KORVANE_OK);
    }
    std::vector<std::vector<float>> together(alone.size());
    std::vector<int> results(alone.size());
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < alone.size(); ++i)
        callers.emplace_back([&, i] {
            together[i].resize(alone[i].size());
            for (int repeat = 0; repeat < 3; ++repeat)
                results[i] |= kv::cpu::gpuInvert(matrices[i].data(), together[i].data(), orders[i]);
        });
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(results, std::vector<int>(alone.size(), KORVANE_OK));
    EXPECT_EQ(together, alone);
}

// A launch whose block is not the kernel's runs nothing and fails.
TEST_F(LoopBackEnd, ABlockOfAnotherShapeIsRefused) {
    kv::cpu::Runtime runtime;
    std::vector<float> I(256, kSentinel);
    EXPECT_FALSE(runtime.launch<kv::Kernel::setIdentity>({1, 1}, {16, 16}, I.data(), 16));
    EXPECT_FALSE(runtime.launch<kv::Kernel::normalizeDiag>({1, 1}, {16, 1}, I.data(), I.data(), 16, 0));
    EXPECT_EQ(I, std::vector<float>(256, kSentinel));
}

}  // namespace
