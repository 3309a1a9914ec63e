// The exported entry point: checks the arguments, dispatches to a path and
// turns what the path computed into a result code.
#include "korvane.h"

#include "cpuInvert.h"

#include <cmath>
#include <cstddef>

namespace {

bool allFinite(const float* values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (!std::isfinite(values[i])) return false;
    return true;
}

int invert(const float* input, float* output, int n, int useGpu) {
    if (useGpu != 0) return KORVANE_EDEVICE;
    return kv::cpuInvert(input, output, n);
}

}  // namespace

extern "C" KORVANE_API int KORVANE_CALL korvane(const float* input, float* output, int n, int useGpu) {
    if (n <= 0) return KORVANE_OK;
    if (input == nullptr || output == nullptr) return KORVANE_EINVAL;
    const int result = invert(input, output, n, useGpu);
    if (result != KORVANE_OK) return result;
    const auto un = static_cast<std::size_t>(n);
    return allFinite(output, un * un) ? KORVANE_OK : KORVANE_EBREAKDOWN;
}
