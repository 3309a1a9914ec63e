// The exported entry point: checks the arguments, dispatches to a path and
// turns what the path computed into a result code, judging its accuracy.
#include "korvane.h"

#include "accuracy.h"
#include "cpuInvert.h"

#include "GPU/gpuInvert.h"
#include "float_environment.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

bool allFinite(const float* values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (!std::isfinite(values[i])) return false;
    return true;
}

#ifdef KORVANE_HAVE_CUDA
constexpr bool haveCuda = true;
#else
constexpr bool haveCuda = false;
#endif

// KORVANE_DEVICE chooses the back-end: "cuda", the real runtime and GPU,
// "emulator", the CPU stand-in, "cpu", the kernels as vector loops on the
// host's threads, or "opencl", any OpenCL device. The default is the real
// CUDA one where it was built.
int gpuInvert(const float* input, float* output, int n) {
    const char* device = std::getenv("KORVANE_DEVICE");
    if (device == nullptr || *device == '\0') device = haveCuda ? "cuda" : "emulator";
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

// A path that finds no memory says so with its own code.
int outOfMemory(int useGpu) { return useGpu != 0 ? KORVANE_EDEVICE : KORVANE_ENOMEM; }

// No exception crosses the C interface. What the paths can throw is a
// failed allocation (or thread start); output is written only by a path's
// last step, so it is left untouched.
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
    // The host path's own refusal comes first: the check's memory for such
    // an order might not be there either.
    if (useGpu == 0 && !kv::workingBytes(n)) return KORVANE_EINVAL;
    const auto un = static_cast<std::size_t>(n);
    kv::AccuracyCheck check;
    if (!check.allocate(un)) return outOfMemory(useGpu);
    // In place, A is gone once the path returns; otherwise its image waits,
    // so that an order the path refuses reads nothing.
    const bool inPlace = input == output;
    if (inPlace) check.takeImage(input);
    const int result = invert(input, output, n, useGpu);
    if (result != KORVANE_OK) return result;
    if (!inPlace) check.takeImage(input);
    // A value that is not finite fails the check too: only a failure needs
    // the search for one.
    if (check.passes(output)) return KORVANE_OK;
    return allFinite(output, un * un) ? KORVANE_EINACCURATE : KORVANE_EBREAKDOWN;
}
