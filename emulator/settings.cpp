#include "settings.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace kvemu {

namespace {

std::optional<control::Order> parseOrder(const std::string& word) {
    if (word == "ascending") return control::Order::ascending;
    if (word == "descending") return control::Order::descending;
    if (word == "shuffled") return control::Order::shuffled;
    return std::nullopt;
}

// One worker per core. A worker keeps a stack for every GPU thread of a
// block; in a 32-bit process, whose address space is 2 GiB and where Wine
// reserves a megabyte for every fiber whatever it is asked for, four
// workers is as many as fit with room to spare.
unsigned cores() {
    const unsigned all = std::max(1u, std::thread::hardware_concurrency());
    return sizeof(void*) == 4 ? std::min(all, 4u) : all;
}

// KORVANE_EMU_ORDER is one order for threads and blocks alike, or
// "THREADS,BLOCKS"; KORVANE_EMU_THREADS a worker count (0: one per core);
// KORVANE_EMU_MEMORY a limit in bytes. Values that do not parse are ignored.
detail::Settings fromEnvironment() {
    detail::Settings s;
    s.workers = cores();
    if (const char* order = std::getenv("KORVANE_EMU_ORDER")) {
        const std::string text = order;
        const std::size_t comma = text.find(',');
        const auto threads = parseOrder(text.substr(0, comma));
        const auto blocks = comma == std::string::npos ? threads : parseOrder(text.substr(comma + 1));
        if (threads) s.threadOrder = *threads;
        if (blocks) s.blockOrder = *blocks;
    }
    if (const char* workers = std::getenv("KORVANE_EMU_THREADS")) {
        char* end = nullptr;
        const unsigned long count = std::strtoul(workers, &end, 10);
        if (end != workers && *end == '\0') s.workers = count == 0 ? cores() : static_cast<unsigned>(count);
    }
    if (const char* memory = std::getenv("KORVANE_EMU_MEMORY")) {
        char* end = nullptr;
        const unsigned long long bytes = std::strtoull(memory, &end, 10);
        if (end != memory && *end == '\0') s.memoryLimit = static_cast<std::size_t>(bytes);
    }
    return s;
}

std::mutex lock;
std::optional<detail::Settings> current;

template <class Change>
void change(Change&& apply) {
    std::lock_guard guard(lock);
    if (!current) current = fromEnvironment();
    apply(*current);
}

}  // namespace

detail::Settings detail::settings() {
    std::lock_guard guard(lock);
    if (!current) current = fromEnvironment();
    return *current;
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
    std::lock_guard guard(lock);
    current = fromEnvironment();
}

}  // namespace kvemu
