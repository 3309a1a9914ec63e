// Coroutines that switch straight to one another. One GPU thread of an
// emulated block runs on one coroutine while it waits at barriers, and a
// thread that waits hands the OS thread to the next one itself.
//
// Every coroutine belongs to the OS thread that made it and runs only there.
// That thread's own context is a coroutine too, so that the others can
// switch back to it; make it first and let it outlive the others.
#pragma once

#include <cstddef>

namespace kvemu {

class Coroutine {
public:
    // A task runs on a coroutine and returns the coroutine to switch to
    // when it is done; its own coroutine is free for another task from then.
    using Task = Coroutine& (*)(void*);

    // The calling OS thread's own context.
    Coroutine();
    // A coroutine with a stack of stackBytes: at `stack`, memory that
    // outlives it, where stacks are ours to place; a stack of its own where
    // allocateStacks gave null. Throws std::bad_alloc when there is no
    // memory for it.
    Coroutine(void* stack, std::size_t stackBytes);
    // Only while the coroutine is free, or for the OS thread's context once
    // the others are gone.
    ~Coroutine();
    Coroutine(const Coroutine&) = delete;
    Coroutine& operator=(const Coroutine&) = delete;

    // Gives a free coroutine its next task, which starts when the coroutine
    // is switched to.
    void assign(Task task, void* argument);
    // Suspends whatever runs and runs this coroutine, from its task's start
    // or from where it last switched away. Returns when something switches
    // back. Switching to the running coroutine does nothing.
    void switchTo();
    // Starts to bring into the cache what a switch to this suspended
    // coroutine reads first, so that a later switch does not wait for it.
    void prefetch();

    // The stacks of `count` coroutines in one allocation, without guard
    // pages between them, or null where each coroutine makes its own
    // (Win32 fibers). Throws std::bad_alloc. A guarded mapping per stack
    // would take two of the mappings a process may hold (vm.max_map_count,
    // 65530 by default): a hundred workers of 257 stacks each would use
    // them up. A kernel's frames are small beside a stack.
    static void* allocateStacks(std::size_t count, std::size_t stackBytes);
    static void freeStacks(void* stacks) noexcept;

    struct State;

private:
    // The state lives in the object itself: a switch follows one pointer
    // less.
    State& state();
    alignas(16) std::byte state_[64];
};

}  // namespace kvemu
