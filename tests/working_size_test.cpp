// The host working size is computed without wrapping around.
#include "host/cpuInvert.h"

#include <gtest/gtest.h>

#include <cstdint>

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

}  // namespace
