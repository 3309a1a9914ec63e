#include "messages.h"

#include "environment.h"
#include "korvane.h"

#include <cstdlib>
#include <optional>
#include <string_view>

namespace kvtool {

namespace {

const char* describe(int result) {
    switch (result) {
    case KORVANE_OK: return "success";
    case KORVANE_ENOMEM: return "not enough memory for the working matrix";
    case KORVANE_EINVAL: return "invalid arguments: the matrix is too large for this platform";
    case KORVANE_EDEVICE:
        return "the device path could not run (no usable CUDA or OpenCL device, or this build has none); "
               "--device emulator (KORVANE_DEVICE=emulator) runs the same kernels on the CPU";
    case KORVANE_EBREAKDOWN:
        return "the matrix is singular or needs row exchanges: the elimination produced infinities or NaNs";
    case KORVANE_EINACCURATE: return "inaccurate: fewer than two correct digits";
    default: return "unknown result code";
    }
}

// The emulator's memory limit, where it is below what order n takes: the
// two buffers of the order rounded up to whole tiles.
std::optional<std::string> memoryLimitFailure(int n) {
    const char* device = std::getenv("KORVANE_DEVICE");
    const char* text = std::getenv("KORVANE_EMU_MEMORY");
    if (device == nullptr || std::string_view(device) != "emulator") return std::nullopt;
    const auto limit = kvcommon::memoryBytes(text);
    const unsigned long long padded = (static_cast<unsigned long long>(n) + 15) / 16 * 16;
    const unsigned long long needed = 2 * 4 * padded * padded;
    if (!limit || *limit >= needed) return std::nullopt;
    return "the emulator's memory limit is too small: KORVANE_EMU_MEMORY=" + std::string(text) +
           " bytes, and order " + std::to_string(n) + " needs " + std::to_string(needed);
}

}  // namespace

std::string explain(int result, int n) {
    if (result == KORVANE_EDEVICE)
        if (const auto limit = memoryLimitFailure(n)) return *limit;
    return describe(result);
}

std::string inaccurateWarning() {
    return "the inverse is inaccurate (result -5): fewer than two of its digits are right, because the matrix is "
           "ill-conditioned or needs row exchanges, which korvane does not make. Try a solver that pivots or works "
           "in double precision, or reorder the rows so that the large elements lie on the diagonal. The values "
           "were written all the same.";
}

}  // namespace kvtool
