#include "fork.h"

#include <array>
#include <cstddef>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace kvemu::detail {

namespace {

// The emulator has two such locks, of its memory and of its settings. The
// list is changed, and fork() takes its locks, under `registering`.
std::mutex registering;
std::array<std::mutex*, 4> held{};
std::size_t count = 0;

#ifndef _WIN32
void takeAll() {
    registering.lock();
    for (std::size_t i = 0; i < count; ++i) held[i]->lock();
}
void releaseAll() {
    for (std::size_t i = count; i > 0; --i) held[i - 1]->unlock();
    registering.unlock();
}
#endif

}  // namespace

bool holdAroundFork(std::mutex& lock) {
#ifndef _WIN32
    static const bool registered = pthread_atfork(takeAll, releaseAll, releaseAll) == 0;
    std::lock_guard guard(registering);
    if (registered && count < held.size()) held[count++] = &lock;
#endif
    return true;
}

}  // namespace kvemu::detail
