// The blocked inversion on the CUDA runtime: the real one or the emulator's.
#include "cudaRuntime.h"
#include "gpuInvert.h"

namespace kv {
namespace KORVANE_GPU_NAMESPACE {

int gpuInvert(const float* input, float* output, int n) {
    CudaRuntime runtime;
    return blockedInversion(runtime, input, output, n);
}

}  // namespace KORVANE_GPU_NAMESPACE
}  // namespace kv
