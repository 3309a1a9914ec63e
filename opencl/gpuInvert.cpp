// The blocked inversion on an OpenCL device.
#include "runtime.h"

#include "GPU/gpuInvert.h"

namespace kv::opencl {

int gpuInvert(const float* input, float* output, int n) {
    if (paddedOrder(n) == 0) return KORVANE_EINVAL;
    const kvcl::Device* device = kvcl::chosenDevice();
    if (device == nullptr) return KORVANE_EDEVICE;
    kvcl::Runtime runtime(*device);
    if (!runtime.ready()) return KORVANE_EDEVICE;
    return blockedInversion(runtime, input, output, n);
}

}  // namespace kv::opencl
