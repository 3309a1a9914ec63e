// Kernel launches: the checks CUDA makes, the pool of workers that runs the
// blocks, the launch log, and the per-thread error state.
#include "block.h"
#include "calls.h"
#include "errors.h"
#include "float_environment.h"
#include "per_thread.h"
#include "settings.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace kvemu {

namespace detail {
thread_local cudaError_t lastError = cudaSuccess;
thread_local cudaError_t pendingError = cudaSuccess;

cudaError_t record(cudaError_t error) {
    if (error != cudaSuccess) lastError = error;
    return error;
}
}  // namespace detail

namespace {

using detail::record;

// What a thread's launches leave behind for the control interface.
struct LaunchHistory {
    bool logging = false;
    std::vector<control::LaunchRecord> log;
    std::string failure;  // of the last launch
};

bool validShape(const dim3& grid, const dim3& block) {
    if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 || block.y == 0 || block.z == 0) return false;
    if (block.x > 1024 || block.y > 1024 || block.z > 64) return false;
    if (std::uint64_t{block.x} * block.y * block.z > 1024) return false;
    return grid.x <= 0x7FFFFFFFu && grid.y <= 65535 && grid.z <= 65535;
}

// The blocks of one launch, handed out one at a time to whoever asks.
struct Job {
    const detail::Launch* launch;
    unsigned total;
    std::vector<unsigned> order;
    control::Order threadOrder;
    std::uint64_t seed;
    std::atomic<unsigned> next{0};
    std::atomic<bool> failed{false};
    std::mutex failureLock;
    std::string failure;
    unsigned helpers = 0;             // workers it may take, besides the caller
    std::atomic<unsigned> active{0};  // workers inside work(), changed under the pool's lock

    uint3 blockIndex(unsigned i) const {
        const dim3 g = launch->grid;
        return {i % g.x, i / g.x % g.y, i / (g.x * g.y)};
    }

    // Runs blocks until none is left. Runs on workers too, so it throws
    // nothing: a block without memory fails the launch with an empty
    // reason, told by the caller. False, before it takes a block, where the
    // calling thread has no memory to run one.
    bool work() noexcept {
        if (!detail::readyForBlocks(*launch)) return false;
        for (unsigned i; !failed.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < total;) {
            std::string why;
            bool ran = false;
            try {
                ran = detail::runBlock(*launch, blockIndex(order[i]), threadOrder, seed + i, why);
            } catch (const std::bad_alloc&) {
            }
            if (!ran) {
                std::lock_guard guard(failureLock);
                if (!failed) failure.swap(why);
                failed = true;
            }
        }
        return true;
    }

    // The calling thread's share: a launch whose caller cannot run a block
    // fails, whatever its workers could do.
    void workOnCaller() noexcept {
        if (!work()) failed = true;
    }
};

// Worker threads, started when a launch first needs them. Launches of one
// inversion come back to back, and waking a sleeping thread takes tens of
// microseconds, so a worker that has finished a launch, and a caller whose
// helpers are still busy, first wait a millisecond awake; after that they
// sleep. Workers live as long as the process and are never joined, so that
// no exit path waits for them; the library is linked so that unloading it
// leaves their code in place. A child of fork() has none of them and starts
// its own.
class Pool {
public:
    static Pool& instance();

    // Runs the job on the calling thread and on up to `helpers` workers, as
    // many as the system lets start.
    void run(Job& job, unsigned helpers) {
        job.helpers = helpers;
        {
            std::lock_guard guard(lock_);
            try {
                for (; started_ < helpers; ++started_) std::thread([this] { serve(); }).detach();
            } catch (const std::exception&) {  // no thread, or no memory to start one
            }
            jobs_.push_back(&job);
            posted_.fetch_add(1, std::memory_order_release);
        }
        for (unsigned h = 0; h < helpers; ++h) wake_.notify_one();
        job.workOnCaller();
        {
            std::lock_guard guard(lock_);
            std::erase(jobs_, &job);
        }
        stayAwakeWhile([&] { return job.active.load(std::memory_order_acquire) != 0; });
        std::unique_lock guard(lock_);
        done_.wait(guard, [&] { return job.active == 0; });
    }

