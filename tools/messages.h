// What the program says about a result of the library, in the user's
// terms.
#pragma once

#include <string>

namespace kvtool {

// What the result means for a matrix of order n; where the emulator's
// memory limit is what failed the device path, that.
std::string explain(int result, int n);

// The warning for an inverse that the library's check rejects.
std::string inaccurateWarning();

}  // namespace kvtool
