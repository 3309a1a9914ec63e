// The blocked inversion on the loop kernels.
#include "runtime.h"

#include "GPU/gpuInvert.h"
#include "float_environment.h"
#include "host/threads.h"

namespace kv::cpu {

// A device ignores the host's floating-point settings: the calling thread
// computes under the standard ones, as the host path's workers always do.
int gpuInvert(const float* input, float* output, int n) {
    const kvfloat::StandardSettings settings;
    Runtime runtime(requestedThreads());
    return blockedInversion(runtime, input, output, n);
}

}  // namespace kv::cpu
