// The contract of korvane(): argument checks, path selection, result codes,
// and what each code leaves in output.
#include "korvane.h"
#include "matrices.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr float kSentinel = -12345.0f;

TEST(Interface, EmptyMatrixWritesNothingOnEitherPath) {
    const float input[1] = {2.0f};
    for (int n : {0, -1, INT_MIN})
        for (int useGpu : {0, 1}) {
            float output[1] = {kSentinel};
            EXPECT_EQ(korvane(input, output, n, useGpu), KORVANE_OK) << "n " << n << " useGpu " << useGpu;
            EXPECT_EQ(output[0], kSentinel);
            EXPECT_EQ(korvane(nullptr, nullptr, n, useGpu), KORVANE_OK);
        }
}

TEST(Interface, NullBufferIsRejected) {
    const float input[1] = {2.0f};
    float output[1] = {kSentinel};
    for (int useGpu : {0, 1}) {
        EXPECT_EQ(korvane(nullptr, output, 1, useGpu), KORVANE_EINVAL);
        EXPECT_EQ(korvane(input, nullptr, 1, useGpu), KORVANE_EINVAL);
        EXPECT_EQ(korvane(nullptr, nullptr, 1, useGpu), KORVANE_EINVAL);
    }
    EXPECT_EQ(output[0], kSentinel);
}

// The buffers are far too short for these orders; the call must refuse
// before it touches them.
TEST(Interface, OrderBeyondTheAddressSpaceIsRejected) {
    const int n = sizeof(std::size_t) == 8 ? INT_MAX : 23171;  // 8 n^2 overflows size_t
    const float input[1] = {2.0f};
    float output[1] = {kSentinel};
    EXPECT_EQ(korvane(input, output, n, 0), KORVANE_EINVAL);
    EXPECT_EQ(output[0], kSentinel);
}

// On the device path too, an order the kernels cannot index is refused
// before anything is allocated: the accuracy check's 16 n bytes included.
TEST(Interface, OrderBeyondTheDeviceIndicesIsRejectedFirst) {
    setenv("KORVANE_DEVICE", "emulator", 1);
    const float input[1] = {2.0f};
    float output[1] = {kSentinel};
    for (int n : {46337, INT_MAX}) EXPECT_EQ(korvane(input, output, n, 1), KORVANE_EINVAL) << "n " << n;
    EXPECT_EQ(output[0], kSentinel);
    unsetenv("KORVANE_DEVICE");
}

TEST(Interface, FailedAllocationReportsOutOfMemory) {
    if (sizeof(std::size_t) < 8) GTEST_SKIP() << "every order this large is rejected as too large here";
    const int n = 1 << 30;  // a working matrix of 2^63 bytes
    const float input[1] = {2.0f};
    float output[1] = {kSentinel};
    EXPECT_EQ(korvane(input, output, n, 0), KORVANE_ENOMEM);
    EXPECT_EQ(output[0], kSentinel);
}

// Only 0 selects the host path: with the device back-end pointed at one that
// does not exist, every other flag fails and leaves output alone.
TEST(Interface, EveryNonzeroFlagSelectsTheDevicePath) {
    const std::vector<float> a = kvtest::diagonallyDominant(16, 1);
    setenv("KORVANE_DEVICE", "no such device", 1);
    for (int useGpu : {1, -1, INT_MIN, INT_MAX}) {
        std::vector<float> x(a.size(), kSentinel);
        EXPECT_EQ(korvane(a.data(), x.data(), 16, useGpu), KORVANE_EDEVICE) << "useGpu " << useGpu;
        EXPECT_EQ(x, std::vector<float>(a.size(), kSentinel));
    }
    std::vector<float> x(a.size());
    EXPECT_EQ(korvane(a.data(), x.data(), 16, 0), KORVANE_OK);
    unsetenv("KORVANE_DEVICE");
}

// Both paths read all of input before they write output.
TEST(Interface, SameBufferForInputAndOutputOnTheDevicePath) {
    setenv("KORVANE_DEVICE", "cpu", 1);
    for (int n : {16, 21}) {
        const std::vector<float> a = kvtest::diagonallyDominant(n, 2);
        std::vector<float> apart(a.size());
        ASSERT_EQ(korvane(a.data(), apart.data(), n, 1), KORVANE_OK);
        std::vector<float> inPlace = a;
        ASSERT_EQ(korvane(inPlace.data(), inPlace.data(), n, 1), KORVANE_OK);
        EXPECT_EQ(inPlace, apart) << "n " << n;
    }
    unsetenv("KORVANE_DEVICE");
}

