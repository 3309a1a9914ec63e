#include "runtime.h"

#include "host/threads.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace kv::cpu {

namespace {

// A cache line: a tile row is 64 bytes.
constexpr std::align_val_t kAlignment{64};

void copy(void* to, std::size_t toPitch, const void* from, std::size_t fromPitch, std::size_t width,
          std::size_t height) {
    if (width == toPitch && width == fromPitch) {
        std::memcpy(to, from, width * height);
        return;
    }
    for (std::size_t row = 0; row < height; ++row)
        std::memcpy(static_cast<char*>(to) + row * toPitch, static_cast<const char*>(from) + row * fromPitch, width);
}

// Several parts per thread, so that threads whose blocks return at once
// (the trailing update's blocks above the band) take more.
constexpr unsigned kPartsPerThread = 8;
// A block takes about a microsecond: a launch of fewer blocks than this
// per thread would spend more on waking threads than they save.
constexpr unsigned kBlocksPerThread = 32;

}  // namespace

bool Runtime::allocate(float*& address, std::size_t bytes) {
    address = static_cast<float*>(::operator new(bytes, kAlignment, std::nothrow));
    return address != nullptr;
}

void Runtime::release(float* address) { ::operator delete(address, kAlignment); }

bool Runtime::clear(float* address, std::size_t bytes) {
    std::memset(address, 0, bytes);
    return true;
}

bool Runtime::copyToDevice(float* to, std::size_t toPitch, const float* from, std::size_t fromPitch,
                           std::size_t width, std::size_t height) {
    copy(to, toPitch, from, fromPitch, width, height);
    return true;
}

bool Runtime::copyToHost(float* to, std::size_t toPitch, const float* from, std::size_t fromPitch,
                         std::size_t width, std::size_t height) {
    copy(to, toPitch, from, fromPitch, width, height);
    return true;
}

// Blocks in the order of their linear index y * grid.x + x, a part a run
// of consecutive ones: neighbouring blocks share their operand tiles.
bool Runtime::runBlocks(Extent grid, const std::function<void(Block)>& run) const noexcept {
    const unsigned blocks = grid.x * grid.y;
    const unsigned threads = std::clamp(blocks / kBlocksPerThread, 1u, std::max(threads_, 1u));
    const unsigned parts = threads == 1 ? 1 : threads * kPartsPerThread;
    try {
        runParts(threads, parts, [&](unsigned part) {
            const unsigned end = unsigned(std::uint64_t(part + 1) * blocks / parts);
            for (unsigned i = unsigned(std::uint64_t(part) * blocks / parts); i < end; ++i)
                run(Block{i % grid.x, i / grid.x});
        });
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

}  // namespace kv::cpu
