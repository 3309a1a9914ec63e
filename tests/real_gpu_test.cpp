// The real CUDA back-end. On a machine with a GPU these run first: the
// back-end must give the bits of the emulator and of the model. Without a
// GPU they skip, but for the check that the device path then reports that
// it cannot run.
#include "blocked_inverter.h"
#include "matrix_kinds.h"

#include "GPU/gpuInvert.h"
#include "korvane.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

constexpr float kSentinel = -12345.0f;

TEST(RealBackEnd, GivesTheBitsOfTheEmulatorAndTheModel) {
#ifndef KORVANE_HAVE_CUDA
    GTEST_SKIP() << "built without the CUDA back-end";
#else
    for (kvtest::Kind kind : kvtest::allKinds)
        for (int n : kvtest::deviceOrders()) {
            const std::vector<float> a = kvtest::matrix(kind, n);
            std::vector<float> real(a.size()), emulated(a.size());
            const int result = kv::cuda::gpuInvert(a.data(), real.data(), n);
            if (result == KORVANE_EDEVICE) GTEST_SKIP() << "no GPU";
            ASSERT_EQ(result, KORVANE_OK);
            ASSERT_EQ(kv::emu::gpuInvert(a.data(), emulated.data(), n), KORVANE_OK);
            const std::vector<float> expected = kvtest::blockedInverse(a, n);
            for (std::size_t i = 0; i < a.size(); ++i) {
                ASSERT_TRUE(kvtest::sameValue(real[i], expected[i]))
                    << kvtest::name(kind) << ", n " << n << ": element " << i << " is " << real[i]
                    << " on the GPU, the model gives " << expected[i];
                ASSERT_TRUE(kvtest::sameValue(real[i], emulated[i]))
                    << kvtest::name(kind) << ", n " << n << ": element " << i << " is " << real[i]
                    << " on the GPU, the emulator gives " << emulated[i];
            }
        }
#endif
}

// Where the real back-end finds no GPU, or was not built, the device path
// reports that it cannot run and leaves output alone.
TEST(RealBackEnd, WithoutAGpuTheDevicePathCannotRun) {
    const std::vector<float> a = kvtest::diagonallyDominant(16, 8);
    std::vector<float> x(a.size(), kSentinel);
    setenv("KORVANE_DEVICE", "cuda", 1);
    const int result = korvane(a.data(), x.data(), 16, 1);
    unsetenv("KORVANE_DEVICE");
    if (result == KORVANE_OK) GTEST_SKIP() << "a GPU is present";
    EXPECT_EQ(result, KORVANE_EDEVICE);
    EXPECT_EQ(x, std::vector<float>(a.size(), kSentinel));
}

}  // namespace
