// The OpenCL devices this machine offers, as KORVANE_OPENCL_DEVICE names
// them, for a message about a setting that chose none that could run.
#pragma once

#include <string>
#include <vector>

namespace kvtool {

// "P:D NAME" for device D of platform P, both counted from 0; empty where
// there is no OpenCL ICD loader or this build knows no OpenCL.
std::vector<std::string> openclDevices();

}  // namespace kvtool
