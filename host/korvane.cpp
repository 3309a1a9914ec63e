// The exported entry point: checks the arguments, dispatches to a path and
// turns what the path computed into a result code, judging its accuracy.
#include "korvane.h"

#include "accuracy.h"
#include "cpuInvert.h"
#include "threads.h"

#include "GPU/blockedInversion.h"
#include "GPU/gpuInvert.h"
#include "float_environment.h"
#include "memory.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <cstring>

namespace {

// Caller buffers may sit at any byte: each float is read through memcpy.
bool allFinite(const float* values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        float value;
        std::memcpy(&value, values + i, sizeof value);
        if (!std::isfinite(value)) return false;
    }
    return true;
}

// Whether two arrays of `count` floats, at a and at b, share a byte.
bool overlap(const float* a, const float* b, std::size_t count) {
    const auto x = reinterpret_cast<std::uintptr_t>(a), y = reinterpret_cast<std::uintptr_t>(b);
    return (x < y ? y - x : x - y) < count * sizeof(float);
}

// The path's own refusal of an order too large for it.
bool tooLarge(int n, int useGpu) { return useGpu != 0 ? kv::paddedOrder(n) == 0 : !kv::workingBytes(n); }

#ifdef KORVANE_HAVE_CUDA
constexpr bool haveCuda = true;
#else
constexpr bool haveCuda = false;
#endif

// KORVANE_DEVICE chooses the back-end: "cuda", the real runtime and GPU,
// "emulator", the CPU stand-in, "cpu", the kernels as vector loops on the
// host's threads, or "opencl", any OpenCL device. The default is the real
// CUDA one where it was built.
const char* chosenBackEnd() {
    const char* device = std::getenv("KORVANE_DEVICE");
    return device == nullptr || *device == '\0' ? (haveCuda ? "cuda" : "emulator") : device;
}

int gpuInvert(const float* input, float* output, int n) {
    const char* device = chosenBackEnd();
    if (std::strcmp(device, "emulator") == 0) return kv::emu::gpuInvert(input, output, n);
    if (std::strcmp(device, "cpu") == 0) return kv::cpu::gpuInvert(input, output, n);
#ifdef KORVANE_HAVE_OPENCL
    if (std::strcmp(device, "opencl") == 0) return kv::opencl::gpuInvert(input, output, n);
#endif
#ifdef KORVANE_HAVE_CUDA
    if (std::strcmp(device, "cuda") == 0) return kv::cuda::gpuInvert(input, output, n);
#endif
    return KORVANE_EDEVICE;
}

// The host memory a call takes beside the caller's buffers: the check's
// 16 n bytes, and the host path's working matrix and panels (about 2.5 n
// KiB), or the device path's copy of the result and, where the device's
// memory is the host's (the emulator and the loops), its two buffers. An
// order within tooLarge's limits.
std::uint64_t bytesOfCall(int n, int useGpu) {
    const std::uint64_t un = static_cast<std::uint64_t>(n);
    if (useGpu == 0) return kv::workingMatrixBytes(un) + kv::workspaceBytes(un, un, kv::threadsFor(un)) + 16 * un;
    const std::uint64_t N = static_cast<std::uint64_t>(kv::paddedOrder(n));
    const char* backEnd = chosenBackEnd();
    const bool hostMemory = std::strcmp(backEnd, "emulator") == 0 || std::strcmp(backEnd, "cpu") == 0;
    const std::uint64_t device = hostMemory ? 8 * N * N : 0;
    return 4 * un * un + 16 * un + device;
}

// A path that finds no memory says so with its own code.
int outOfMemory(int useGpu) { return useGpu != 0 ? KORVANE_EDEVICE : KORVANE_ENOMEM; }

// No exception crosses the C interface. What the paths can throw is a
// failed allocation (or thread start), before they write output: the host
// path writes it only once nothing can fail, the device path in its last
// step. So output is left untouched.
int invert(const float* input, float* output, int n, int useGpu) noexcept {
    try {
        if (useGpu != 0) return gpuInvert(input, output, n);
        return kv::cpuInvert(input, output, n);
    } catch (...) {
        return outOfMemory(useGpu);
    }
}

}  // namespace

extern "C" KORVANE_API int KORVANE_CALL korvane(const float* input, float* output, int n, int useGpu) {
    if (n <= 0) return KORVANE_OK;
    if (input == nullptr || output == nullptr) return KORVANE_EINVAL;
    const kvfloat::StandardSettings settings;
    // The path's own refusal comes first: the check's memory for such an
    // order might not be there either.
    if (tooLarge(n, useGpu)) return KORVANE_EINVAL;
    // Where the memory cannot be there, no allocation may succeed: in a
    // container, touching more than the cgroup allows ends the process.
    if (!kvcommon::mayFit(bytesOfCall(n, useGpu))) return outOfMemory(useGpu);
    const auto un = static_cast<std::size_t>(n);
    kv::AccuracyCheck check;
    if (!check.allocate(un)) return outOfMemory(useGpu);
    // Where output overlaps input, A is partly gone once the path returns;
    // otherwise its image waits, so that a call that fails reads less.
    const bool overwritten = overlap(input, output, un * un);
    if (overwritten) check.takeImage(input);
    const int result = invert(input, output, n, useGpu);
    if (result != KORVANE_OK) return result;
    if (!overwritten) check.takeImage(input);
    // A value that is not finite fails the check too: only a failure needs
    // the search for one.
    if (check.passes(output)) return KORVANE_OK;
    return allFinite(output, un * un) ? KORVANE_EINACCURATE : KORVANE_EBREAKDOWN;
}
