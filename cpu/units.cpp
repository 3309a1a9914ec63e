// Chooses the widest loops the processor runs.
#include "loopKernels.h"

#include <atomic>

namespace kv::cpu {

namespace {

const LoopKernels& kernelsFor(Unit unit) {
    switch (unit) {
#ifdef KORVANE_X86_LOOPS
    case Unit::sse2: return sse2Kernels;
    case Unit::avx2: return avx2Kernels;
    case Unit::avx512: return avx512Kernels;
#endif
    // Without KORVANE_X86_LOOPS the x86 units land here too, so a reference always comes back.
    default: return portableKernels;
    }
}

const LoopKernels& widest() {
    Unit best = Unit::portable;
    // The last supported entry of allUnits wins, so the order of that list decides which unit
    // counts as best.
    for (Unit unit : allUnits)
        if (supported(unit)) best = unit;
    return kernelsFor(best);
}

std::atomic<const LoopKernels*> chosen{nullptr};

}  // namespace

const char* name(Unit unit) {
    switch (unit) {
    case Unit::portable: return "portable";
    case Unit::sse2: return "SSE2";
    case Unit::avx2: return "AVX2";
    case Unit::avx512: return "AVX-512 F";
    }
    return "?";
}

bool supported(Unit unit) {
    switch (unit) {
    case Unit::portable: return true;
#ifdef KORVANE_X86_LOOPS
    case Unit::sse2: return __builtin_cpu_supports("sse2");
    case Unit::avx2: return __builtin_cpu_supports("avx2");
    case Unit::avx512: return __builtin_cpu_supports("avx512f");
#endif
    default: return false;
    }
}

const LoopKernels& loopKernels() {
    const LoopKernels* k = chosen.load(std::memory_order_acquire);
    // Null until the first call here or a successful useUnit(). Threads that race through this
    // function find the same widest unit, so storing it twice changes nothing.
    if (!k) {
        k = &widest();
        chosen.store(k, std::memory_order_release);
    }
    return *k;
}

bool useUnit(Unit unit) {
    // A refused unit leaves the earlier choice in place. References handed out before a change,
    // such as the one a Runtime holds, keep their old kernels.
    if (!supported(unit)) return false;
    chosen.store(&kernelsFor(unit), std::memory_order_release);
    return true;
}

}  // namespace kv::cpu
