// One block: its GPU threads run on coroutines, and the barrier switches
// between them. Threads that reach no barrier run back to back on a single
// coroutine; a thread keeps a coroutine of its own only while it waits.
#include "block.h"

#include "coroutine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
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

namespace {

// Thrown at the barrier into the threads of a block that has failed, so
// that their stacks unwind and their coroutines come free.
struct Abandon {};

struct Thread {
    uint3 index;
    std::source_location at;  // the barrier it waits at
    Coroutine* coroutine;     // while it waits
    bool waiting;
    bool exited;
};

struct Block {
    const Launch* launch;
    std::vector<Thread> threads;
    std::vector<unsigned> order;
    unsigned nextToStart;
    unsigned running;
    unsigned waiting;
    unsigned exited;
    bool abandoning;
    dim3 shape{0, 0, 0};
    bool orderIsShuffled = false;
};

// The coroutines of this OS thread, kept for the blocks it runs.
class CoroutinePool {
public:
    Coroutine* take() {
        if (free_.empty()) {
            all_.push_back(std::make_unique<Coroutine>(KVEMU_STACK_BYTES));
            return all_.back().get();
        }
        Coroutine* c = free_.back();
        free_.pop_back();
        return c;
    }
    void give(Coroutine* c) { free_.push_back(c); }

private:
    std::vector<std::unique_ptr<Coroutine>> all_;
    std::vector<Coroutine*> free_;
};

thread_local CoroutinePool coroutines;
thread_local Block block;
thread_local Block* runningBlock = nullptr;

// The task of a coroutine: start threads in order until one of them waits
// at a barrier, which keeps the coroutine; the scheduler then starts the
// rest on another.
void startThreads(void* p) {
    Block& b = *static_cast<Block*>(p);
    while (b.nextToStart < b.threads.size()) {
        const unsigned t = b.order[b.nextToStart++];
        b.running = t;
        threadIdxNow = b.threads[t].index;
        try {
            b.launch->invoke(b.launch->frame);
        } catch (const Abandon&) {
        }
        b.threads[t].exited = true;
        ++b.exited;
    }
}

// Lets thread t run until it waits or exits.
void run(Block& b, unsigned t, Coroutine* c, bool fresh) {
    b.running = t;
    threadIdxNow = b.threads[t].index;
    const bool finished = fresh ? c->start(startThreads, &b) : c->resume();
    if (finished)
        coroutines.give(c);
    else
        b.threads[b.running].coroutine = c;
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

bool sameBarrier(const std::source_location& a, const std::source_location& b) {
    return a.line() == b.line() && a.column() == b.column() && std::strcmp(a.file_name(), b.file_name()) == 0;
}

// Every thread must wait at the same barrier; one that has exited never
// arrives.
std::string divergence(const Block& b) {
    const Thread* first = nullptr;
    for (const Thread& th : b.threads) {
        if (!th.waiting) continue;
        if (!first) {
            first = &th;
            if (b.exited > 0)
                return "barrier divergence in " + describe(th.at) + ": thread " + describe(th.index) + " waits there, but " +
                       std::to_string(b.exited) + " threads of the block have exited";
        } else if (!sameBarrier(first->at, th.at)) {
            return "barrier divergence: thread " + describe(first->index) + " waits in " + describe(first->at) +
                   ", thread " + describe(th.index) + " in " + describe(th.at);
        }
    }
    return {};
}

// Sets the block up for a launch of the given shape; the thread indices and
// the ascending order are kept from the block before when the shape is the
// same.
void prepare(Block& b, const dim3& shape, control::Order order, Shuffler& shuffler) {
    const unsigned count = shape.x * shape.y * shape.z;
    const bool sameShape = b.threads.size() == count && b.shape.x == shape.x && b.shape.y == shape.y;
    if (!sameShape) {
        b.threads.resize(count);
        for (unsigned t = 0; t < count; ++t) b.threads[t].index = {t % shape.x, t / shape.x % shape.y, t / (shape.x * shape.y)};
        b.shape = shape;
    }
    for (Thread& th : b.threads) {
        th.coroutine = nullptr;
        th.waiting = th.exited = false;
    }
    if (!sameShape || order != control::Order::ascending || b.orderIsShuffled) shuffler.arrange(b.order, count, order);
    b.orderIsShuffled = order != control::Order::ascending;
    b.nextToStart = b.waiting = b.exited = 0;
    b.abandoning = false;
}

}  // namespace

void syncthreads(const std::source_location& at) {
    Block& b = *runningBlock;
    Thread& th = b.threads[b.running];
    th.at = at;
    th.waiting = true;
    ++b.waiting;
    Coroutine::suspend();
    if (b.abandoning) throw Abandon{};
}

bool runBlock(const Launch& launch, uint3 index, control::Order order, std::uint64_t seed, std::string& failure) {
    Block& b = block;
    const unsigned count = launch.block.x * launch.block.y * launch.block.z;
    b.launch = &launch;
    Shuffler shuffler(seed);
    prepare(b, launch.block, order, shuffler);

    runningBlock = &b;
    blockIdxNow = index;
    blockDimNow = launch.block;
    gridDimNow = launch.grid;

    while (b.nextToStart < count) run(b, b.order[b.nextToStart], coroutines.take(), true);
    while (b.waiting > 0) {
        failure = divergence(b);
        if (!failure.empty()) b.abandoning = true;
        if (order != control::Order::ascending) shuffler.arrange(b.order, count, order);
        b.waiting = 0;
        for (unsigned t : b.order) {
            Thread& th = b.threads[t];
            if (!th.waiting) continue;
            th.waiting = false;
            Coroutine* c = th.coroutine;
            th.coroutine = nullptr;
            run(b, t, c, false);
        }
        if (b.abandoning) break;
    }
    runningBlock = nullptr;
    return !b.abandoning;
}

}  // namespace kvemu::detail