// The host path builds the inverse in output from the start: in place it
// must still take all of A first, on one thread and on several.
TEST(Interface, SameBufferForInputAndOutput) {
    for (const char* threads : {"1", "3"}) {
        setenv("KORVANE_THREADS", threads, 1);
        for (int n : {37, 300}) {
            const std::vector<float> a = kvtest::diagonallyDominant(n, 2);
            std::vector<float> apart(a.size());
            ASSERT_EQ(korvane(a.data(), apart.data(), n, 0), KORVANE_OK);
            std::vector<float> inPlace = a;
            ASSERT_EQ(korvane(inPlace.data(), inPlace.data(), n, 0), KORVANE_OK);
            EXPECT_EQ(inPlace, apart) << "n " << n << ", " << threads << " threads";
        }
    }
    unsetenv("KORVANE_THREADS");
}

// Ranges that overlap without being equal: output a few floats, a row or
// all but one float after input, or before it. All of input is read before
// output is written, and the result is judged against that input.
TEST(Interface, OverlappingInputAndOutput) {
    setenv("KORVANE_DEVICE", "emulator", 1);
    const int n = 21;
    const std::size_t count = std::size_t{n} * n;
    const std::vector<float> a = kvtest::diagonallyDominant(n, 3);
    for (int useGpu : {0, 1}) {
        std::vector<float> apart(count);
        ASSERT_EQ(korvane(a.data(), apart.data(), n, useGpu), KORVANE_OK);
        for (std::ptrdiff_t shift : {std::ptrdiff_t{1}, std::ptrdiff_t{n}, std::ptrdiff_t(count - 1), std::ptrdiff_t{-3},
                                     -std::ptrdiff_t(count - 1)}) {
            std::vector<float> both(2 * count);
            float* input = both.data() + (shift < 0 ? -shift : 0);
            float* output = input + shift;
            std::copy(a.begin(), a.end(), input);
            EXPECT_EQ(korvane(input, output, n, useGpu), KORVANE_OK) << "useGpu " << useGpu << " shift " << shift;
            EXPECT_EQ(std::vector<float>(output, output + count), apart) << "useGpu " << useGpu << " shift " << shift;
        }
    }
    unsetenv("KORVANE_DEVICE");
}

// Buffers need no alignment beyond a byte: a float array at an odd
// address, as a file's bytes or a numpy view can give, is read and written
// as any other (the sanitizer build reports a misaligned load).
TEST(Interface, MisalignedBuffers) {
    setenv("KORVANE_DEVICE", "emulator", 1);
    const int n = 19;
    const std::size_t bytes = sizeof(float) * n * n;
    const std::vector<float> a = kvtest::diagonallyDominant(n, 4);
    for (int useGpu : {0, 1})
        for (std::size_t offset : {0, 1, 2, 3}) {
            std::vector<float> aligned(a.size());
            ASSERT_EQ(korvane(a.data(), aligned.data(), n, useGpu), KORVANE_OK);
            std::vector<unsigned char> in(bytes + offset), out(bytes + offset);
            std::memcpy(in.data() + offset, a.data(), bytes);
            const auto* input = reinterpret_cast<const float*>(in.data() + offset);
            auto* output = reinterpret_cast<float*>(out.data() + offset);
            EXPECT_EQ(korvane(input, output, n, useGpu), KORVANE_OK) << "useGpu " << useGpu << " offset " << offset;
            std::vector<float> x(a.size());
            std::memcpy(x.data(), out.data() + offset, bytes);
            EXPECT_EQ(x, aligned) << "useGpu " << useGpu << " offset " << offset;
        }
    unsetenv("KORVANE_DEVICE");
}

TEST(Interface, NonFiniteResultIsReportedWithTheValuesWritten) {
    const float inf = INFINITY;
    const float nan = NAN;
    const struct {
        const char* name;
        std::vector<float> a;
    } cases[] = {
        {"row exchange needed", {0, 1, 1, 0}},
        {"singular", {1, 2, 2, 4}},
        {"infinite input", {1, inf, 0, 1}},
        {"NaN input", {nan, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        std::vector<float> x(4, kSentinel);
        EXPECT_EQ(korvane(c.a.data(), x.data(), 2, 0), KORVANE_EBREAKDOWN) << c.name;
        EXPECT_NE(x, std::vector<float>(4, kSentinel)) << c.name;
    }
}

}  // namespace
