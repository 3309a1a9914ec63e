// Optional worker threads for the host path. By default a call runs on the
// calling thread alone; KORVANE_THREADS=N (N > 1, or 0 for every core)
// lets it share independent rows out to N threads.
#pragma once

#include <cstddef>
#include <type_traits>

namespace kv {

// The number of threads KORVANE_THREADS asks for, at most the CPUs the
// process may use: 1 when it is unset or not a whole number.
unsigned requestedThreads();

// The threads a call of order n works on: requestedThreads() from a few
// hundred rows on, 1 below, where sharing out costs more than it saves.
unsigned threadsFor(std::size_t n);

// A task taken by reference: passing one never allocates, so a call that
// has begun writing its output cannot fail for want of memory. The
// callable must outlive the runParts call it is passed to.
class PartTask {
public:
    template <class Task>
        requires(!std::is_same_v<std::remove_cvref_t<Task>, PartTask>)
    PartTask(const Task& task)
        : task_(&task), call_([](const void* t, unsigned part) { (*static_cast<const Task*>(t))(part); }) {}
    void operator()(unsigned part) const { call_(task_, part); }

private:
    const void* task_;
    void (*call_)(const void*, unsigned);
};

// Runs task(part) for every part in [0, parts), on the calling thread and
// on up to threads - 1 workers, and returns when all parts are done. The
// workers are started at the first call that needs them and sleep between
// calls; where they cannot be started, fewer do the work. While another
// call uses them, the calling thread does all parts. Only the first call
// that needs workers can throw (std::bad_alloc, making the pool), and then
// before any part has run.
void runParts(unsigned threads, unsigned parts, PartTask task);

}  // namespace kv