    // Made when the library loads (see fork.h) and never destroyed.
    static Pool* made() {
        static Pool* pool = new Pool;
#ifndef _WIN32
        pthread_atfork(nullptr, nullptr, [] { new (pool) Pool; });
#endif
        return pool;
    }

private:
    template <class Condition>
    static void stayAwakeWhile(Condition condition) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
        while (condition() && std::chrono::steady_clock::now() < until) pause();
    }

    static void pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    // A job that still takes workers; under the lock.
    Job* openJob() {
        for (Job* job : jobs_)
            if (job->active < job->helpers) return job;
        return nullptr;
    }

    void serve() {
        std::unique_lock guard(lock_);
        for (;;) {
            Job* job = nullptr;
            wake_.wait(guard, [&] { return (job = openJob()) != nullptr; });
            ++job->active;
            guard.unlock();
            const bool ran = job->work();
            guard.lock();
            // A worker that cannot get its coroutines' stacks (under ulimit
            // -v, say) drops out of the launch and leaves the blocks to the
            // others and the caller; it tries again at the next launch.
            if (ran)
                std::erase(jobs_, job);
            else
                --job->helpers;
            if (--job->active == 0) done_.notify_all();
            if (jobs_.empty()) {
                const unsigned seen = posted_.load(std::memory_order_relaxed);
                guard.unlock();
                stayAwakeWhile([&] { return posted_.load(std::memory_order_acquire) == seen; });
                guard.lock();
            }
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<Job*> jobs_;
    std::atomic<unsigned> posted_{0};  // jobs pushed so far
    unsigned started_ = 0;
};

Pool& pool = *Pool::made();

Pool& Pool::instance() { return pool; }

// Runs the launch's blocks; throws std::bad_alloc before any block runs
// when there is no memory for the launch itself.
cudaError_t runLaunch(const detail::Launch& l, std::size_t sharedMem, cudaStream_t stream, LaunchHistory& history) {
    if (history.logging)
        history.log.push_back({l.kernel, l.grid, l.block,
                               std::vector<std::uint64_t>(l.argumentBits, l.argumentBits + l.argumentCount)});
    if (sharedMem != 0 || stream != nullptr) return record(cudaErrorInvalidValue);
    if (!validShape(l.grid, l.block)) return record(cudaErrorInvalidConfiguration);

    const detail::Settings s = detail::settings();
    Job job;
    job.launch = &l;
    job.total = l.grid.x * l.grid.y * l.grid.z;
    job.threadOrder = s.threadOrder;
    job.seed = s.seed;
    detail::Shuffler(s.seed).arrange(job.order, job.total, s.blockOrder);
    history.failure.clear();

    // A device ignores the host's settings. Coroutines run under the
    // settings of the thread they run on, and a worker keeps those of the
    // thread that starts it, which is this one, under the standard ones.
    const kvfloat::StandardSettings standard;
    const unsigned helpers = std::min(s.workers, job.total) - 1;
    if (helpers == 0)
        job.workOnCaller();
    else
        Pool::instance().run(job, helpers);

    if (!job.failed) return cudaSuccess;
    detail::pendingError = cudaErrorLaunchFailure;
    history.failure.swap(job.failure);
    if (history.failure.empty()) history.failure = "no memory for the coroutines of a block";
    return record(cudaErrorLaunchFailure);
}

// The control interface is for tests, where memory does not run out.
LaunchHistory& history() {
    LaunchHistory* h = detail::PerThread<LaunchHistory>::get();
    if (!h) throw std::bad_alloc();
    return *h;
}

}  // namespace

cudaError_t detail::launch(const Launch& l, std::size_t sharedMem, cudaStream_t stream) {
    LaunchHistory* history = PerThread<LaunchHistory>::get();
    if (!history) return record(cudaErrorMemoryAllocation);
    try {
        if (noteCallThatMayFail("cudaLaunchKernel")) return record(cudaErrorLaunchFailure);
        return runLaunch(l, sharedMem, stream, *history);
    } catch (const std::bad_alloc&) {
        return record(cudaErrorMemoryAllocation);
    }
}

// Launches run to their end before they return, so waiting only reports
// what the last launches left behind.
cudaError_t cudaDeviceSynchronize() {
    if (detail::noteCallThatMayFail("cudaDeviceSynchronize")) return record(cudaErrorLaunchFailure);
    return record(std::exchange(detail::pendingError, cudaSuccess));
}

cudaError_t cudaGetLastError() { return std::exchange(detail::lastError, cudaSuccess); }

cudaError_t cudaGetDeviceCount(int* count) {
    if (!count) return record(cudaErrorInvalidValue);
    *count = 1;
    return cudaSuccess;
}

const char* cudaGetErrorString(cudaError_t error) {
    switch (error) {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInvalidPitchValue: return "invalid pitch argument";
    case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
    }
    return "unrecognized error code";
}

void control::startLaunchLog() {
    history().log.clear();
    history().logging = true;
}

std::vector<control::LaunchRecord> control::takeLaunchLog() {
    history().logging = false;
    return std::exchange(history().log, {});
}

std::string control::lastLaunchFailure() { return history().failure; }

}  // namespace kvemu
