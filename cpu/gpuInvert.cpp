// The blocked inversion on the loop kernels.
#include "runtime.h"

#include "GPU/gpuInvert.h"
#include "float_environment.h"
#include "host/threads.h"

#include <algorithm>

namespace kv::cpu {

namespace {

// A block takes about a microsecond: a team with fewer than this many
// blocks of the largest launch per thread would spend more on sharing them
// out than it saves.
constexpr unsigned kBlocksPerThread = 32;

unsigned teamSize(int n) {
    const unsigned tiles = unsigned(paddedOrder(n) / TILE_EDGE);
    return std::clamp(tiles * tiles / kBlocksPerThread, 1u, requestedThreads());
}

}  // namespace

// A device ignores the host's floating-point settings: the calling thread
// computes under the standard ones, as the host path's workers always do.
int gpuInvert(const float* input, float* output, int n) {
    const kvfloat::StandardSettings settings;
    const unsigned threads = teamSize(n);
    if (threads == 1) {
        Runtime runtime;
        return blockedInversion(runtime, input, output, n);
    }
    int result = KORVANE_EDEVICE;
    const auto lead = [&](Team& team) {
        Runtime runtime(&team);
        result = blockedInversion(runtime, input, output, n);
    };
    if (!Team::form(threads, std::cref(lead))) return KORVANE_EDEVICE;  // a reference: no allocation
    return result;
}

}  // namespace kv::cpu
