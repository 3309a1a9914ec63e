// The floating-point settings every call computes under, whatever the
// caller's: round-to-nearest, subnormals kept (neither flush-to-zero nor
// denormals-are-zero) and every exception masked. A GPU ignores the host's
// settings; the host path and the emulator must ignore them too, on every
// thread that works for a call.
#pragma once

#if defined(__i386__) || defined(__x86_64__) || defined(_M_IX86) || defined(_M_X64)
#define KORVANE_X86_FLOAT 1
#include <xmmintrin.h>
#else
#include <cfenv>
#endif

namespace kvfloat {

// A thread's settings. On x86 the SSE unit does the arithmetic; the x87
// control word is kept in step for code that reaches the x87 unit.
struct Settings {
#ifdef KORVANE_X86_FLOAT
    unsigned mxcsr;
    unsigned short x87;
#else
    int rounding;
#endif
    bool operator==(const Settings&) const = default;
};

inline Settings current() {
#ifdef KORVANE_X86_FLOAT
    Settings s{_mm_getcsr(), 0};
#if defined(__GNUC__)
    __asm__ volatile("fnstcw %0" : "=m"(s.x87));
#endif
    return s;
#else
    return {std::fegetround()};
#endif
}

inline void apply(const Settings& s) {
#ifdef KORVANE_X86_FLOAT
    _mm_setcsr(s.mxcsr);
#if defined(__GNUC__)
    __asm__ volatile("fldcw %0" : : "m"(s.x87));
#endif
#else
    std::fesetround(s.rounding);
#endif
}

// The calling thread's settings with the standard ones in place: in MXCSR
// every exception masked and no flag, round-to-nearest, flush-to-zero and
// denormals-are-zero off; in the x87 control word every exception masked
// and round-to-nearest, its precision left alone.
inline Settings standard(Settings s) {
#ifdef KORVANE_X86_FLOAT
    s.mxcsr = 0x1F80;
    s.x87 = static_cast<unsigned short>((s.x87 & ~0x0C00u) | 0x003Fu);
#else
    s.rounding = FE_TONEAREST;
#endif
    return s;
}

inline void useStandardSettings() { apply(standard(current())); }

// The standard settings for the life of a scope; the caller's come back
// at its end.
class StandardSettings {
public:
    StandardSettings() : saved_(current()) { apply(standard(saved_)); }
    ~StandardSettings() { apply(saved_); }
    StandardSettings(const StandardSettings&) = delete;
    StandardSettings& operator=(const StandardSettings&) = delete;

private:
    Settings saved_;
};

}  // namespace kvfloat
