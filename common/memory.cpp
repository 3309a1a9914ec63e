/*
 * Estimates how many more bytes the process can take by lowering one bound step by step. On Linux
 * the bound starts at the machine's memory plus swap; each cgroup hierarchy is then walked from
 * the process's group upwards, and the smallest room wins. A source that cannot be read leaves the
 * bound as it was, so an unknown never counts as zero. With no bound at all, a request is taken to
 * fit.
 */
#include "memory.h"

#include "cgroup.h"
#include "environment.h"

#include <algorithm>
#include <cstring>

#if defined(__linux__)
#include <sys/sysinfo.h>
#endif

namespace kvcommon {

namespace {

// A decimal number at the start of text, after blanks; nothing for none.
std::optional<std::uint64_t> leadingNumber(const char* text) {
    while (*text == ' ' || *text == '\t') ++text;
    const std::size_t digits = std::strspn(text, "0123456789");
    // Cutting at the first non-digit drops a trailing newline, which wholeNumber would refuse.
    // "max" leaves an empty view and so gives nothing.
    return wholeNumber(std::string_view(text, digits), UINT64_MAX);
}

// The value of the line "KEY VALUE" of a memory.stat text.
std::optional<std::uint64_t> statValue(const char* stat, const char* key) {
    const std::size_t length = std::strlen(key);
    for (const char* line = stat; *line != '\0';) {
        // The blank must follow the key at once, or a key would also match a longer name that
        // starts with it. Equal prefixes mean the line has at least length characters, so
        // line[length] is at worst the terminator.
        if (std::strncmp(line, key, length) == 0 && line[length] == ' ') return leadingNumber(line + length);
        line += std::strcspn(line, "\n");
        if (*line == '\n') ++line;
    }
    return std::nullopt;
}

#if defined(__linux__)

// The files of one kind of memory cgroup.
struct Hierarchy {
    const char* mount;
    const char* controller;
    const char* limit;
    const char* usage;
    const char* inactiveFile;
};

constexpr Hierarchy hierarchies[] = {
    {"/sys/fs/cgroup", "", "memory.max", "memory.current", "inactive_file"},
    {"/sys/fs/cgroup/unified", "", "memory.max", "memory.current", "inactive_file"},
    {"/sys/fs/cgroup/memory", "memory", "memory.limit_in_bytes", "memory.usage_in_bytes", "total_inactive_file"},
};

void tighten(std::optional<std::uint64_t>& room, std::optional<std::uint64_t> other) {
    if (other) room = room ? std::min(*room, *other) : *other;
}

std::optional<std::uint64_t> cgroupRoom(const Hierarchy& h) {
    cgroup::Group group;
    if (!cgroup::ofProcess(h.mount, h.controller, group)) return std::nullopt;
    std::optional<std::uint64_t> room;
    do {
        char limit[64], usage[64], stat[8192];
        if (cgroup::read(group, h.limit, limit, sizeof limit) && cgroup::read(group, h.usage, usage, sizeof usage)) {
            // Without the statistics no cache counts as reclaimable: the room comes out smaller,
            // but the limit still holds.
            if (!cgroup::read(group, "memory.stat", stat, sizeof stat)) stat[0] = '\0';
            tighten(room, groupRoom(limit, usage, stat, h.inactiveFile));
        }
    } while (cgroup::up(group));
    return room;
}

// Memory and swap together: more than that can never be resident.
std::optional<std::uint64_t> machineMemory() {
    struct sysinfo info {};
    if (sysinfo(&info) != 0 || info.mem_unit == 0) return std::nullopt;
    const std::uint64_t units = std::uint64_t{info.totalram} + info.totalswap;
    // Checked by division, since the product itself could wrap to a small figure and refuse sizes
    // that fit.
    if (units > UINT64_MAX / info.mem_unit) return std::nullopt;
    return units * info.mem_unit;
}

#endif

}  // namespace

std::optional<std::uint64_t> groupRoom(const char* limit, const char* usage, const char* stat,
                                       const char* inactiveFile) {
    // v1 writes "no limit" as the largest page-aligned 64-bit signed value.
    constexpr std::uint64_t noLimit = (std::uint64_t{1} << 63) - 4096;
    const auto most = leadingNumber(limit);
    const auto used = leadingNumber(usage);
    if (!most || !used || *most >= noLimit) return std::nullopt;
    const std::uint64_t reclaimable = statValue(stat, inactiveFile).value_or(0);
    // Both subtractions are capped, as unsigned values would wrap below zero. Limit 1000, usage
    // 900 and cache 300 give 600 taken and 400 left; usage 1200 and cache 100 give 1100 taken and
    // 0 left.
    const std::uint64_t taken = *used - std::min(*used, reclaimable);
    return *most - std::min(*most, taken);
}

std::optional<std::uint64_t> memoryRoom() {
#if defined(__linux__)
    std::optional<std::uint64_t> room = machineMemory();
    for (const Hierarchy& h : hierarchies) tighten(room, cgroupRoom(h));
    return room;
#else
    return std::nullopt;
#endif
}

bool mayFit(std::uint64_t bytes) {
    if (bytes < smallestChecked) return true;
    const std::optional<std::uint64_t> room = memoryRoom();
    return !room || bytes <= *room;
}

}  // namespace kvcommon
