// The kinds of matrices the oracle tests run through, each aimed at a way
// the arithmetic can go wrong: rounding, huge divisors, subnormals, zero
// pivots, infinities and NaNs.
#pragma once

#include "matrices.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace kvtest {

enum class Kind {
    random,
    integers,
    huge,
    tiny,
    zeroPivots,
    infinity,
    nan,
    negativeZeros,
    dominant,
    infinityMeetsZeros,
    graded
};

inline constexpr Kind allKinds[] = {Kind::random,     Kind::integers, Kind::huge, Kind::tiny,
                                    Kind::zeroPivots, Kind::infinity, Kind::nan,  Kind::negativeZeros,
                                    Kind::dominant,   Kind::infinityMeetsZeros, Kind::graded};

inline std::vector<float> matrix(Kind kind, int n) {
    Random random(static_cast<std::uint64_t>(n) * 16 + static_cast<std::uint64_t>(kind));
    const auto un = static_cast<std::size_t>(n);
    std::vector<float> a(un * un);
    for (std::size_t i = 0; i < a.size(); ++i) {
        const float v = random.symmetric();
        switch (kind) {
        case Kind::random: a[i] = v; break;
        case Kind::integers: a[i] = std::round(v * 3.0f); break;
        // Divisors above 2^126 that are not powers of two, so that the
        // rounding of their reciprocal shows.
        case Kind::huge: a[i] = i / un == i % un ? 0x1.8p127f : v * 0x1p120f; break;
        case Kind::tiny: a[i] = i % 2 == 0 ? v * 0x1p-140f : v; break;
        // Rows and columns scaled by 2^-60 to 2^60: products and residues
        // far apart, some of them near the ends of the float range.
        case Kind::graded:
            a[i] = std::ldexp(v + (i / un == i % un ? 4.0f : 0.0f), int(i / un % 11 * 12) - int(i % un % 7 * 10));
            break;
        case Kind::zeroPivots: a[i] = std::round(v * 2.0f); break;
        case Kind::negativeZeros: a[i] = v < 0.0f ? -0.0f : std::round(v * 4.0f); break;
        case Kind::infinity:
        case Kind::nan:
        case Kind::dominant:
        case Kind::infinityMeetsZeros: a[i] = v + (i / un == i % un ? float(n) : 0.0f); break;
        }
    }
    // An infinite last pivot leaves zeros in the last row of the result and
    // the rest finite; one NaN spreads everywhere.
    if (kind == Kind::infinity) a[un * un - 1] = INFINITY;
    if (kind == Kind::nan) a[un / 2 * un + un / 3] = NAN;
    // A zero first column keeps the first pivot zero to the end; a copy of
    // the second row's start makes the third pivot zero on the way.
    if (kind == Kind::zeroPivots) {
        for (std::size_t r = 0; r < un; ++r) a[r * un] = 0.0f;
        if (n > 3) std::copy_n(&a[un], 2, &a[2 * un]);
    }
    // Pivot row p holds an infinity and its column is zero elsewhere, so
    // every other row meets the infinity with a zero multiplier: 0 * inf
    // is NaN, which an update skipped for a zero multiplier loses.
    if (kind == Kind::infinityMeetsZeros && n > 1) {
        const std::size_t p = un / 3;
        for (std::size_t r = 0; r < un; ++r)
            if (r != p) a[r * un + p] = 0.0f;
        a[p * un + (p + un / 2) % un] = INFINITY;
    }
    return a;
}

// Structured matrices at the edges of the split guard. The matrix is the
// identity, except that a few pivot rows hold large values 2^e in a run of
// columns and one other row meets them with multipliers that carry a
// running value in those columns past 2^128 and back: it rises by `peak`
// over the first half of the pivots, in the order they are applied, and
// falls by as much over the rest. Rounding each update through float
// stores infinity at the top; splitting would keep the value and bring it
// back, so a guard that lets such a chain split changes the result. A row
// below the pivot rows meets them in the elimination below the diagonal,
// ascending; a row above meets them in the elimination above it,
// descending, where their large values have moved to the right half
// (column plus n) with the sign turned, which only turns the chain's
// direction. So do large values put left of the pivot rows' diagonal.
struct Overflow {
    const char* name;
    int n;
    std::vector<int> pivots;     // ascending
    std::vector<int> exponents;  // per pivot row: its large values are 2^e
    int column, width;           // where the pivot rows hold them
    int row;                     // the row that meets them
    double peak = 0x1p128;
    float start = 0.0f;  // the row's own value in those columns
};

inline std::vector<float> matrix(const Overflow& c) {
    const auto un = static_cast<std::size_t>(c.n);
    std::vector<float> a(un * un, 0.0f);
    for (std::size_t i = 0; i < un; ++i) a[i * un + i] = 1.0f;
    const bool below = c.row > c.pivots.back();
    float* row = &a[static_cast<std::size_t>(c.row) * un];
    const std::size_t count = c.pivots.size();
    for (std::size_t i = 0; i < count; ++i) {
        const auto p = static_cast<std::size_t>(c.pivots[i]);
        const double large = std::ldexp(1.0, c.exponents[i]);
        for (int j = c.column; j < c.column + c.width; ++j) a[p * un + j] = float(large);
        // The rise comes first in the order of application.
        const std::size_t applied = below ? i : count - 1 - i;
        const double step = (applied < count / 2 ? c.peak : -c.peak) / double(count / 2);
        // Below, the update subtracts f * 2^e; above, f * -2^e.
        row[p] = float((below ? -step : step) / large);
    }
    std::fill_n(row + c.column, c.width, c.start);
    return a;
}

