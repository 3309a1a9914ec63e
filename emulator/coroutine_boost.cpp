// Coroutines on Boost.Context fibers, with the switches announced to
// AddressSanitizer so that it follows the stacks.
#include "coroutine.h"

#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>

#include <cstring>
#include <new>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define KVEMU_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVEMU_ASAN 1
#endif
#endif

#ifdef KVEMU_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace kvemu {

namespace ctx = boost::context;

namespace {

struct StackBounds {
    const void* bottom = nullptr;
    std::size_t size = 0;
};

// Announces a switch from the running stack to `to`. `save` keeps the
// running stack's fake frames; null when the running stack is left for good.
void beforeSwitch([[maybe_unused]] void** save, [[maybe_unused]] const StackBounds& to) {
#ifdef KVEMU_ASAN
    __sanitizer_start_switch_fiber(save, to.bottom, to.size);
#endif
}

// Announces that a switch has arrived; learns the bounds of the stack left.
void afterSwitch([[maybe_unused]] void* save, [[maybe_unused]] StackBounds& from) {
#ifdef KVEMU_ASAN
    __sanitizer_finish_switch_fiber(save, &from.bottom, &from.size);
#endif
}

// Stacks are page-aligned, so the busy tops of a block's 256 stacks would
// all fall into the same few cache sets; each new stack of an OS thread
// starts one cache line lower than the one before, through a page.
std::size_t nextColour() {
    constexpr std::size_t line = 64, colours = 64;
    thread_local std::size_t made = 0;
    return line * (made++ % colours);
}

// Hands Boost the stack, below its colour, and remembers where it is.
struct RecordingStack {
    void* memory;
    std::size_t bytes;
    StackBounds* bounds;
    std::size_t colour = nextColour();

    ctx::stack_context allocate() {
        ctx::stack_context sc;
        sc.size = bytes - colour;
        sc.sp = static_cast<char*>(memory) + sc.size;
        bounds->bottom = memory;
        bounds->size = sc.size;
        return sc;
    }
    void deallocate(ctx::stack_context&) noexcept {}
};

constexpr std::align_val_t stackAlignment{4096};

}  // namespace

struct Coroutine::State {
    ctx::fiber fiber;  // the coroutine while it does not run
    StackBounds own;
    Task task = nullptr;
    void* argument = nullptr;
    std::size_t stackBytes = 0;
    bool quit = false;

    void make(void* stack);
};

namespace {
// What runs now and what switched to it, as one thread-local object:
// code in a shared library may look each such object up anew.
struct Switching {
    Coroutine::State* running = nullptr;
    Coroutine::State* left = nullptr;
};
constinit thread_local Switching current;
}  // namespace

// The fiber runs tasks in a loop until it is let out.
void Coroutine::State::make(void* stack) {
    State* s = this;
    fiber = ctx::fiber(std::allocator_arg, RecordingStack{stack, stackBytes, &own},
                       [s](ctx::fiber&& from) {
                           afterSwitch(nullptr, current.left->own);
                           current.left->fiber = std::move(from);
                           while (!s->quit) s->task(s->argument).switchTo();
                           State* to = current.left;
                           beforeSwitch(nullptr, to->own);
                           current.running = to;
                           current.left = s;
                           return std::move(to->fiber);
                       });
}

static_assert(sizeof(Coroutine::State) <= 64 && alignof(Coroutine::State) <= 16);

Coroutine::State& Coroutine::state() { return *std::launder(reinterpret_cast<State*>(state_)); }

Coroutine::Coroutine() { current.running = new (state_) State; }

void* Coroutine::allocateStacks(std::size_t count, std::size_t stackBytes) {
    return ::operator new(count * stackBytes, stackAlignment);
}

void Coroutine::freeStacks(void* stacks) noexcept { ::operator delete(stacks, stackAlignment); }

Coroutine::Coroutine(void* stack, std::size_t stackBytes) {
    State* s = new (state_) State;
    s->stackBytes = stackBytes;
    try {
        s->make(stack);
    } catch (...) {
        s->~State();
        throw;
    }
}

// A free coroutine is let out of its loop, so that its stack unwinds
// normally.
Coroutine::~Coroutine() {
    State& s = state();
    if (s.stackBytes == 0) {
        current.running = nullptr;
    } else {
        s.quit = true;
        switchTo();
    }
    s.~State();
}

void Coroutine::assign(Task task, void* argument) {
    State& s = state();
    s.task = task;
    s.argument = argument;
}

// A suspended fiber is the address where it saved its registers, on its own
// stack, just below the frames it returns through.
void Coroutine::prefetch() {
    static_assert(sizeof(ctx::fiber) == sizeof(const char*));
    const char* saved = nullptr;
    std::memcpy(&saved, &state().fiber, sizeof saved);
    if (!saved) return;
    constexpr int line = 64, lines = 4;
    for (int i = 0; i < lines; ++i) __builtin_prefetch(saved + line * i);
}

void Coroutine::switchTo() {
    State* to = &state();
    State* from = current.running;
    if (to == from) return;
    void* save = nullptr;
    beforeSwitch(&save, to->own);
    current.running = to;
    current.left = from;
    ctx::fiber back = std::move(to->fiber).resume();
    afterSwitch(save, current.left->own);
    current.left->fiber = std::move(back);
}

}  // namespace kvemu
