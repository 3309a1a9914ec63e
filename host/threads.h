// Optional worker threads for the host path. By default a call runs on the
// calling thread alone; KORVANE_THREADS=N (N > 1, or 0 for every core)
// lets it share independent rows out to N threads.
#pragma once

#include <cstddef>
#include <functional>

namespace kv {

// The number of threads KORVANE_THREADS asks for, at most the CPUs the
// process may use: 1 when it is unset or not a whole number.
unsigned requestedThreads();

// The threads a call of order n works on: requestedThreads() from a few
// hundred rows on, 1 below, where sharing out costs more than it saves.
unsigned threadsForOrder(std::size_t n);

// Runs task(part) for every part in [0, parts), on the calling thread and
// on up to threads - 1 workers, and returns when all parts are done. The
// workers are started at the first call that needs them and sleep between
// calls. While another call uses them, the calling thread does all parts.
void runParts(unsigned threads, unsigned parts, const std::function<void(unsigned)>& task);

}  // namespace kv
