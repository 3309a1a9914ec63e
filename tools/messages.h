// What the program says about a result of the library, in the user's
// terms.
#pragma once

#include <string>

namespace kvtool {

// What the result means for a matrix of order n; where the emulator's
// memory limit, or the OpenCL device that KORVANE_OPENCL_DEVICE names, is
// what failed the device path, that.
std::string explain(int result, int n);

// The warning for an inverse that the library's check rejects, with the
// program's own estimate max|X·A·v − v| / max|v|.
std::string inaccurateWarning(double estimate);

}  // namespace kvtool
