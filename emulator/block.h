// Runs one thread block of a launch on the calling OS thread.
#pragma once

#include "control.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kvemu::detail {

// Runs every thread of block `index` to its end. Returns false, with the
// reason in `failure`, when the threads diverged at a barrier. Throws
// std::bad_alloc, before any thread runs, when there is no memory for
// their coroutines or for the OS thread's own state.
bool runBlock(const Launch& launch, uint3 index, control::Order order, std::uint64_t seed, std::string& failure);

// Makes ready what the calling OS thread needs to run blocks of the
// launch's shape: its state, and a coroutine with a stack for each thread
// of a block. False when there is no memory for them; after true, runBlock
// needs no more memory for blocks of that shape.
bool readyForBlocks(const Launch& launch) noexcept;

// A small generator for the shuffled orders.
class Shuffler {
public:
    explicit Shuffler(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
    // Fills order with 0 .. count-1 in the given order.
    void arrange(std::vector<unsigned>& order, unsigned count, control::Order how);

private:
    std::uint64_t next();
    std::uint64_t state_;
};

}  // namespace kvemu::detail
