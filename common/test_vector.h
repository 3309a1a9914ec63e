// The fixed vector an inverse is judged by, shared by the library's check
// and the program that reports the same estimate.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvcommon {

// Entry i: a sign and a magnitude in [0.5, 1.5) from a hash of the index,
// so that no structure of a matrix lines up with it and no random state is
// involved. A 24-bit fraction keeps the sum exact.
inline double testVectorEntry(std::size_t i) {
    std::uint64_t z = static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    const double magnitude = 0.5 + static_cast<double>((z >> 8) & 0xFFFFFF) * 0x1p-24;
    return (z >> 63) != 0 ? -magnitude : magnitude;
}

}  // namespace kvcommon
