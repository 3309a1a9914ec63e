// Chooses the widest kernels the processor runs.
#include "rowKernels.h"

#include <atomic>

namespace kv {

namespace {

// A version whose kernels are not built in has no case here and falls to the default, so it is
// refused before kernelsFor could hand out portable kernels in its place.
bool supports(Simd simd) {
    switch (simd) {
    case Simd::portable: return true;
#ifdef KORVANE_X86_KERNELS
#if defined(__GNUC__) || defined(__clang__)
    case Simd::sse2: return __builtin_cpu_supports("sse2");
    case Simd::avx2Conversions:
    case Simd::avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case Simd::avx512:
        // The AVX-512 kernels are compiled for AVX2 and FMA as well, so all four features must be
        // present.
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
               __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    case Simd::sse2: return true;
#endif
#endif
    default: return false;
    }
}

const RowKernels& kernelsFor(Simd simd) {
    switch (simd) {
#ifdef KORVANE_X86_KERNELS
    case Simd::sse2: return sse2Kernels;
    case Simd::avx2Conversions: return avx2ConversionKernels;
    case Simd::avx2: return avx2Kernels;
    case Simd::avx512: return avx512Kernels;
#endif
    default: return portableKernels;
    }
}


// Null until the first use; after that it points at one of the constant tables, so nothing is ever
// freed.
std::atomic<const RowKernels*> chosen{nullptr};

}  // namespace

const char* name(Simd simd) {
    switch (simd) {
    case Simd::portable: return "portable";
    case Simd::sse2: return "SSE2";
    case Simd::avx2Conversions: return "AVX2 with conversions";
    case Simd::avx2: return "AVX2 with the split";
    case Simd::avx512: return "AVX-512 (F, DQ)";
    }
    return "?";
}

// Without allocating: the first call may come with no memory to spare.
Simd widestSimd() {
    Simd best = Simd::portable;
    // allSimd runs from narrowest to widest, so the last match wins: with AVX2 and FMA but no
    // AVX-512, best ends at avx2, having passed avx2Conversions.
    for (Simd simd : allSimd)
        if (supports(simd)) best = simd;
    return best;
}

std::vector<Simd> supportedSimd() {
    std::vector<Simd> all;
    for (Simd simd : allSimd)
        if (supports(simd)) all.push_back(simd);
    return all;
}

const RowKernels& rowKernels() {
    const RowKernels* k = chosen.load(std::memory_order_acquire);
    if (!k) {
        // Threads meeting here on first use work out the same pointer, so no lock is needed.
        k = &kernelsFor(widestSimd());
        chosen.store(k, std::memory_order_release);
    }
    return *k;
}

bool useSimd(Simd simd) {
    if (!supports(simd)) return false;
    // References that rowKernels() returned earlier stay valid but keep the previous version.
    chosen.store(&kernelsFor(simd), std::memory_order_release);
    return true;
}

}  // namespace kv
