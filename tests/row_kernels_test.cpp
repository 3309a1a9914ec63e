// The host inverter's row kernels on their own: every version this
// processor runs gives the bits of the plain update, rounding by splitting
// included, at the roundings where splitting is easiest to get wrong.
#include "host/rowKernels.h"
#include "matrices.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using kvtest::sameValue;

float plainUpdate(float x, double f, double y) { return static_cast<float>(static_cast<double>(x) - f * y); }

std::vector<const kv::RowKernels*> kernelsWithSplit() {
    std::vector<const kv::RowKernels*> all;
    for (kv::Simd simd : kv::supportedSimd()) {
        kv::useSimd(simd);
        if (kv::rowKernels().subtractRowsSplit) all.push_back(&kv::rowKernels());
    }
    kv::useSimd(kv::supportedSimd().back());
    return all;
}

// A call uses the widest kernels unless a test chose others.
TEST(RowKernels, TheWidestVersionIsTheDefault) {
    EXPECT_EQ(kv::widestSimd(), kv::supportedSimd().back()) << kv::name(kv::widestSimd());
}

// One update x - y / 2 per column: halfway cases that round to even either
// way, the smallest normal result, a result at the top of the float range,
// signed zeros.
TEST(RowKernels, SplitRoundsLikeTheConversions) {
    struct Case {
        float x, y, expected;
    };
    const float top = std::numeric_limits<float>::max();
    const Case cases[] = {
        {1.0f + 0x1p-23f, 0x1p-23f, 1.0f},                         // 1 + 2^-24: tie, down to even
        {1.0f + 0x1p-22f, 0x1p-23f, 1.0f + 0x1p-22f},              // 1 + 3 * 2^-24: tie, up to even
        {1.0f, -0x1p-23f * (1.0f + 0x1p-20f), 1.0f + 0x1p-23f},    // just above a tie
        {0x1p-125f, 0x1p-125f, 0x1p-126f},                         // the smallest normal
        {top, -0x1p103f, top},                                     // a quarter step above the largest
        {3.0f, 6.0f, 0.0f},
        {-0.0f, 0.0f, -0.0f},
        {0.0f, -0.0f, 0.0f},
    };
    const std::size_t columns = 150;  // every block width and a tail
    std::vector<float> row(columns), expected(columns);
    std::vector<double> pivot(columns);
    for (std::size_t j = 0; j < columns; ++j) {
        const Case& c = cases[j % std::size(cases)];
        row[j] = c.x;
        pivot[j] = c.y;
        expected[j] = c.expected;
        ASSERT_TRUE(sameValue(plainUpdate(c.x, 0.5, c.y), c.expected)) << "case " << j % std::size(cases);
    }
    const double f = 0.5;
    for (const kv::RowKernels* k : kernelsWithSplit()) {
        std::vector<float> one = row;
        k->subtractRowsSplit(one.data(), pivot.data(), columns, &f, 1, 0, columns);
        std::vector<float> first = row, second = row;
        if (k->subtractRowPairSplit)
            k->subtractRowPairSplit(first.data(), second.data(), pivot.data(), columns, &f, &f, 1, 0, columns);
        else
            first = second = expected;
        for (std::size_t j = 0; j < columns; ++j) {
            EXPECT_TRUE(sameValue(one[j], expected[j])) << kv::name(k->simd) << ", column " << j << ": " << one[j];
            EXPECT_TRUE(sameValue(first[j], expected[j]) && sameValue(second[j], expected[j]))
                << kv::name(k->simd) << " on two rows, column " << j;
        }
    }
}

