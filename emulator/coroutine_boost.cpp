// Coroutines on Boost.Context fibers, with the switches announced to
// AddressSanitizer so that it follows the stacks.
#include "coroutine.h"

#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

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

// Announces a switch from the running stack to [bottom, bottom + size).
// `save` keeps the running stack's fake frames; null when the running stack
// is left for good.
struct StackBounds {
    const void* bottom = nullptr;
    std::size_t size = 0;
};

void beforeSwitch([[maybe_unused]] void** save, [[maybe_unused]] const StackBounds& to) {
#ifdef KVEMU_ASAN
    __sanitizer_start_switch_fiber(save, to.bottom, to.size);
#endif
}

void afterSwitch([[maybe_unused]] void* save, [[maybe_unused]] StackBounds* from) {
#ifdef KVEMU_ASAN
    __sanitizer_finish_switch_fiber(save, from ? &from->bottom : nullptr, from ? &from->size : nullptr);
#endif
}

// Hands Boost the stack and remembers where it is.
struct RecordingStack {
    ctx::protected_fixedsize_stack stacks;
    StackBounds* bounds;

    ctx::stack_context allocate() {
        ctx::stack_context sc = stacks.allocate();
        bounds->bottom = static_cast<char*>(sc.sp) - sc.size;
        bounds->size = sc.size;
        return sc;
    }
    void deallocate(ctx::stack_context& sc) noexcept { stacks.deallocate(sc); }
};

}  // namespace

struct Coroutine::State {
    ctx::fiber fiber;      // the coroutine while it does not run
    ctx::fiber caller;     // whoever runs it, while it runs
    StackBounds own;       // the coroutine's stack
    StackBounds callerStack;
    void* callerFakeStack = nullptr;
    Task task = nullptr;
    void* argument = nullptr;
    std::size_t stackBytes = 0;
    bool finished = false;
    bool quit = false;

    void make();
    bool switchIn();
    void switchOut(bool forGood);
};

namespace {
thread_local Coroutine::State* running = nullptr;
}

bool Coroutine::State::switchIn() {
    State* outer = running;
    running = this;
    finished = false;
    void* save = nullptr;
    beforeSwitch(&save, own);
    fiber = std::move(fiber).resume();
    afterSwitch(save, nullptr);
    running = outer;
    return finished;
}

void Coroutine::State::switchOut(bool forGood) {
    void* save = nullptr;
    beforeSwitch(forGood ? nullptr : &save, callerStack);
    caller = std::move(caller).resume();
    afterSwitch(save, &callerStack);
}

Coroutine::Coroutine(std::size_t stackBytes) : state_(std::make_unique<State>()) { state_->stackBytes = stackBytes; }

// The fiber is made at the first task and runs tasks in a loop from then on.
void Coroutine::State::make() {
    State* s = this;
    fiber = ctx::fiber(std::allocator_arg, RecordingStack{ctx::protected_fixedsize_stack(stackBytes), &own},
                       [s](ctx::fiber&& caller) {
                           s->caller = std::move(caller);
                           afterSwitch(nullptr, &s->callerStack);
                           while (!s->quit) {
                               s->task(s->argument);
                               s->finished = true;
                               s->switchOut(false);
                           }
                           beforeSwitch(nullptr, s->callerStack);
                           return std::move(s->caller);
                       });
}

// A coroutine is destroyed only while free: it is let out of its loop, so
// that its stack unwinds normally.
Coroutine::~Coroutine() {
    if (!state_->task) return;
    state_->quit = true;
    state_->switchIn();
}

bool Coroutine::start(Task task, void* argument) {
    if (!state_->task) state_->make();
    state_->task = task;
    state_->argument = argument;
    return state_->switchIn();
}

bool Coroutine::resume() { return state_->switchIn(); }

void Coroutine::suspend() { running->switchOut(false); }

}  // namespace kvemu
