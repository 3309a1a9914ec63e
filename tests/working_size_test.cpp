// The host working size is computed without wrapping around, and the
// path that keeps half of its working matrix in output reads all of input
// first, wherever the two overlap.
#include "host/cpuInvert.h"
#include "matrices.h"
#include "plain_inverter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

TEST(WorkingSize, EightBytesPerElementOfA) {
    EXPECT_EQ(kv::workingBytes(1), 8u);
    EXPECT_EQ(kv::workingBytes(1000), 8'000'000u);
}

TEST(WorkingSize, LargestOrderThatFitsAndSmallestThatDoesNot) {
    // 8 n^2 <= SIZE_MAX holds up to n = floor(sqrt(SIZE_MAX / 8)).
    const int fits = sizeof(std::size_t) == 8 ? 1518500249 : 23170;
    EXPECT_EQ(kv::workingBytes(fits), 8 * std::size_t(fits) * std::size_t(fits));
    EXPECT_EQ(kv::workingBytes(fits + 1), std::nullopt);
}

TEST(WorkingSize, PastTheThirtyTwoBitProductOnWidePlatforms) {
    if (sizeof(std::size_t) < 8) GTEST_SKIP();
    EXPECT_EQ(kv::workingBytes(23171), std::size_t{8} * 23171 * 23171);  // 2^32 + 2,342,472 bytes
}

// Output a few rows before or after input in one buffer, on one thread
// and on several: the plain inverter's bits.
TEST(HostPath, OverlappingInputAndOutputGiveThePlainBits) {
    const int n = 200;
    const std::size_t elements = std::size_t(n) * n;
    const std::vector<float> a = kvtest::diagonallyDominant(n, 5);
    const std::vector<float> expected = kvtest::plainInverse(a, n);
    for (const char* threads : {"1", "3"}) {
        setenv("KORVANE_THREADS", threads, 1);
        for (std::ptrdiff_t shift : {-3 * n - 1, 5, 2 * n}) {
            std::vector<float> buffer(elements + 3 * n + 1);
            const std::size_t in = shift < 0 ? std::size_t(-shift) : 0, out = shift < 0 ? 0 : std::size_t(shift);
            std::copy(a.begin(), a.end(), buffer.begin() + std::ptrdiff_t(in));
            ASSERT_EQ(kv::cpuInvert(buffer.data() + in, buffer.data() + out, n), 0);
            const std::vector<float> x(buffer.begin() + std::ptrdiff_t(out), buffer.begin() + std::ptrdiff_t(out + elements));
            EXPECT_EQ(x, expected) << "output " << shift << " floats from input, " << threads << " threads";
        }
    }
    unsetenv("KORVANE_THREADS");
}

}  // namespace
