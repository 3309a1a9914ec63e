// The threads of one inversion on the loop kernels. One of them, the
// leader, runs the driver; the others wait for its launches and take parts
// of each with it. The driver's launches follow each other within
// microseconds, so between two the others watch for the next one a while
// before they sleep: waking threads for each launch would cost more than
// its blocks do.
#pragma once

#include "loopKernels.h"

#include "GPU/blockedInversion.h"

#include <atomic>
#include <cstdint>
#include <functional>

namespace kv::cpu {

class Team {
public:
    // Calls lead(team) on one of up to `threads` threads of the host path's
    // pool, the others serving the team until it returns. False, and lead
    // not called, when there is no memory for the pool.
    static bool form(unsigned threads, const std::function<void(Team&)>& lead) noexcept;

    // Runs block(b) for every block of the grid once, in parts that the
    // team's threads take as they come; returns when all are done. For the
    // leader alone.
    void run(Extent grid, const std::function<void(Block)>& block);

private:
    explicit Team(unsigned threads) : threads_(threads) {}

    void serve();
    // The parts of launch `number` that are still free, taken one by one;
    // adds how many were run to done_.
    void take(unsigned number);
    void runPart(unsigned part, unsigned parts) const;
    // The number of the first launch after `seen`.
    unsigned awaitLaunch(unsigned seen) const;

    const unsigned threads_;
    // The launch under way, written by the leader only while no part of it
    // is left: the grid, its task, and how many blocks.
    Extent grid_{};
    const std::function<void(Block)>* block_ = nullptr;
    // Its number, how many parts it has and the next part to take, in one
    // word, so that a part is taken for the launch it belongs to or not at
    // all.
    alignas(64) std::atomic<std::uint64_t> claims_{0};
    // The number of the latest launch; the others watch and sleep on it.
    alignas(64) std::atomic<unsigned> published_{0};
    std::atomic<bool> finished_{false};
    alignas(64) std::atomic<unsigned> done_{0};
};

}  // namespace kv::cpu
