/*
 * Stands in for the allocation functions and for operator new and delete throughout the test
 * program, so that one chosen allocation can be made to fail. Each allocating entry point notes
 * its return address as the caller, and failsNow decides from the shared atomics whether this
 * request is the one. Other requests go on to AddressSanitizer's allocator if it is linked in,
 * else to glibc's. A test arms a count or a size with a place, runs the code under test, and then
 * asks whether the failure happened.
 */
#include "failing_allocator.h"

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>

extern "C" {
// glibc's own allocator, and AddressSanitizer's where it runs.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
// Being weak, these are null when no sanitizer is linked in, and the functions below test them to
// pick the allocator.
void* __interceptor_malloc(std::size_t) __attribute__((weak));
void* __interceptor_calloc(std::size_t, std::size_t) __attribute__((weak));
void* __interceptor_realloc(void*, std::size_t) __attribute__((weak));
void* __interceptor_memalign(std::size_t, std::size_t) __attribute__((weak));
}

namespace {

// Allocations left until the failing one: 1 means the next fails, 0 or less that counting is off.
std::atomic<long> countdown{0};
// Smallest size that may fail; 0 means this rule is off.
std::atomic<std::size_t> threshold{0};
// Only the pointer is kept, so the string must outlive the arming.
std::atomic<const char*> thresholdCaller{nullptr};
// Cleared by arming but not by disarming, so a test can switch the failure off first and ask
// afterwards.
std::atomic<bool> failed{false};

// Whether `caller` lies in a loaded object whose file name holds `name`.
bool madeIn(const void* caller, const char* name) {
    // dladdr returns 0 for an address in no loaded object, which then counts as no match.
    Dl_info info;
    return dladdr(caller, &info) != 0 && info.dli_fname != nullptr && std::strstr(info.dli_fname, name) != nullptr;
}

// AddressSanitizer reads a new thread's attributes before the thread runs
// anything of ours, and stops the process when the C library finds no
// memory for them. In a sanitized program the C library's own allocations
// therefore never fail here; the plain build fails them too.
bool madeForSanitizer(const void* caller) { return __interceptor_malloc && madeIn(caller, "/libc.so"); }

// Whether this allocation of `bytes`, asked for by `caller`, is the one to
// fail.
bool failsNow(const void* caller, std::size_t bytes) {
    // The cheap tests come first, so dladdr runs only for requests that are large enough while the
    // rule is armed. The exchange comes last: if two threads match at once, only the one that gets
    // a nonzero size back fails.
    if (threshold.load(std::memory_order_relaxed) != 0 && bytes >= threshold && madeIn(caller, thresholdCaller) &&
        threshold.exchange(0) != 0) {
        failed = true;
        errno = ENOMEM;
        return true;
    }
    if (countdown.load(std::memory_order_relaxed) <= 0) return false;
    // fetch_sub returns the value before the subtraction, so with k = 3 three calls see 3, 2 and
    // 1, and the third fails. Threads racing past the test above may push the count below zero,
    // which still reads as off.
    if (countdown.fetch_sub(1) != 1) return false;
    if (madeForSanitizer(caller)) {
        // The spared allocation hands the failure on to the next one.
        countdown = 1;
        return false;
    }
    failed = true;
    errno = ENOMEM;
    return true;
}

void* aligned(std::size_t alignment, std::size_t bytes, const void* caller) {
    if (failsNow(caller, bytes)) return nullptr;
    return __interceptor_memalign ? __interceptor_memalign(alignment, bytes) : __libc_memalign(alignment, bytes);
}

void* unaligned(std::size_t bytes, const void* caller) {
    if (failsNow(caller, bytes)) return nullptr;
    return __interceptor_malloc ? __interceptor_malloc(bytes) : __libc_malloc(bytes);
}

// operator new's allocations count as made by its caller.
void* allocate(std::size_t bytes, const void* caller) {
    void* p = unaligned(bytes, caller);
    if (!p) throw std::bad_alloc();
    return p;
}

void* allocate(std::size_t bytes, std::align_val_t alignment, const void* caller) {
    // Zero bytes are asked for as one, so that a null result can only mean failure.
    void* p = aligned(static_cast<std::size_t>(alignment), bytes ? bytes : 1, caller);
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace

namespace kvtest {

void failAllocation(long k) {
    // Cleared before the count is armed; the other way round, a failure on another thread just
    // after arming could be wiped out.
    if (k > 0) failed = false;
    countdown = k;
}

void failAllocationOfAtLeast(std::size_t bytes, const char* madeIn) {
    if (bytes > 0) failed = false;
    // The rule is switched off while the name changes, so no thread pairs the old size with the
    // new name. Storing the size last arms it.
    threshold = 0;
    thresholdCaller = madeIn;
    threshold = bytes;
}

bool allocationFailed() { return failed; }

}  // namespace kvtest

extern "C" {

// The return address is taken in the entry point itself; taken in a helper, it could point back
// into this code and madeIn would examine the wrong object.
void* malloc(std::size_t bytes) { return unaligned(bytes, __builtin_return_address(0)); }

void* calloc(std::size_t count, std::size_t bytes) {
    if (failsNow(__builtin_return_address(0), count * bytes)) return nullptr;
    return __interceptor_calloc ? __interceptor_calloc(count, bytes) : __libc_calloc(count, bytes);
}

void* realloc(void* p, std::size_t bytes) {
    // Failing before the real realloc is called leaves the old block intact and still owned by the
    // caller, as realloc promises.
    if (failsNow(__builtin_return_address(0), bytes)) return nullptr;
    return __interceptor_realloc ? __interceptor_realloc(p, bytes) : __libc_realloc(p, bytes);
}

void* memalign(std::size_t alignment, std::size_t bytes) { return aligned(alignment, bytes, __builtin_return_address(0)); }

void* aligned_alloc(std::size_t alignment, std::size_t bytes) { return aligned(alignment, bytes, __builtin_return_address(0)); }

int posix_memalign(void** p, std::size_t alignment, std::size_t bytes) {
    *p = aligned(alignment, bytes, __builtin_return_address(0));
    // posix_memalign reports failure through its return value, so callers need not look at errno.
    return *p ? 0 : ENOMEM;
}

}  // extern "C"

// Left to the C++ runtime, operator new would call malloc from its own library, and madeIn would
// see that library instead of the code that used new.
void* operator new(std::size_t bytes) { return allocate(bytes, __builtin_return_address(0)); }
void* operator new[](std::size_t bytes) { return allocate(bytes, __builtin_return_address(0)); }
// The nothrow forms skip allocate and hand the null straight back.
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
    return unaligned(bytes, __builtin_return_address(0));
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
    return unaligned(bytes, __builtin_return_address(0));
}
void* operator new(std::size_t bytes, std::align_val_t a) { return allocate(bytes, a, __builtin_return_address(0)); }
void* operator new[](std::size_t bytes, std::align_val_t a) { return allocate(bytes, a, __builtin_return_address(0)); }
void* operator new(std::size_t bytes, std::align_val_t a, const std::nothrow_t&) noexcept {
    return aligned(static_cast<std::size_t>(a), bytes ? bytes : 1, __builtin_return_address(0));
}
void* operator new[](std::size_t bytes, std::align_val_t a, const std::nothrow_t&) noexcept {
    return aligned(static_cast<std::size_t>(a), bytes ? bytes : 1, __builtin_return_address(0));
}
// Every form of delete can end in free, because free takes blocks from malloc and memalign alike
// and needs neither size nor alignment.
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, std::size_t) noexcept { free(p); }
void operator delete[](void* p, std::size_t) noexcept { free(p); }
void operator delete(void* p, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { free(p); }