// Order 200 takes four panels of 64 pivots and is shared out to threads. The
// guard bounds each 64-column chunk apart; AVX2 updates blocks of 48
// columns, so a block from 96 to 144 needs chunks 1 and 2, and one from 288
// to 336 chunks 4 and 5. The elimination below applies panels from row 0,
// the one above from row 199 down: [136, 200), [72, 136), ...
inline const Overflow overflows[] = {
    // Trailing rows, two pivot rows alike.
    {"belowOneColumn", 200, {3, 9}, {101, 101}, 100, 1, 70},
    {"belowSecondChunkOfBlock", 200, {3, 9}, {101, 101}, 130, 8, 70},
    {"belowFirstChunkOfBlock", 200, {3, 9}, {101, 101}, 120, 8, 70},
    {"belowWholeChunk", 200, {66, 120}, {101, 101}, 0, 64, 150},
    // A row of the pivots' own panel.
    {"belowSamePanel", 200, {3, 9}, {101, 101}, 150, 16, 40},
    // Eight pivots of 2^126 each: no one of them alone reaches the bound.
    {"belowEightPivots", 200, {1, 2, 3, 4, 5, 6, 7, 8}, {101, 101, 101, 101, 101, 101, 101, 101}, 64, 64, 100},
    // Magnitudes that differ row by row: a guard that saw only the pivot
    // row of small values, the first or the last, would let the chain split.
    {"belowSmallFirstPivot", 200, {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
     {60, 101, 101, 101, 101, 101, 101, 101, 101, 101, 101, 101, 101, 101, 101, 101}, 72, 24, 90},
    {"belowSmallLastPivot", 200, {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
     {101, 101, 101, 101, 101, 101, 101, 101, 101, 101, 101, 101, 101, 101, 101, 60}, 72, 24, 50},
    // The row's own value is what takes the chain over the top: 2^128 -
    // 2^125, then 2^128, then back.
    {"belowOwnValue", 200, {3, 9}, {101, 101}, 72, 8, 70, 0x1p125, 0x1.cp127f},
    // The elimination above: right-half columns 370 to 378, 320 to 336
    // (an AVX2 block from chunk 4 into 5), and a row of the pivots' panel.
    {"aboveTrailingRow", 200, {150, 160}, {101, 101}, 170, 8, 100},
    {"aboveStraddle", 200, {100, 110}, {101, 101}, 120, 16, 30},
    {"aboveSamePanel", 200, {100, 110}, {90, 101}, 120, 16, 80},
    // Order 64 goes in panels of sixteen pivots, rows eight at a time: the
    // pivots in one panel below; above, in one panel and in two, with a run
    // of columns that ends off a vector.
    {"smallBelowOnePanel", 64, {3, 5}, {101, 101}, 20, 8, 40},
    {"smallAbove", 64, {50, 60}, {101, 101}, 52, 8, 10},
    {"smallAboveTwoPanels", 64, {45, 60}, {101, 101}, 61, 3, 30},
};

inline void PrintTo(const Overflow& c, std::ostream* os) { *os << c.name; }

// The last update of a chain with a result below the normal range: the
// multiplier 2^-140 + 2^-149, a subnormal float, times 0x1.678c3ap0 rounds
// to one float directly and to its neighbour through the split and then
// the store. The identity, except that the pivot row holds that value in
// one column and the row holds the multiplier in the pivot's column. The
// pivot is the last that its panel applies: a bound on the multipliers
// that missed it would let the chain split.
struct BelowNormal {
    const char* name;
    int n, pivot, column, row;
};

inline std::vector<float> matrix(const BelowNormal& c) {
    const auto un = static_cast<std::size_t>(c.n);
    std::vector<float> a(un * un, 0.0f);
    for (std::size_t i = 0; i < un; ++i) a[i * un + i] = 1.0f;
    a[static_cast<std::size_t>(c.pivot) * un + c.column] = 0x1.678c3ap0f;
    a[static_cast<std::size_t>(c.row) * un + c.pivot] = 0x1.008p-140f;
    return a;
}

// Row 63 closes the first panel below the diagonal; row 136 the first one
// above it, where column 150 has moved to the right half.
inline const BelowNormal belowNormals[] = {
    {"belowLastOfPanel", 200, 63, 100, 70},
    {"aboveLastOfPanel", 200, 136, 150, 100},
    // Order 64: the last pivot of a panel of sixteen, below and above.
    {"smallBelowLastOfPanel", 64, 15, 30, 20},
    {"smallAboveLastOfPanel", 64, 48, 60, 20},
};

inline void PrintTo(const BelowNormal& c, std::ostream* os) { *os << c.name; }

// The orders the device path is checked at: below one tile, one to three
// tiles with every padding, and around and on larger tile counts.
inline std::vector<int> deviceOrders() {
    std::vector<int> all;
    for (int n = 1; n <= 40; ++n) all.push_back(n);
    for (int n : {47, 48, 49, 64, 100, 128}) all.push_back(n);
    return all;
}

inline std::string name(Kind kind) {
    const char* names[] = {"random", "integers",      "huge",     "tiny",
                           "zeroPivots", "infinity", "nan", "negativeZeros", "dominant", "infinityMeetsZeros", "graded"};
    return names[static_cast<int>(kind)];
}

// Test names and failure reports show the kind, not its bytes.
inline void PrintTo(Kind kind, std::ostream* os) { *os << name(kind); }

}  // namespace kvtest
