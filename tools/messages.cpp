/*
 * Turns the library's result codes into sentences for the user. For a failed device path, explain
 * first looks in the environment variables for a more exact cause, and falls back on the fixed
 * text of describe. The two functions that look for a cause return nullopt where their case does
 * not apply, so they can be tried one after the other. The warning for an inaccurate inverse
 * stands apart and is built from the caller's own estimate.
 */
#include "messages.h"

#include "environment.h"
#include "korvane.h"
#include "opencl_devices.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

namespace kvtool {

namespace {

const char* describe(int result) {
    switch (result) {
    case KORVANE_OK: return "success";
    case KORVANE_ENOMEM: return "not enough memory for the working matrix";
    case KORVANE_EINVAL: return "invalid arguments: the matrix is too large for this platform";
    case KORVANE_EDEVICE:
        return "the device path could not run (no usable CUDA or OpenCL device, or this build has none); "
               "--device cpu (KORVANE_DEVICE=cpu) gives the same bits on the CPU";
    case KORVANE_EBREAKDOWN:
        return "the matrix is singular or needs row exchanges: the elimination produced infinities or NaNs";
    // This bound of max|v|/100 is the 0.01 that inaccurateWarning quotes for the ratio; the two
    // texts have to change together.
    case KORVANE_EINACCURATE: return "inaccurate: max|X*A*v - v| is more than max|v|/100 for the library's test vector v";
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
    // Rounds up to a multiple of 16: order 100 gives 115 / 16 = 7 tiles, so 112. Two buffers of
    // 4-byte values then need 2 * 4 * 112 * 112 = 100,352 bytes. Widening n first keeps the
    // products out of int arithmetic.
    const unsigned long long padded = (static_cast<unsigned long long>(n) + 15) / 16 * 16;
    const unsigned long long needed = 2 * 4 * padded * padded;
    // A limit equal to the need is enough, so the cause must then lie elsewhere.
    if (!limit || *limit >= needed) return std::nullopt;
    return "the emulator's memory limit is too small: KORVANE_EMU_MEMORY=" + std::string(text) +
           " bytes, and order " + std::to_string(n) + " needs " + std::to_string(needed);
}

// The OpenCL device that KORVANE_OPENCL_DEVICE chose, where it is set and
// the device path could not run there, with the devices there are.
std::optional<std::string> openclDeviceFailure() {
    const char* device = std::getenv("KORVANE_DEVICE");
    const char* chosen = std::getenv("KORVANE_OPENCL_DEVICE");
    // An empty KORVANE_OPENCL_DEVICE counts as not set: no device was chosen that could be blamed.
    if (device == nullptr || std::string_view(device) != "opencl" || chosen == nullptr || *chosen == '\0')
        return std::nullopt;
    // The devices are listed only after the checks above, when the message is going to need them.
    const std::vector<std::string> devices = openclDevices();
    std::string text = "the device path could not run on the OpenCL device KORVANE_OPENCL_DEVICE=" +
                       std::string(chosen) + " names: no such device, or one that cannot run the kernels; ";
    if (devices.empty()) return text + "no OpenCL device is found here";
    text += "the devices here (P:D or a part of the name chooses one):";
    for (std::size_t i = 0; i < devices.size(); ++i) text += (i == 0 ? " " : ", ") + devices[i];
    return text;
}

}  // namespace

std::string explain(int result, int n) {
    if (result == KORVANE_EDEVICE) {
        // At most one of the two can answer, since one wants KORVANE_DEVICE to be "emulator" and
        // the other "opencl".
        if (const auto limit = memoryLimitFailure(n)) return *limit;
        if (const auto device = openclDeviceFailure()) return *device;
    }
    return describe(result);
}

std::string inaccurateWarning(double estimate) {
    char figure[32];
    // Three significant digits are enough to compare with the bound: an estimate of 0.25 prints as
    // 0.25.
    std::snprintf(figure, sizeof figure, "%.3g", estimate);
    return std::string("the inverse failed the library's check (result -5): max|X*A*v - v| / max|v| is ") + figure +
           " for its test vector v, above the bound of 0.01. This bounds a residual, not the error of X. Either a "
           "pivot was small (korvane exchanges no rows): reorder the rows so that large elements lie on the "
           "diagonal, or use a solver that pivots; or the matrix is too ill-conditioned for float, where even the "
           "best float inverse has a large residual: invert in double precision, or judge X by its error (korvane "
           "check estimates it). The values were written all the same.";
}

}  // namespace kvtool
