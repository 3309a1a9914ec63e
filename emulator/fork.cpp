#include "fork.h"

#ifndef _WIN32

#include <array>
#include <cstddef>

#include <pthread.h>

namespace kvemu::detail {

namespace {

// The emulator has two such locks, of its memory and of its settings. The
// list is changed, and fork() takes its locks, under `registering`.
std::mutex registering;
std::array<std::mutex*, 4> held{};
std::size_t count = 0;

void takeAll() {
    registering.lock();
    for (std::size_t i = 0; i < count; ++i) held[i]->lock();
}

void releaseAll() {
    for (std::size_t i = count; i > 0; --i) held[i - 1]->unlock();
    registering.unlock();
}

}  // namespace

bool holdAroundFork(std::mutex& lock) {
    static const bool registered = pthread_atfork(takeAll, releaseAll, releaseAll) == 0;
    std::lock_guard guard(registering);
    if (registered && count < held.size()) held[count++] = &lock;
    return true;
}

}  // namespace kvemu::detail

#else

// Windows has no fork().
bool kvemu::detail::holdAroundFork(std::mutex&) { return true; }

#endif
