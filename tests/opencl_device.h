// The OpenCL device the tests run on. A machine without OpenCL, or whose
// device cannot give the same bits, skips, unless KORVANE_TESTS_NEED_OPENCL
// says (as CI does) that it has one; kernels that do not build are our
// fault.
#pragma once

#include "devices.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace kvtest {

// For a fixture's SetUp: device is the chosen one, or the test fails or is
// skipped.
inline void useOpenClDevice(const kvcl::Device*& device) {
    device = kvcl::chosenDevice();
    if (device != nullptr) return;
    const std::string why = kvcl::control::lastFailure();
    ASSERT_EQ(why.find("do not build"), std::string::npos) << why;
    ASSERT_EQ(std::getenv("KORVANE_TESTS_NEED_OPENCL"), nullptr) << "no usable OpenCL device: " << why;
    GTEST_SKIP() << "no usable OpenCL device: " << why;
}

}  // namespace kvtest
