// Coroutines on Win32 fibers. The OS thread becomes a fiber itself, so that
// the others can switch back to it.
#include "coroutine.h"

#include <windows.h>

#include <new>

namespace kvemu {

struct Coroutine::State {
    void* fiber = nullptr;
    Task task = nullptr;
    void* argument = nullptr;
    std::size_t stackBytes = 0;
    bool convertedThread = false;  // the thread's context, made a fiber by us
    bool quit = false;
};

static_assert(sizeof(Coroutine::State) <= 64 && alignof(Coroutine::State) <= 16);

namespace {

thread_local Coroutine::State* running = nullptr;  // what runs now
thread_local Coroutine::State* left = nullptr;     // what switched to it

// A fiber runs tasks in a loop; let out of it, it hands the thread back to
// whoever let it out, which then deletes it. Its function never returns.
void WINAPI runTasks(void* p) {
    auto* s = static_cast<Coroutine::State*>(p);
    while (!s->quit) s->task(s->argument).switchTo();
    Coroutine::State* to = left;
    running = to;
    left = s;
    SwitchToFiber(to->fiber);
}

}  // namespace

Coroutine::State& Coroutine::state() { return *std::launder(reinterpret_cast<State*>(state_)); }

Coroutine::Coroutine() {
    State* s = new (state_) State;
    s->fiber = ConvertThreadToFiber(nullptr);
    if (s->fiber)
        s->convertedThread = true;
    else
        s->fiber = GetCurrentFiber();  // the thread was a fiber already
    running = s;
}

// The stack reserves stackBytes of address space, not the program's
// default of a megabyte: a 32-bit process holds thousands of them. (A
// reserve no larger than the commit would mean that default.)
void* Coroutine::allocateStacks(std::size_t, std::size_t) { return nullptr; }
void Coroutine::freeStacks(void*) noexcept {}

Coroutine::Coroutine(void*, std::size_t stackBytes) {
    State* s = new (state_) State;
    s->stackBytes = stackBytes;
    s->fiber = CreateFiberEx(0, stackBytes, 0, runTasks, s);
    if (!s->fiber) {
        s->~State();
        throw std::bad_alloc();
    }
}

Coroutine::~Coroutine() {
    State& s = state();
    if (s.stackBytes == 0) {
        if (s.convertedThread) ConvertFiberToThread();
        running = nullptr;
    } else {
        s.quit = true;
        switchTo();
        DeleteFiber(s.fiber);
    }
    s.~State();
}

void Coroutine::assign(Task task, void* argument) {
    State& s = state();
    s.task = task;
    s.argument = argument;
}

// Windows keeps a fiber's saved registers where only SwitchToFiber reads
// them.
void Coroutine::prefetch() {}

void Coroutine::switchTo() {
    State* to = &state();
    if (to == running) return;
    left = running;
    running = to;
    SwitchToFiber(to->fiber);
}

}  // namespace kvemu
