#include "settings.h"

#include "environment.h"
#include "fork.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace kvemu {

namespace {

// One worker per CPU the process may use. A worker keeps a stack for every
// GPU thread of a block; in a 32-bit process, whose address space is 2 GiB
// and where Wine reserves a megabyte for every fiber whatever it is asked
// for, four workers is as many as fit with room to spare.
unsigned cores() {
    const unsigned all = kvcommon::usableCpus();
    return sizeof(void*) == 4 ? std::min(all, 4u) : all;
}

// KORVANE_EMU_ORDER is one order for threads and blocks alike, or
// "THREADS,BLOCKS"; KORVANE_EMU_THREADS a worker count (0: one per core),
// at most one per core; KORVANE_EMU_MEMORY a limit in bytes. A value that
// does not parse leaves the default.
detail::Settings fromEnvironment() {
    detail::Settings s;
    s.workers = cores();
    if (const auto orders = kvcommon::orders(std::getenv("KORVANE_EMU_ORDER"))) {
        s.threadOrder = static_cast<control::Order>((*orders)[0]);
        s.blockOrder = static_cast<control::Order>((*orders)[1]);
    }
    if (const auto workers = kvcommon::threadCount(std::getenv("KORVANE_EMU_THREADS")); workers && *workers != 0)
        s.workers = std::min(*workers, s.workers);
    s.memoryLimit = kvcommon::memoryBytes(std::getenv("KORVANE_EMU_MEMORY"));
    return s;
}

struct Current {
    std::mutex lock;
    std::optional<detail::Settings> settings;
};

// Made when the library loads and never destroyed, as the emulator's
// memory table is; a child of fork() gets the lock free.
Current& made = *new Current;
[[maybe_unused]] const bool forkSafe = detail::holdAroundFork(made.lock);

Current& current() { return made; }

template <class Change>
void change(Change&& apply) {
    Current& c = current();
    std::lock_guard guard(c.lock);
    if (!c.settings) c.settings = fromEnvironment();
    apply(*c.settings);
}

}  // namespace

detail::Settings detail::settings() {
    Current& c = current();
    std::lock_guard guard(c.lock);
    if (!c.settings) c.settings = fromEnvironment();
    return *c.settings;
}

void control::setThreadOrder(Order order) {
    change([&](detail::Settings& s) { s.threadOrder = order; });
}
void control::setBlockOrder(Order order) {
    change([&](detail::Settings& s) { s.blockOrder = order; });
}
void control::setShuffleSeed(std::uint64_t seed) {
    change([&](detail::Settings& s) { s.seed = seed; });
}
void control::setWorkers(unsigned count) {
    change([&](detail::Settings& s) { s.workers = count == 0 ? cores() : count; });
}
void control::setMemoryLimit(std::optional<std::size_t> bytes) {
    change([&](detail::Settings& s) { s.memoryLimit = bytes; });
}
void control::resetSettings() {
    Current& c = current();
    std::lock_guard guard(c.lock);
    c.settings = fromEnvironment();
}

}  // namespace kvemu
