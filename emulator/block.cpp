// One block: its GPU threads run on coroutines. A thread that reaches a
// barrier switches straight to the next thread to run; the last one to
// arrive switches back to the scheduler, which checks the barrier and starts
// the next phase. Threads that reach no barrier run back to back on a single
// coroutine; a thread keeps a coroutine of its own only while it waits.
#include "block.h"

#include "coroutine.h"
#include "per_thread.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define KVEMU_STACK_BYTES (512 * 1024)
#else
#define KVEMU_STACK_BYTES (64 * 1024)
#endif

namespace kvemu::detail {

std::uint64_t Shuffler::next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1Dull;
}

void Shuffler::arrange(std::vector<unsigned>& order, unsigned count, control::Order how) {
    order.resize(count);
    std::iota(order.begin(), order.end(), 0u);
    if (how == control::Order::descending) std::reverse(order.begin(), order.end());
    if (how == control::Order::shuffled)
        for (unsigned i = count; i > 1; --i) std::swap(order[i - 1], order[next() % i]);
}

// Coroutines made together: one allocation for them, one for their stacks.
class Coroutines {
public:
    Coroutines(std::size_t count, std::size_t stackBytes)
        : slots_(std::make_unique<Slot[]>(count)), stacks_(Coroutine::allocateStacks(count, stackBytes)) {
        try {
            for (; made_ < count; ++made_)
                new (slots_[made_].bytes) Coroutine(stacks_ ? static_cast<std::byte*>(stacks_) + made_ * stackBytes : nullptr,
                                                    stackBytes);
        } catch (...) {
            destroy();
            throw;
        }
    }
    ~Coroutines() { destroy(); }
    Coroutines(const Coroutines&) = delete;
    Coroutines& operator=(const Coroutines&) = delete;

    Coroutine& operator[](std::size_t i) { return *std::launder(reinterpret_cast<Coroutine*>(slots_[i].bytes)); }

private:
    struct Slot {
        alignas(Coroutine) std::byte bytes[sizeof(Coroutine)];
    };
    void destroy() {
        while (made_ > 0) (*this)[--made_].~Coroutine();
        Coroutine::freeStacks(stacks_);
    }
    std::unique_ptr<Slot[]> slots_;
    void* stacks_;
    std::size_t made_ = 0;
};

// The coroutines of this OS thread, kept for the blocks it runs.
class CoroutinePool {
public:
    Coroutine& home() { return home_; }
    // Makes sure that `count` can be taken without making one, which could
    // fail inside a block. Called while all are free.
    void reserve(std::size_t count) {
        if (free_.size() >= count) return;
        const std::size_t missing = count - free_.size();
        free_.reserve(count);
        all_.reserve(all_.size() + 1);
        all_.push_back(std::make_unique<Coroutines>(missing, KVEMU_STACK_BYTES));
        for (std::size_t i = 0; i < missing; ++i) free_.push_back(&(*all_.back())[i]);
    }
    // After reserve: one of those.
    Coroutine* take() {
        Coroutine* c = free_.back();
        free_.pop_back();
        return c;
    }
    void give(Coroutine* c) { free_.push_back(c); }

private:
    Coroutine home_;  // first, so that it outlives the others
    std::vector<std::unique_ptr<Coroutines>> all_;
    std::vector<Coroutine*> free_;
};

// A barrier phase resumes the threads waiting at the last barrier in the
// block's order, from `cursor` on; the first phase starts them all, from
// `nextToStart` on. Each arrival is checked against the phase's first.
struct Block {
    struct Thread {
        uint3 index;
        Coroutine* coroutine;  // the one it runs on
        bool waiting;
    };

    const Launch* launch;
    // Thread-locals of the OS thread it runs on, found once per block: in a
    // library loaded at run time each lookup is slow.
    CoroutinePool* coroutines;
    Position* position;  // what its running thread sees of itself
    std::vector<Thread> threads;
    std::vector<unsigned> order;
    unsigned count;
    unsigned nextToStart;
    Coroutine* starter;  // the coroutine that starts them
    unsigned cursor;
    unsigned running;
    unsigned arrived;  // at a barrier, in this phase
    unsigned exited;
    bool abandoning;
    std::source_location barrier;  // where the first arrival waits
    unsigned first;                // and which thread it is
    std::source_location stray;    // a barrier other than that
    unsigned strayThread;
    bool strayed;
    dim3 shape{0, 0, 0};
    bool orderIsShuffled = false;
};

