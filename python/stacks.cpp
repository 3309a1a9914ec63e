// korvane._stacks: inverts a stack of matrices in one pass through compiled
// code. Each matrix is one call of the library's exported function, so a
// stack gives the bits of lone calls; the calls run on a few threads of
// this module's own while the interpreter lock is released, and the calling
// thread, one of them, looks for Ctrl-C between its matrices.
#include "korvane.h"

#include "environment.h"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <Python.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>
#include <thread>

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace nb = nanobind;

namespace {

using Korvane = int (*)(const float*, float*, int, int);

// How often the calling thread asks the interpreter for a pending signal.
constexpr auto signalInterval = std::chrono::milliseconds(10);

// Interpreter exit. Before 3.14, Python ends a thread that asks for the
// interpreter lock once finalization has begun (a daemon thread) with
// pthread_exit, which cannot unwind through the binding's noexcept frames:
// the process aborts. So beforeExit(), run by atexit before finalization,
// sets `exiting`, which stops the stacks of threads other than the main one
// at their next matrix, and waits until none of them is `outstanding`
// (between giving the lock up and taking it back or parking). A thread that
// sees `exiting` once its stack has stopped parks for good without asking
// for the lock; the process's exit ends it.
std::atomic<bool> exiting{false};
std::atomic<unsigned> outstanding{0};

// A stack and the state its threads share. Matrices are claimed in
// batches from `next`: one atomic step per few microseconds of work keeps
// the threads off one cache line when the matrices are tiny. `busy` counts
// the threads between claiming a batch and finishing it.
struct Stack {
    Korvane korvane = nullptr;
    const float* input = nullptr;
    float* output = nullptr;
    int n = 0;
    int useGpu = 0;
    std::size_t count = 0;
    std::int32_t* results = nullptr;
    std::size_t batch = 1;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::atomic<unsigned> busy{0};
    bool stopsAtExit = false;

    bool stopped() const { return stop.load() || (stopsAtExit && exiting.load()); }

    void invert(std::size_t i) const {
        const std::size_t offset = i * static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
        results[i] = korvane(input + offset, output + offset, n, useGpu);
    }
};

// The calling thread's watch for Ctrl-C: on the main thread, the one that
// runs Python's signal handlers, every signalInterval it takes the
// interpreter lock and runs the pending ones. A handler that raises
// (KeyboardInterrupt) stops the stack; its exception stays set for the
// caller to raise.
class SignalWatch {
public:
    SignalWatch(Stack& stack, bool mainThread) : stack_(stack), mainThread_(mainThread) {}

    void poll() {
        if (!mainThread_) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < signalInterval) return;
        last_ = now;
        const nb::gil_scoped_acquire lock;
        if (PyErr_CheckSignals() != 0) {
            interrupted_ = true;
            stack_.stop.store(true);
        }
    }

    bool interrupted() const { return interrupted_; }

private:
    Stack& stack_;
    bool mainThread_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    bool interrupted_ = false;
};