// Chains of updates with their own multipliers, from an odd column on: the
// order of the chain and each rounding show in the bits.
TEST(RowKernels, ChainsGiveThePlainBitsOnEveryVersion) {
    const std::size_t columns = 203, count = 7, begin = 3;
    kvtest::Random random(5);
    std::vector<float> rows[2];
    for (auto& row : rows) {
        row.resize(columns);
        for (float& x : row) x = random.symmetric() * 4.0f;
    }
    std::vector<double> pivots(count * columns), f(2 * count);
    for (double& y : pivots) y = random.symmetric();
    for (double& m : f) m = random.symmetric();
    std::vector<float> expected[2] = {rows[0], rows[1]};
    for (std::size_t r = 0; r < 2; ++r)
        for (std::size_t j = begin; j < columns; ++j)
            for (std::size_t i = 0; i < count; ++i)
                expected[r][j] = plainUpdate(expected[r][j], f[r * count + i], pivots[i * columns + j]);

    for (kv::Simd simd : kv::supportedSimd()) {
        ASSERT_TRUE(kv::useSimd(simd));
        const kv::RowKernels& k = kv::rowKernels();
        std::vector<float> converted = rows[0];
        k.subtractRows(converted.data(), pivots.data(), columns, f.data(), count, begin, columns);
        EXPECT_EQ(converted, expected[0]) << kv::name(simd);
        if (k.subtractRowsSplit) {
            std::vector<float> split = rows[0];
            k.subtractRowsSplit(split.data(), pivots.data(), columns, f.data(), count, begin, columns);
            EXPECT_EQ(split, expected[0]) << kv::name(simd) << ", split";
        }
        if (k.subtractRowPairSplit) {
            std::vector<float> pair[2] = {rows[0], rows[1]};
            k.subtractRowPairSplit(pair[0].data(), pair[1].data(), pivots.data(), columns, f.data(), f.data() + count,
                                   count, begin, columns);
            EXPECT_EQ(pair[0], expected[0]) << kv::name(simd) << ", first of two rows";
            EXPECT_EQ(pair[1], expected[1]) << kv::name(simd) << ", second of two rows";
        }
    }
    kv::useSimd(kv::supportedSimd().back());
}

// The magnitudes the guard reads, with the value that decides them in the
// vector part or in the tail, of one row or of any row of a block.
TEST(RowKernels, MagnitudesFindTheExtremes) {
    const float inf = std::numeric_limits<float>::infinity();
    const float specials[] = {0.0f, -0.0f, 0x1p-149f, -0x1p-130f, 3.0e38f, -inf, NAN};
    const std::size_t length = 39;
    for (kv::Simd simd : kv::supportedSimd()) {
        ASSERT_TRUE(kv::useSimd(simd));
        const kv::RowKernels& k = kv::rowKernels();
        if (!k.magnitudes) continue;
        EXPECT_TRUE(sameValue(k.magnitudes(nullptr, 0, 0).largest, 0.0f));
        std::vector<float> zeros(length, 0.0f);
        zeros[length - 1] = -0.0f;
        EXPECT_EQ(k.magnitudes(zeros.data(), 0, length).smallest, inf) << kv::name(simd) << ": zeros only";
        for (float special : specials)
            for (std::size_t at : {std::size_t{0}, std::size_t{17}, length - 1}) {
                kvtest::Random random(at);
                std::vector<float> v(length);
                for (float& x : v) x = 1.0f + random.symmetric() * 0.5f;
                v[at] = special;
                float largest = 0.0f, smallest = inf;
                for (float x : v) {
                    largest = std::isnan(x) || std::isnan(largest) ? NAN : std::fmax(largest, std::fabs(x));
                    if (x != 0.0f) smallest = std::fmin(smallest, std::fabs(x));
                }
                const kv::Magnitudes m = k.magnitudes(v.data(), 0, length);
                EXPECT_TRUE(sameValue(m.largest, largest) && sameValue(m.smallest, smallest))
                    << kv::name(simd) << ": " << special << " at " << at << " gives " << m.largest << ", "
                    << m.smallest;
                if (!k.blockMagnitudes) continue;
                // Three rows, the others' values in between, the row with
                // the special value first, in the middle or last.
                const std::size_t rows = 3, stride = length + 5;
                for (std::size_t holder = 0; holder < rows; ++holder) {
                    std::vector<float> block(rows * stride, NAN);
                    for (std::size_t r = 0; r < rows; ++r)
                        for (std::size_t j = 0; j < length; ++j) block[r * stride + j] = r == holder ? v[j] : 1.0f;
                    const kv::Magnitudes b = k.blockMagnitudes(block.data(), stride, rows, 0, length);
                    const float blockLargest = std::isnan(largest) ? NAN : std::fmax(largest, 1.0f);
                    EXPECT_TRUE(sameValue(b.largest, blockLargest) && sameValue(b.smallest, std::fmin(smallest, 1.0f)))
                        << kv::name(simd) << ": " << special << " at " << at << " of row " << holder << " gives "
                        << b.largest << ", " << b.smallest;
                }
            }
    }
    kv::useSimd(kv::supportedSimd().back());
}

}  // namespace
