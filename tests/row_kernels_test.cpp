// The host inverter's row kernels on their own: every version this
// processor runs gives the bits of the plain update, rounding by splitting
// included, at the roundings where splitting is easiest to get wrong.
#include "host/rowKernels.h"
#include "host/splitGuard.h"
#include "matrices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

using kvtest::sameValue;

// The magnitude bits of the largest float: a guard that lets every finite
// value through.
const std::uint32_t anyFinite = kv::magnitudeBits(std::numeric_limits<float>::max());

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
        for (std::size_t j = 0; j < columns; ++j)
            EXPECT_TRUE(sameValue(one[j], expected[j])) << kv::name(k->simd) << ", column " << j << ": " << one[j];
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
            // Whole chunks of 64 columns on two rows, the rest as a caller
            // takes it.
            std::vector<float> pair[2] = {rows[0], rows[1]};
            const std::size_t stop = k.subtractRowPairSplit(pair[0].data(), pair[1].data(), pivots.data(), columns,
                                                            f.data(), f.data() + count, count, begin, columns,
                                                            anyFinite, anyFinite);
            EXPECT_EQ(stop, begin + (columns - begin) / 64 * 64) << kv::name(simd);
            for (std::size_t r = 0; r < 2; ++r)
                k.subtractRowsSplit(pair[r].data(), pivots.data(), columns, f.data() + r * count, count, stop, columns);
            EXPECT_EQ(pair[0], expected[0]) << kv::name(simd) << ", first of two rows";
            EXPECT_EQ(pair[1], expected[1]) << kv::name(simd) << ", second of two rows";
        }
    }
    kv::useSimd(kv::supportedSimd().back());
}

// The multiplier chains give each row's bounds as multiplierBounds gives
// them from the multipliers they wrote: every row of a partly filled last
// vector of rows, a pivot equal to zero (multipliers 0), a row of zeros
// (none above zero), a row with a NaN and one with an infinity.
TEST(RowKernels, ChainsBoundTheirMultipliers) {
    const std::size_t rows = 11, width = 24, stride = 32;
    kvtest::Random random(9);
    std::vector<float> values(rows * width);
    for (float& x : values) x = random.symmetric();
    std::fill(values.begin() + 4 * width, values.begin() + 5 * width, 0.0f);
    values[6 * width + 3] = std::numeric_limits<float>::quiet_NaN();
    values[9 * width + 4] = -std::numeric_limits<float>::infinity();
    std::vector<double> pivots(kv::chainPivots * stride);
    for (double& y : pivots) y = random.symmetric();
    std::size_t columns[kv::chainPivots];
    for (std::size_t i = 0; i < kv::chainPivots; ++i) {
        columns[i] = i + 2;
        pivots[i * stride + columns[i]] = i == 5 ? 0.0 : 2.0 + random.symmetric();
    }
    const auto same = [](double a, double b) { return std::isnan(a) ? std::isnan(b) : a == b; };
    for (kv::Simd simd : kv::supportedSimd()) {
        ASSERT_TRUE(kv::useSimd(simd));
        const kv::RowKernels& k = kv::rowKernels();
        if (!k.multipliers) continue;
        for (std::size_t count : {kv::chainPivots, std::size_t{7}}) {
            std::vector<double> f(rows * kv::chainPivots);
            std::vector<kv::MultiplierBounds> bounds(rows);
            k.multipliers(values.data(), width, rows, pivots.data(), stride, columns, count, f.data(), kv::chainPivots,
                          bounds.data());
            for (std::size_t r = 0; r < rows; ++r) {
                const kv::MultiplierBounds expected = kv::multiplierBounds(f.data() + r * kv::chainPivots, count);
                EXPECT_TRUE(same(bounds[r].sum, expected.sum)) << kv::name(simd) << ", row " << r << ", " << count;
                EXPECT_TRUE(same(bounds[r].smallest, expected.smallest))
                    << kv::name(simd) << ", row " << r << ", " << count;
            }
        }
    }
    kv::useSimd(kv::supportedSimd().back());
}

