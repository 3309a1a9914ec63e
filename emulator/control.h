// What tests may ask of the emulator beyond the CUDA runtime: how blocks and
// threads are ordered, how many workers run, a device memory limit, logs of
// launches and of runtime calls, the reason of the last failed launch, and
// runtime calls that fail on demand.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kvemu::control {

enum class Order { ascending, descending, shuffled };

// The order in which the threads of a block run in each stretch between
// barriers, and in which the blocks of a grid are handed to the workers.
// A kernel free of races gives the same bits in every order.
void setThreadOrder(Order order);
void setBlockOrder(Order order);
void setShuffleSeed(std::uint64_t seed);

// Worker threads that run the blocks of a launch, the calling thread
// included; 0 means one per core.
void setWorkers(unsigned count);

// Device memory that cudaMalloc may hand out in all; nullopt for no limit.
void setMemoryLimit(std::optional<std::size_t> bytes);
std::size_t bytesInUse();

// Back to the settings of the environment (KORVANE_EMU_ORDER,
// KORVANE_EMU_THREADS, KORVANE_EMU_MEMORY).
void resetSettings();

struct LaunchRecord {
    const void* kernel;
    dim3 grid;
    dim3 block;
    std::vector<std::uint64_t> arguments;  // the bits of each parameter

    template <class T>
    T argument(std::size_t i) const {
        T value;
        std::memcpy(&value, &arguments.at(i), sizeof value);
        return value;
    }
};

// Records the launches made on the calling thread from now on.
void startLaunchLog();
// The launches recorded since startLaunchLog; recording stops.
std::vector<LaunchRecord> takeLaunchLog();

// Records the names of the runtime functions ("cudaMemcpy", ...) called on
// the calling thread from now on.
void startCallLog();
// The calls recorded since startCallLog; recording stops.
std::vector<std::string> takeCallLog();

// Why the last launch on the calling thread failed while it ran, or "".
std::string lastLaunchFailure();

// Counts the runtime calls made on the calling thread from now on (every
// call that can fail on a device: allocations, fills, copies, launches,
// waits), and makes call number `failing` report an error without doing
// anything; 1 is the next call, 0 none.
void countCalls(unsigned failing = 0);
// The calls counted since countCalls.
unsigned countedCalls();

}  // namespace kvemu::control
