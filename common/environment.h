// Reading the library's settings from the environment, shared by the host
// path, the emulator and the command-line program. A value that does not
// parse is not used: the setting keeps its default.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvcommon {

// Digits only, no sign, space or suffix, and no greater than `max`.
std::optional<std::uint64_t> wholeNumber(std::string_view text, std::uint64_t max);

// KORVANE_THREADS and KORVANE_EMU_THREADS: a count, 0 for one per CPU.
std::optional<unsigned> threadCount(const char* text);

// KORVANE_EMU_MEMORY: bytes.
std::optional<std::size_t> memoryBytes(const char* text);

// KORVANE_EMU_ORDER: one of orderWords for threads and blocks alike, or
// "THREADS,BLOCKS"; the indices of the words.
inline constexpr std::array<std::string_view, 3> orderWords{"ascending", "descending", "shuffled"};
std::optional<std::array<std::size_t, 2>> orders(const char* text);

// "NAME=value" for every setting in the environment that does not parse;
// an empty value is no setting.
std::vector<std::string> unusableSettings();

// The CPUs a cgroup v2 "cpu.max" text allows ("QUOTA PERIOD", or "max
// PERIOD" for no limit), rounded up; 0 for no limit.
unsigned quotaCpus(const char* cpuMax);

// The CPUs this process may run on now: its affinity mask, within its
// cgroup's CPU quota where it has one. At least 1.
unsigned usableCpus();

}  // namespace kvcommon