// The two-row kernel checks the guard on the values it loads: it stops at
// the first chunk of 64 columns where either row holds a value outside the
// bounds, at the chunk's first or last column, having updated the chunks
// before and left the rest alone. Zeros, the smallest value allowed and the
// largest pass.
TEST(RowKernels, TwoRowsStopWhereTheGuardFails) {
    const std::uint32_t largest = kv::magnitudeBits(0x1p20f);
    const float allowed = std::bit_cast<float>(largest), smallest = std::bit_cast<float>(kv::smallestSplitBits);
    struct Case {
        float value;
        bool stops;
    } cases[] = {{0.0f, false},
                 {-0.0f, false},
                 {smallest, false},
                 {-allowed, false},
                 {std::nextafter(smallest, 0.0f), true},
                 {-0x1p-149f, true},
                 {std::nextafter(allowed, INFINITY), true},
                 {-std::numeric_limits<float>::infinity(), true},
                 {NAN, true}};
    const std::size_t begin = 5, columns = begin + 3 * 64 + 9, count = 3;
    kvtest::Random random(11);
    std::vector<double> pivots(count * columns), f(2 * count);
    for (double& y : pivots) y = random.symmetric();
    for (double& m : f) m = random.symmetric();
    for (const kv::RowKernels* k : kernelsWithSplit()) {
        if (!k->subtractRowPairSplit) continue;
        for (const Case& c : cases)
            for (std::size_t r = 0; r < 2; ++r)
                for (std::size_t at : {begin + 64, begin + 127}) {
                    std::vector<float> rows[2];
                    for (auto& row : rows) {
                        row.resize(columns);
                        for (float& x : row) x = 1.0f + random.symmetric() * 0.5f;
                    }
                    rows[r][at] = c.value;
                    std::vector<float> expected[2] = {rows[0], rows[1]};
                    const std::size_t stop = c.stops ? begin + 64 : begin + 3 * 64;
                    for (std::size_t q = 0; q < 2; ++q)
                        for (std::size_t j = begin; j < stop; ++j)
                            for (std::size_t i = 0; i < count; ++i)
                                expected[q][j] = plainUpdate(expected[q][j], f[q * count + i], pivots[i * columns + j]);
                    const std::size_t got = k->subtractRowPairSplit(rows[0].data(), rows[1].data(), pivots.data(),
                                                                    columns, f.data(), f.data() + count, count, begin,
                                                                    columns, largest, largest);
                    EXPECT_EQ(got, stop) << kv::name(k->simd) << ": " << c.value << " in row " << r << " at " << at;
                    for (std::size_t q = 0; q < 2; ++q)
                        for (std::size_t j = 0; j < columns; ++j)
                            EXPECT_TRUE(sameValue(rows[q][j], expected[q][j]))
                                << kv::name(k->simd) << ": " << c.value << " in row " << r << " at " << at << ", row "
                                << q << " column " << j;
                }
    }
}

// The bound that kernel takes lets through only values splitIsExact
// allows, and nearly all of them.
TEST(SplitGuard, TheLargestValueAllowedAgreesWithTheGuard) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        kv::Magnitudes y;
        kv::MultiplierBounds f;
    } cases[] = {{{1.0f, 1.0f}, {3.0, 0.25}},
                 {{0x1p100f, 0x1p-20f}, {0x1p20, 0x1p-10}},
                 {{0x1p125f, 1.0f}, {1.5, 1.0}},
                 {{0.0f, inf}, {0.0, inf}},
                 {{1.0f, 0x1p-60f}, {1.0, 0x1p-20}},       // f * y too small: nothing passes
                 {{0x1p127f, 1.0f}, {2.0, 1.0}},           // the pivots alone pass the top
                 {{NAN, 1.0f}, {1.0, 1.0}},
                 {{1.0f, 1.0f}, {NAN, 1.0}}};
    for (const Case& c : cases) {
        const std::optional<std::uint32_t> largest = kv::largestSplitBits(c.y, c.f);
        const bool any = kv::splitIsExact({0.0f, inf}, c.y, c.f);
        ASSERT_EQ(largest.has_value(), any) << c.y.largest << ", " << c.f.sum;
        if (!largest) continue;
        const float x = std::bit_cast<float>(*largest);
        EXPECT_TRUE(kv::splitIsExact({x, x}, c.y, c.f)) << x;
        const float beyond = x * (1.0f + 0x1p-20f);
        EXPECT_FALSE(kv::splitIsExact({beyond, beyond}, c.y, c.f)) << x;
    }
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
