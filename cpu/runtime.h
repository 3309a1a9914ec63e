// What the blocked inversion driver asks of a runtime, for the loop
// kernels: "device" memory is host memory, and a launch runs the grid's
// blocks on the calling thread or its team, returning when all are done.
#pragma once

#include "loopKernels.h"
#include "team.h"

#include "GPU/blockedInversion.h"

#include <cstddef>
#include <functional>
#include <tuple>

namespace kv::cpu {

class Runtime {
public:
    using Address = float*;

    // team: the threads that share out a launch's blocks; none for the
    // calling thread alone.
    explicit Runtime(Team* team = nullptr) : team_(team), kernels_(loopKernels()) {}

    bool allocate(float*& address, std::size_t bytes);
    void release(float* address);
    bool clear(float* address, std::size_t bytes);
    bool copyToDevice(float* to, std::size_t toPitch, const float* from, std::size_t fromPitch, std::size_t width,
                      std::size_t height);
    bool copyToHost(float* to, std::size_t toPitch, const float* from, std::size_t fromPitch, std::size_t width,
                    std::size_t height);
    // False, and nothing run, for a block shape other than the kernel's. A
    // launch of one block stays on the calling thread.
    template <Kernel K, class... Args>
    bool launch(Extent grid, Extent block, Args... args) {
        const Extent shape = K == Kernel::setIdentity ? Extent{TILE_EDGE, 1} : Extent{TILE_EDGE, TILE_EDGE};
        if (block.x != shape.x || block.y != shape.y) return false;
        const auto kernel = kernels_.*std::get<std::size_t(K)>(kMembers);
        const auto run = [&](Block b) { kernel(b, args...); };
        if (team_ && grid.x * grid.y > 1) {
            team_->run(grid, std::cref(run));  // a reference: no allocation
            return true;
        }
        for (unsigned y = 0; y < grid.y; ++y)
            for (unsigned x = 0; x < grid.x; ++x) run(Block{x, y});
        return true;
    }
    bool wait() { return true; }

private:
    // The kernels in the order of enum Kernel.
    static constexpr auto kMembers =
        std::make_tuple(&LoopKernels::setIdentity, &LoopKernels::eliminateBlockL, &LoopKernels::adjustRowL,
                        &LoopKernels::eliminateColL, &LoopKernels::eliminateRestL, &LoopKernels::eliminateBlockU,
                        &LoopKernels::adjustRowU, &LoopKernels::eliminateColU, &LoopKernels::eliminateRestU,
                        &LoopKernels::normalizeDiag);
    static_assert(std::tuple_size_v<decltype(kMembers)> == kKernelCount);

    Team* team_;
    const LoopKernels& kernels_;
};

}  // namespace kv::cpu
