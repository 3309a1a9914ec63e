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