// Leaves the interpreter to exit without this thread.
[[noreturn]] void park() {
    outstanding.fetch_sub(1);
    outstanding.notify_all();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void beforeExit() {
    exiting.store(true);
    PyThreadState* const state = PyEval_SaveThread();
    for (unsigned count; (count = outstanding.load()) != 0;) outstanding.wait(count);
    PyEval_RestoreThread(state);
}

// Inverts batches of the stack until none is left or the stack is stopped;
// each matrix waits for the flag, so a stop takes effect within one matrix.
void work(Stack& stack, SignalWatch* watch) {
    for (;;) {
        // Counted busy before the claim: once every batch is claimed and
        // busy is 0, no thread touches the arrays again.
        stack.busy.fetch_add(1);
        const std::size_t first = stack.next.fetch_add(stack.batch);
        const std::size_t last = std::min(stack.count, first + stack.batch);
        for (std::size_t i = first; i < last && !stack.stopped(); ++i) {
            stack.invert(i);
            if (watch != nullptr) watch->poll();
        }
        const bool done = first >= stack.count || stack.stopped();
        if (stack.busy.fetch_sub(1) == 1) stack.busy.notify_all();
        if (done) return;
    }
}

// The whole stack on the calling thread and up to workers - 1 threads more.
// The threads are detached, and the caller waits only for the batches they
// claimed: on a loaded machine a thread may first run after the caller has
// done all the work, and then finds none. A thread the system refuses
// means fewer threads, not a failure.
void invertAll(const std::shared_ptr<Stack>& stack, unsigned workers, SignalWatch& watch) {
    try {
        for (unsigned started = 1; started < workers; ++started)
            std::thread([stack] { work(*stack, nullptr); }).detach();
    } catch (const std::system_error&) {
    }
    work(*stack, &watch);
    for (unsigned busy; (busy = stack->busy.load()) != 0;) stack->busy.wait(busy);
}

// A call refused for want of memory or of the device while other calls ran
// may fit alone: those run again one at a time.
void retryRefused(Stack& stack, SignalWatch& watch) {
    for (std::size_t i = 0; i < stack.count && !stack.stopped(); ++i) {
        if (stack.results[i] != KORVANE_ENOMEM && stack.results[i] != KORVANE_EDEVICE) continue;
        watch.poll();
        if (!stack.stopped()) stack.invert(i);
    }
}

// Matrices of a batch: about 1024 elements' worth, at least one.
std::size_t batchSize(int n) {
    const std::size_t elements = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    return std::max<std::size_t>(1, 1024 / elements);
}

using Matrices = nb::ndarray<const float, nb::ndim<3>, nb::c_contig, nb::device::cpu>;
using Inverses = nb::ndarray<float, nb::ndim<3>, nb::c_contig, nb::device::cpu>;
using Results = nb::ndarray<std::int32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

void invertStack(std::uintptr_t function, Matrices input, Inverses output, Results results, bool gpu,
                 unsigned workers, bool mainThread) {
    const std::size_t count = input.shape(0);
    if (input.shape(1) != input.shape(2) || output.shape(0) != count || output.shape(1) != input.shape(1) ||
        output.shape(2) != input.shape(2) || results.shape(0) != count || input.shape(1) > INT32_MAX)
        throw nb::value_error("korvane._stacks.invert: the arrays do not match");
    const int n = static_cast<int>(input.shape(1));
    // Shared with the threads, which may outlive this call by a moment.
    const auto stack = std::make_shared<Stack>();
    stack->korvane = reinterpret_cast<Korvane>(function);
    stack->input = input.data();
    stack->output = output.data();
    stack->n = n;
    stack->useGpu = gpu ? 1 : 0;
    stack->count = count;
    stack->results = results.data();
    stack->batch = batchSize(n);
    stack->stopsAtExit = !mainThread;
    SignalWatch watch(*stack, mainThread);
    if (!mainThread) outstanding.fetch_add(1);
    PyThreadState* const state = PyEval_SaveThread();
    invertAll(stack, workers, watch);
    if (workers > 1) retryRefused(*stack, watch);
    if (!mainThread && exiting.load()) park();
    PyEval_RestoreThread(state);
    if (!mainThread && outstanding.fetch_sub(1) == 1) outstanding.notify_all();
    if (watch.interrupted()) throw nb::python_error();
}

}  // namespace

NB_MODULE(_stacks, module) {
    module.doc() = "Inverts a stack of matrices, one library call per matrix, on a few threads.";
#if !defined(_WIN32)
    // A forked child has the forking thread alone: the others' stacks are
    // not outstanding there, and its exit must not wait for them.
    pthread_atfork(nullptr, nullptr, [] { outstanding.store(0); });
#endif
    module.def("before_exit", &beforeExit,
               "For atexit: stops the stacks of other threads and waits until none needs the interpreter.");
    module.def("usable_cpus", &kvcommon::usableCpus,
               "The CPUs this process may run on now: its affinity, within its cgroup's CPU quota.");
    // noconvert: a copy nanobind made of a mismatched array would take the
    // results in place of the caller's.
    module.def("invert", &invertStack, nb::arg("function"), nb::arg("input").noconvert(),
               nb::arg("output").noconvert(), nb::arg("results").noconvert(), nb::arg("gpu"), nb::arg("workers"),
               nb::arg("main_thread"),
               "Writes the inverse of input[i] into output[i] and the result code into results[i], "
               "calling the library's function at address `function`, on `workers` threads with the "
               "calling thread among them. On the main thread, raises what a signal handler raised "
               "(KeyboardInterrupt).");
}
