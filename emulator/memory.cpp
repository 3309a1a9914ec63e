// Device memory: ordinary heap blocks, known by their ranges so that copies
// and fills that stray outside an allocation are refused, as CUDA does.
#include "errors.h"
#include "settings.h"

#include <algorithm>
#include <cstring>

#include <map>
#include <mutex>
#include <new>

namespace kvemu {

namespace {

using detail::record;

constexpr std::align_val_t alignment{256};

std::mutex lock;
std::map<const char*, std::size_t> allocations;  // start -> bytes
std::size_t inUse = 0;

// Whether [p, p + bytes) lies inside one allocation.
bool isDevice(const void* p, std::size_t bytes) {
    const auto* c = static_cast<const char*>(p);
    std::lock_guard guard(lock);
    auto it = allocations.upper_bound(c);
    if (it == allocations.begin()) return false;
    --it;
    const std::size_t offset = static_cast<std::size_t>(c - it->first);
    return offset <= it->second && bytes <= it->second - offset;
}

}  // namespace

cudaError_t cudaMalloc(void** pointer, std::size_t bytes) {
    if (!pointer) return record(cudaErrorInvalidValue);
    const std::optional<std::size_t> limit = detail::settings().memoryLimit;
    std::lock_guard guard(lock);
    if (limit && bytes > *limit - std::min(*limit, inUse)) return record(cudaErrorMemoryAllocation);
    void* p = ::operator new(std::max<std::size_t>(bytes, 1), alignment, std::nothrow);
    if (!p) return record(cudaErrorMemoryAllocation);
    allocations.emplace(static_cast<const char*>(p), bytes);
    inUse += bytes;
    *pointer = p;
    return cudaSuccess;
}

cudaError_t cudaFree(void* pointer) {
    if (!pointer) return cudaSuccess;
    std::lock_guard guard(lock);
    const auto it = allocations.find(static_cast<const char*>(pointer));
    if (it == allocations.end()) return record(cudaErrorInvalidValue);
    inUse -= it->second;
    allocations.erase(it);
    ::operator delete(pointer, alignment);
    return cudaSuccess;
}

cudaError_t cudaMemset(void* pointer, int value, std::size_t bytes) {
    if (!isDevice(pointer, bytes)) return record(cudaErrorInvalidValue);
    std::memset(pointer, value, bytes);
    return cudaSuccess;
}

cudaError_t cudaMemcpy(void* to, const void* from, std::size_t bytes, cudaMemcpyKind kind) {
    const bool toDevice = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
    const bool fromDevice = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
    if (kind < cudaMemcpyHostToHost || kind >= cudaMemcpyDefault) return record(cudaErrorInvalidValue);
    if ((toDevice && !isDevice(to, bytes)) || (fromDevice && !isDevice(from, bytes)))
        return record(cudaErrorInvalidValue);
    if (bytes > 0) std::memmove(to, from, bytes);
    return cudaSuccess;
}

std::size_t control::bytesInUse() {
    std::lock_guard guard(lock);
    return inUse;
}

}  // namespace kvemu
