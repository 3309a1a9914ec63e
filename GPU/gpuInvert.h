// The device path of korvane(): the blocked inversion on 16 x 16 tiles,
// once for each back-end the library was built with.
#pragma once

namespace kv {

// Each returns KORVANE_OK, KORVANE_EINVAL (an order whose padded size the
// kernels' 32-bit indices cannot reach) or KORVANE_EDEVICE (a failure of
// the device, or no host memory for the result on its way to output);
// output is written on KORVANE_OK alone. n > 0; input and output non-null.
namespace cuda {
int gpuInvert(const float* input, float* output, int n);
}
namespace emu {
int gpuInvert(const float* input, float* output, int n);
}
namespace cpu {
int gpuInvert(const float* input, float* output, int n);
}
namespace opencl {
int gpuInvert(const float* input, float* output, int n);
}

}  // namespace kv
