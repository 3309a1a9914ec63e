#include "threads.h"

#include "environment.h"
#include "float_environment.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace kv {

// More threads than the CPUs the process may use would only wait for one
// another.
unsigned requestedThreads() {
    const std::optional<unsigned> threads = kvcommon::threadCount(std::getenv("KORVANE_THREADS"));
    if (!threads || *threads == 1) return 1;
    const unsigned cpus = kvcommon::usableCpus();
    return *threads == 0 ? cpus : std::min(*threads, cpus);
}

unsigned threadsFor(std::size_t n) {
    constexpr std::size_t threadedOrder = 192;
    return n >= threadedOrder ? requestedThreads() : 1;
}

namespace {

// The workers live as long as the process; they are never joined, so that
// no exit path, a DLL's unloading included, waits for them. A child of
// fork() has none of them and starts its own.
class Workers {
public:
    static Workers& instance() {
        static Workers& workers = *made();
        return workers;
    }

    void run(unsigned threads, unsigned parts, const PartTask& task) {
        std::unique_lock use(inUse_, std::try_to_lock);
        if (!use.owns_lock()) {
            for (unsigned p = 0; p < parts; ++p) task(p);
            return;
        }
        unsigned helpers = std::min(threads, parts) - 1;
        {
            std::lock_guard guard(lock_);
            helpers = std::min(helpers, start(helpers));
            task_ = &task;
            parts_ = parts;
            next_.store(0);
            wanted_ = helpers;
            busy_.store(helpers);
            round_.fetch_add(1);
        }
        wake_.notify_all();
        work(task, parts);
        awaitChange(busy_, 0u, false);
        std::unique_lock guard(lock_);
        done_.wait(guard, [&] { return busy_.load() == 0; });
        task_ = nullptr;
    }

private:
    static Workers* made() {
        static Workers* workers = new Workers;
#ifndef _WIN32
        pthread_atfork(nullptr, nullptr, [] { new (workers) Workers; });
#endif
        return workers;
    }

    // Starts workers until there are `count`, as far as the system allows;
    // returns how many there are.
    unsigned start(unsigned count) {
        try {
            for (; started_ < count; ++started_)
                std::thread([this, seen = round_.load()] { serve(seen); }).detach();
        } catch (...) {
            // No thread, or no memory for one: the others do its share.
        }
        return started_;
    }

    void work(const PartTask& task, unsigned parts) {
        for (unsigned p; (p = next_.fetch_add(1)) < parts;) task(p);
    }

    // A worker takes part in a round only while the round wants more
    // helpers, so a call that asked for fewer threads than exist gets
    // that many.
    void serve(unsigned seen) {
        // Whatever the settings of the thread that started it.
        kvfloat::useStandardSettings();
        std::unique_lock guard(lock_);
        for (;;) {
            guard.unlock();
            awaitChange(round_, seen, true);
            guard.lock();
            wake_.wait(guard, [&] { return round_.load() != seen && wanted_ > 0; });
            seen = round_.load();
            --wanted_;
            const PartTask& task = *task_;
            const unsigned parts = parts_;
            guard.unlock();
            work(task, parts);
            guard.lock();
            if (busy_.fetch_sub(1) == 1) done_.notify_one();
        }
    }

    // The rounds of one call follow each other within a fraction of a
    // millisecond: a thread that watches for a while sees the next one
    // start without the cost of being woken. Returns when `value` differs
    // from (or, with differ false, equals) `than`, or after a while.
    static void awaitChange(const std::atomic<unsigned>& value, unsigned than, bool differ) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
        for (unsigned spins = 0; (value.load(std::memory_order_acquire) != than) != differ; ++spins)
            if (spins % 64 == 63 && std::chrono::steady_clock::now() > until) return;
    }

    std::mutex inUse_;  // held by the call that uses the workers
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable done_;
    unsigned started_ = 0;
    const PartTask* task_ = nullptr;
    unsigned parts_ = 0;
    std::atomic<unsigned> next_{0};
    unsigned wanted_ = 0;
    std::atomic<unsigned> busy_{0};
    std::atomic<unsigned> round_{0};
};

}  // namespace

void runParts(unsigned threads, unsigned parts, PartTask task) {
    if (threads <= 1 || parts <= 1) {
        for (unsigned p = 0; p < parts; ++p) task(p);
        return;
    }
    Workers::instance().run(threads, parts, task);
}

}  // namespace kv
