// For tests that run a child under a limit of memory, to see what the
// program does when memory runs out.
#pragma once

#include <sys/resource.h>

#include <fstream>
#include <string>

namespace kvtest {

// The sanitizers reserve terabytes of memory up front: no such limit fits.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool sanitized = true;
#elif defined(__has_feature)
inline constexpr bool sanitized = __has_feature(address_sanitizer);
#else
inline constexpr bool sanitized = false;
#endif

// The private writable memory this process has mapped: what RLIMIT_DATA
// counts.
inline rlim_t dataBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmData:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

// Lets this process take `extra` bytes of memory beyond what it holds now.
// RLIMIT_DATA, not RLIMIT_AS: malloc's arenas of threads that ran before
// hold address space reserved in advance, which a limit of address space
// would let an allocation use; this limit counts that space as it is made
// writable.
inline void allowOnly(rlim_t extra) {
    const rlim_t limit = dataBytes() + extra;
    const rlimit r{limit, limit};
    setrlimit(RLIMIT_DATA, &r);
}

}  // namespace kvtest
