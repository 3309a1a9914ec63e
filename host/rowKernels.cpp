// Chooses the widest kernels the processor runs.
#include "rowKernels.h"

#include <atomic>

namespace kv {

namespace {

bool supports(Simd simd) {
    switch (simd) {
    case Simd::portable: return true;
#ifdef KORVANE_X86_KERNELS
#if defined(__GNUC__) || defined(__clang__)
    case Simd::sse2: return __builtin_cpu_supports("sse2");
    case Simd::avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    case Simd::sse2: return true;
    case Simd::avx2: return false;
#endif
#endif
    default: return false;
    }
}

const RowKernels& kernelsFor(Simd simd) {
#ifdef KORVANE_X86_KERNELS
    if (simd == Simd::avx2) return avx2Kernels;
    if (simd == Simd::sse2) return sse2Kernels;
#endif
    return portableKernels;
}

// Without allocating: the first call may come with no memory to spare.
const RowKernels* widest() {
    Simd best = Simd::portable;
    for (Simd simd : {Simd::sse2, Simd::avx2})
        if (supports(simd)) best = simd;
    return &kernelsFor(best);
}

std::atomic<const RowKernels*> chosen{nullptr};

}  // namespace

std::vector<Simd> supportedSimd() {
    std::vector<Simd> all;
    for (Simd simd : {Simd::portable, Simd::sse2, Simd::avx2})
        if (supports(simd)) all.push_back(simd);
    return all;
}

const RowKernels& rowKernels() {
    const RowKernels* k = chosen.load(std::memory_order_acquire);
    if (!k) {
        k = widest();
        chosen.store(k, std::memory_order_release);
    }
    return *k;
}

bool useSimd(Simd simd) {
    if (!supports(simd)) return false;
    chosen.store(&kernelsFor(simd), std::memory_order_release);
    return true;
}

}  // namespace kv
