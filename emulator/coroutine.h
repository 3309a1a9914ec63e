// A coroutine with its own stack: a task runs on it until the task suspends
// or returns, and a suspended task continues where it stopped. One GPU thread
// of an emulated block runs on one coroutine while it waits at barriers.
//
// A coroutine is made once and reused for task after task; it belongs to the
// OS thread that made it and is resumed only there.
#pragma once

#include <cstddef>
#include <memory>

namespace kvemu {

class Coroutine {
public:
    using Task = void (*)(void*);

    explicit Coroutine(std::size_t stackBytes);
    ~Coroutine();
    Coroutine(const Coroutine&) = delete;
    Coroutine& operator=(const Coroutine&) = delete;

    // Runs task(argument) on this coroutine until it suspends or returns.
    // Returns true when the task has returned; the coroutine is then free.
    bool start(Task task, void* argument);
    // Continues the suspended task; the same result as start.
    bool resume();
    // Called by a task to return to whoever started or resumed it.
    static void suspend();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace kvemu
