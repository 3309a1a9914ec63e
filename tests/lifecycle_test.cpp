// Life-cycle events a long-running caller meets: fork while another thread
// is inside a call, or after the OpenCL runtime has started; the process
// ending while threads are inside calls; the library unloaded and loaded
// again. Each is a race or a crash, so each runs many times.
#include "korvane.h"
#include "matrices.h"
#include "memory_limit.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// A child's exit status, or the signal that ended it.
std::string describe(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

struct HelperRun {
    int status = 0;
    std::string output;
};

// Runs the helper. In the sanitizer build, AddressSanitizer cannot unmap
// the signal stack of a thread that has called into PoCL when that thread
// ends; it does without one there. `sanitizer` adds options.
HelperRun runHelper(const std::string& arguments, const std::string& sanitizer = "") {
    HelperRun run;
    const char* options = std::getenv("ASAN_OPTIONS");
    const std::string command = "ASAN_OPTIONS='" + std::string(options ? options : "") + ":use_sigaltstack=0" +
                                sanitizer + "' " + KORVANE_LIFECYCLE_HELPER + " " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, "popen failed"};
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) run.output += buffer;
    run.status = pclose(pipe);
    return run;
}

// A child that makes one device call on the back-end and exits with the
// negated result, or is stopped by the alarm after 10 s.
int deviceCallInChild(const char* backEnd) {
    const pid_t child = fork();
    if (child == 0) {
        alarm(10);
        setenv("KORVANE_DEVICE", backEnd, 1);
        const int n = 40;
        const std::vector<float> a = kvtest::diagonallyDominant(n, 11);
        std::vector<float> x(a.size());
        std::_Exit(-korvane(a.data(), x.data(), n, 1));
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

constexpr int exitRuns = kvtest::sanitized ? 10 : 40;  // a sanitized run takes seconds

// The process ends, its static objects destroyed, while threads are in
// device calls: nothing they use may be gone, and what the program printed
// before it returned is there. What those threads held is never freed, so
// the sanitizer build does not look for leaks there.
TEST(Lifecycle, ExitWhileThreadsAreInsideCalls) {
    for (const char* backEnd : {"emulator", "opencl"}) {
        int failures = 0, runs = 0;
        std::string last;
        for (int run = 0; run < exitRuns; ++run) {
            const HelperRun r =
                runHelper(std::string("exit ") + KORVANE_LIBRARY + " " + backEnd + " 12", ":detect_leaks=0");
            if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 77) break;  // no such back-end here
            ++runs;
            if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0 ||
                r.output.find("returning from main") == std::string::npos) {
                ++failures;
                last = describe(r.status) + ": " + r.output;
            }
        }
        EXPECT_EQ(failures, 0) << backEnd << ": " << failures << " of " << runs << " runs; the last: " << last;
    }
}

// Unloading after an emulated call leaves the emulator's workers, which are
// never joined, with their code still mapped.
TEST(Lifecycle, UnloadAndLoadAgain) {
    for (int run = 0; run < 10; ++run) {
        const HelperRun r = runHelper(std::string("reload ") + KORVANE_LIBRARY);
        ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << describe(r.status) << ": " << r.output;
    }
}

// Threads of a fresh process start at once, each on an order never run
// before: on PoCL, kernels first run at once on new shapes abort the
// process unless launches on the device take turns.
TEST(Lifecycle, FirstCallsAtOnceOnOpenCl) {
    int failures = 0, runs = 0;
    std::string last;
    for (int run = 0; run < 10; ++run) {
        const HelperRun r = runHelper(std::string("first-calls ") + KORVANE_LIBRARY + " opencl 12");
        if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 77) GTEST_SKIP() << "no usable OpenCL device";
        ++runs;
        if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0) ++failures, last = describe(r.status) + ": " + r.output;
    }
    EXPECT_EQ(failures, 0) << failures << " of " << runs << " runs; the last: " << last;
}

// A first call that finds no free file descriptor cannot run; the next
// one, with descriptors free again, must not inherit that failure.
TEST(Lifecycle, OpenClMendsWhenDescriptorsAreFreeAgain) {
    const HelperRun r = runHelper(std::string("descriptors ") + KORVANE_LIBRARY + " opencl");
    if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 77) GTEST_SKIP() << r.output;
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << describe(r.status) << ": " << r.output;
}

// Under an address-space limit (ulimit -v, as batch schedulers set it), an
// emulator worker that cannot get its coroutines' stacks (16 MiB) drops
// out, and the others and the caller run the blocks: at every limit, a
// call whose caller has run a block before succeeds. A caller that cannot
// get its own stacks is told so.
TEST(Lifecycle, EmulatorWorkersWithoutMemoryDropOut) {
    const std::string command = std::string("address-space ") + KORVANE_LIBRARY + " ";
    for (int megabytes : {4, 12, 20, 28, 36, 52, 68, 100, 132, 200}) {
        const HelperRun r = runHelper(command + std::to_string(megabytes));
        if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 77) GTEST_SKIP() << "no address-space limit under ASan";
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << describe(r.status) << ": " << r.output;
    }
    const HelperRun cold = runHelper(command + "4 cold");
    EXPECT_TRUE(WIFEXITED(cold.status) && -WEXITSTATUS(cold.status) == KORVANE_EDEVICE)
        << describe(cold.status) << ": " << cold.output;
}

// A child forked while another thread is inside an emulated call makes its
// own calls: nothing that thread held at the fork stays held in the child.
// Under AddressSanitizer that cannot be asked: its allocator's locks are not
// taken across fork (GCC 12's runtime), so a child now and then blocks in
// the sanitizer's malloc, on a lock another thread held at the fork.
TEST(Lifecycle, ForkWhileAnotherThreadIsInsideACall) {
    if (kvtest::sanitized) GTEST_SKIP() << "the sanitizer's allocator is not locked across fork";
    setenv("KORVANE_DEVICE", "emulator", 1);
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int t = 0; t < 4; ++t)
        busy.emplace_back([&] {
            const int n = 16;
            const std::vector<float> a = kvtest::diagonallyDominant(n, 12);
            std::vector<float> x(a.size());
            while (!stop) korvane(a.data(), x.data(), n, 1);
        });
    int failures = 0;
    std::string last;
    for (int child = 0; child < 40; ++child) {
        const int status = deviceCallInChild("emulator");
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures, last = describe(status);
    }
    stop = true;
    for (std::thread& t : busy) t.join();
    unsetenv("KORVANE_DEVICE");
    EXPECT_EQ(failures, 0) << failures << " of 40 children; the last: " << last;
}

// The OpenCL runtime's threads and state belong to the process that started
// them: a child does not call into what it inherited, and says that the
// device cannot run there rather than hang.
TEST(Lifecycle, ForkAfterAnOpenClCall) {
    setenv("KORVANE_DEVICE", "opencl", 1);
    const int n = 40;
    const std::vector<float> a = kvtest::diagonallyDominant(n, 11);
    std::vector<float> x(a.size());
    const int parent = korvane(a.data(), x.data(), n, 1);
    unsetenv("KORVANE_DEVICE");
    if (parent == KORVANE_EDEVICE) GTEST_SKIP() << "no usable OpenCL device";
    ASSERT_EQ(parent, KORVANE_OK);
    for (int child = 0; child < 4; ++child) {
        const int status = deviceCallInChild("opencl");
        EXPECT_TRUE(WIFEXITED(status) && -WEXITSTATUS(status) == KORVANE_EDEVICE) << describe(status);
    }
}

}  // namespace
