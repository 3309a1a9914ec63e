// What the split kernels share: rounding a double v to float precision as
// c - (c - v) with c = v * (2^29 + 1).
#pragma once

namespace kv {

inline constexpr double splitter = 0x1p29 + 1.0;

}  // namespace kv

// Keeps the compiler from seeing through c: folded or fused into the
// subtractions, the split would round nothing. A macro, so that it sits in
// the vector function itself.
#if defined(__GNUC__) || defined(__clang__)
#define KORVANE_SPLIT_BARRIER(c) asm("" : "+v"(c))
#else
#define KORVANE_SPLIT_BARRIER(c) (void)(c)
#endif