namespace {

using Thread = Block::Thread;

// Thrown at the barrier into the threads of a block that has failed, so
// that their stacks unwind and their coroutines come free.
struct Abandon {};

// What an OS thread keeps for the blocks it runs: made at its first block.
struct BlockThread {
    CoroutinePool coroutines;
    Block block;
};

Coroutine& startThreads(void* p);

// The switch to a waiting thread misses the cache twice, once for its
// coroutine and once for its stack. While one thread runs, the stack of the
// thread after it and the coroutine of the one after that are fetched.
void prefetchFollowing(const Block& b) {
    if (b.cursor < b.count) {
        const Thread& th = b.threads[b.order[b.cursor]];
        if (th.waiting) th.coroutine->prefetch();
    }
    if (b.cursor + 1 < b.count) {
        const Thread& th = b.threads[b.order[b.cursor + 1]];
        if (th.waiting) __builtin_prefetch(th.coroutine);
    }
}

// What runs after a thread waits or exits: the next thread to start, on a
// fresh coroutine; else the next thread of this phase; else the scheduler.
Coroutine& next(Block& b) {
    if (b.nextToStart < b.count) {
        b.starter = b.coroutines->take();
        b.starter->assign(startThreads, &b);
        return *b.starter;
    }
    while (b.cursor < b.count) {
        const unsigned t = b.order[b.cursor++];
        Thread& th = b.threads[t];
        if (!th.waiting) continue;
        prefetchFollowing(b);
        th.waiting = false;
        b.running = t;
        b.position->thread = th.index;
        return *th.coroutine;
    }
    return b.coroutines->home();
}

// The task of a coroutine: start threads in order until one of them waits
// at a barrier, which keeps the coroutine and hands on to a fresh one.
Coroutine& startThreads(void* p) {
    Block& b = *static_cast<Block*>(p);
    Coroutine* self = b.starter;
    while (b.nextToStart < b.count) {
        const unsigned t = b.order[b.nextToStart++];
        Thread& th = b.threads[t];
        th.coroutine = self;
        b.running = t;
        b.position->thread = th.index;
        try {
            b.launch->invoke(b.launch->frame);
        } catch (const Abandon&) {
        }
        ++b.exited;
    }
    Coroutine& after = next(b);
    b.coroutines->give(self);
    return after;
}

std::string describe(const uint3& i) {
    char text[48];
    std::snprintf(text, sizeof text, "(%u, %u, %u)", i.x, i.y, i.z);
    return text;
}

std::string describe(const std::source_location& at) {
    std::string text = at.function_name();
    text += ", the barrier at line ";
    text += std::to_string(at.line());
    return text;
}

// Arrivals from one call site carry the very same location, which is told
// without reading what it points to. With many workers, that read was the
// costliest step of an arrival.
bool sameBarrier(const std::source_location& a, const std::source_location& b) {
    if (std::memcmp(&a, &b, sizeof a) == 0) return true;
    if (a.line() != b.line() || a.column() != b.column()) return false;
    return a.file_name() == b.file_name() || std::strcmp(a.file_name(), b.file_name()) == 0;
}

// Every thread must wait at the same barrier; one that has exited never
// arrives.
std::string divergence(const Block& b) {
    if (b.strayed)
        return "barrier divergence: thread " + describe(b.threads[b.first].index) + " waits in " + describe(b.barrier) +
               ", thread " + describe(b.threads[b.strayThread].index) + " in " + describe(b.stray);
    if (b.exited > 0)
        return "barrier divergence in " + describe(b.barrier) + ": thread " + describe(b.threads[b.first].index) +
               " waits there, but " + std::to_string(b.exited) + " threads of the block have exited";
    return {};
}

// Sets the block up for a launch of the given shape; the thread indices and
// the ascending order are kept from the block before when the shape is the
// same.
void prepare(Block& b, const dim3& shape, control::Order order, Shuffler& shuffler) {
    const unsigned count = shape.x * shape.y * shape.z;
    const bool sameShape = b.count == count && b.shape.x == shape.x && b.shape.y == shape.y;
    if (!sameShape) {
        b.count = 0;  // until the threads and their order fit the shape: either may fail to grow
        b.threads.resize(count);
        for (unsigned t = 0; t < count; ++t) b.threads[t].index = {t % shape.x, t / shape.x % shape.y, t / (shape.x * shape.y)};
    }
    for (Thread& th : b.threads) th.waiting = false;
    if (!sameShape || order != control::Order::ascending || b.orderIsShuffled) shuffler.arrange(b.order, count, order);
    b.shape = shape;
    b.count = count;
    b.orderIsShuffled = order != control::Order::ascending;
    b.nextToStart = b.arrived = b.exited = 0;
    b.cursor = count;
    b.strayed = false;
    b.abandoning = false;
}

}  // namespace

void syncthreads(const std::source_location& at) {
    Block& b = *now.running;
    if (b.arrived++ == 0) {
        b.barrier = at;
        b.first = b.running;
    } else if (!b.strayed && !sameBarrier(b.barrier, at)) {
        b.stray = at;
        b.strayThread = b.running;
        b.strayed = true;
    }
    b.threads[b.running].waiting = true;
    next(b).switchTo();
    if (b.abandoning) throw Abandon{};
}

bool readyForBlocks(const Launch& launch) noexcept {
    BlockThread* mine = PerThread<BlockThread>::get();
    if (!mine) return false;
    const unsigned count = launch.block.x * launch.block.y * launch.block.z;
    try {
        mine->block.threads.reserve(count);
        mine->block.order.reserve(count);
        mine->coroutines.reserve(count);
    } catch (...) {
        return false;
    }
    return true;
}

bool runBlock(const Launch& launch, uint3 index, control::Order order, std::uint64_t seed, std::string& failure) {
    BlockThread* mine = PerThread<BlockThread>::get();
    if (!mine) throw std::bad_alloc();
    Block& b = mine->block;
    b.launch = &launch;
    Shuffler shuffler(seed);
    prepare(b, launch.block, order, shuffler);
    b.coroutines = &mine->coroutines;
    b.position = &now;
    b.coroutines->reserve(b.count);

    now.block = index;
    now.blockShape = launch.block;
    now.gridShape = launch.grid;
    now.running = &b;

    next(b).switchTo();
    while (b.arrived > 0 && !b.abandoning) {
        failure = divergence(b);
        if (!failure.empty()) b.abandoning = true;
        if (order != control::Order::ascending) shuffler.arrange(b.order, b.count, order);
        b.arrived = 0;
        b.strayed = false;
        b.cursor = 0;
        next(b).switchTo();
    }
    now.running = nullptr;
    return !b.abandoning;
}

}  // namespace kvemu::detail
