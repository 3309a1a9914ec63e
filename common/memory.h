// How much more memory the process may take before the system stops it. In
// a container the kernel kills a process that touches more than its
// cgroup's limit allows, however its allocations succeeded; a working size
// that cannot fit is refused before it is allocated instead.
#pragma once

#include <cstdint>
#include <optional>

namespace kvcommon {

// What one group's files leave: the limit ("memory.max" of cgroup v2,
// "memory.limit_in_bytes" of v1) less the usage ("memory.current",
// "memory.usage_in_bytes"), plus the page cache the kernel would reclaim
// first (the `inactiveFile` line of "memory.stat"); 0 when usage is above.
// Nothing for no limit ("max", or v1's 2^63 - 4096) or text that does not
// parse.
std::optional<std::uint64_t> groupRoom(const char* limit, const char* usage, const char* stat,
                                       const char* inactiveFile);

// The least that the process's memory cgroups leave (v2 and v1, its group
// and every group above it), and never more than the machine's memory and
// swap; nothing where none of that can be read.
std::optional<std::uint64_t> memoryRoom();

// Whether `bytes` more may fit: false only where memoryRoom() says they
// cannot. Reading the groups' files takes about 0.2 ms, so less than
// smallestChecked bytes are taken to fit: a group that close to its limit
// is at risk from any allocation. Calls at once, and other processes of the
// group, may still take the room meanwhile.
inline constexpr std::uint64_t smallestChecked = std::uint64_t{16} << 20;
bool mayFit(std::uint64_t bytes);

}  // namespace kvcommon
