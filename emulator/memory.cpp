// Device memory: ordinary heap blocks, known by their ranges so that copies
// and fills that stray outside an allocation are refused, as CUDA does.
#include "calls.h"
#include "errors.h"
#include "fork.h"
#include "settings.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <map>
#include <mutex>
#include <new>

namespace kvemu {

namespace {

using detail::record;

constexpr std::align_val_t alignment{256};

struct Allocations {
    std::mutex lock;
    std::map<const char*, std::size_t> starts;  // start -> bytes
    std::size_t inUse = 0;
};

// Never destroyed: threads may still be inside calls when the process
// exits and its static objects are destroyed. Made when the library loads,
// before any thread calls in: a fork() while another thread is inside a
// first-use initialisation leaves the child waiting for it for ever. A
// child of fork() gets the lock free, whichever thread held it.
Allocations& all = *new Allocations;
[[maybe_unused]] const bool forkSafe = detail::holdAroundFork(all.lock);

Allocations& allocations() { return all; }

// Whether [p, p + bytes) lies inside one allocation.
bool isDevice(const void* p, std::size_t bytes) {
    const auto* c = static_cast<const char*>(p);
    Allocations& a = allocations();
    std::lock_guard guard(a.lock);
    auto it = a.starts.upper_bound(c);
    if (it == a.starts.begin()) return false;
    --it;
    const std::size_t offset = static_cast<std::size_t>(c - it->first);
    return offset <= it->second && bytes <= it->second - offset;
}

// Whether `height` rows of `width` bytes, `pitch` apart from p on, lie
// inside one allocation.
bool isDevice(const void* p, std::size_t pitch, std::size_t width, std::size_t height) {
    if (height == 0 || width == 0) return true;
    if (pitch != 0 && height - 1 > (SIZE_MAX - width) / pitch) return false;
    return isDevice(p, pitch * (height - 1) + width);
}

bool isKnown(cudaMemcpyKind kind) { return kind >= cudaMemcpyHostToHost && kind < cudaMemcpyDefault; }
bool toDevice(cudaMemcpyKind kind) { return kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice; }
bool fromDevice(cudaMemcpyKind kind) { return kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice; }

}  // namespace

cudaError_t cudaMalloc(void** pointer, std::size_t bytes) {
    if (detail::noteCallThatMayFail("cudaMalloc")) return record(cudaErrorMemoryAllocation);
    if (!pointer) return record(cudaErrorInvalidValue);
    const std::optional<std::size_t> limit = detail::settings().memoryLimit;
    Allocations& a = allocations();
    std::lock_guard guard(a.lock);
    if (limit && bytes > *limit - std::min(*limit, a.inUse)) return record(cudaErrorMemoryAllocation);
    void* p = ::operator new(std::max<std::size_t>(bytes, 1), alignment, std::nothrow);
    if (!p) return record(cudaErrorMemoryAllocation);
    try {
        a.starts.emplace(static_cast<const char*>(p), bytes);
    } catch (const std::bad_alloc&) {
        ::operator delete(p, alignment);
        return record(cudaErrorMemoryAllocation);
    }
    a.inUse += bytes;
    *pointer = p;
    return cudaSuccess;
}

cudaError_t cudaFree(void* pointer) {
    detail::noteCall("cudaFree");
    if (!pointer) return cudaSuccess;
    Allocations& a = allocations();
    std::lock_guard guard(a.lock);
    const auto it = a.starts.find(static_cast<const char*>(pointer));
    if (it == a.starts.end()) return record(cudaErrorInvalidValue);
    a.inUse -= it->second;
    a.starts.erase(it);
    ::operator delete(pointer, alignment);
    return cudaSuccess;
}

cudaError_t cudaMemset(void* pointer, int value, std::size_t bytes) {
    if (detail::noteCallThatMayFail("cudaMemset")) return record(cudaErrorInvalidValue);
    if (!isDevice(pointer, bytes)) return record(cudaErrorInvalidValue);
    std::memset(pointer, value, bytes);
    return cudaSuccess;
}

cudaError_t cudaMemcpy(void* to, const void* from, std::size_t bytes, cudaMemcpyKind kind) {
    if (detail::noteCallThatMayFail("cudaMemcpy")) return record(cudaErrorInvalidValue);
    if (!isKnown(kind)) return record(cudaErrorInvalidValue);
    if ((toDevice(kind) && !isDevice(to, bytes)) || (fromDevice(kind) && !isDevice(from, bytes)))
        return record(cudaErrorInvalidValue);
    if (bytes > 0) std::memmove(to, from, bytes);
    return cudaSuccess;
}

// Checked whole before a byte moves, as CUDA does: a refused copy writes
// nothing.
cudaError_t cudaMemcpy2D(void* to, std::size_t toPitch, const void* from, std::size_t fromPitch, std::size_t width,
                         std::size_t height, cudaMemcpyKind kind) {
    if (detail::noteCallThatMayFail("cudaMemcpy2D")) return record(cudaErrorInvalidValue);
    if (!isKnown(kind)) return record(cudaErrorInvalidValue);
    if (width > toPitch || width > fromPitch) return record(cudaErrorInvalidPitchValue);
    if ((toDevice(kind) && !isDevice(to, toPitch, width, height)) ||
        (fromDevice(kind) && !isDevice(from, fromPitch, width, height)))
        return record(cudaErrorInvalidValue);
    if (width == 0) return cudaSuccess;
    for (std::size_t row = 0; row < height; ++row)
        std::memmove(static_cast<char*>(to) + row * toPitch, static_cast<const char*>(from) + row * fromPitch, width);
    return cudaSuccess;
}

std::size_t control::bytesInUse() {
    Allocations& a = allocations();
    std::lock_guard guard(a.lock);
    return a.inUse;
}

}  // namespace kvemu
