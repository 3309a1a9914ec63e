// With any one allocation made to fail, a call reports its path's code for
// want of memory and leaves output alone (A itself, in place), or succeeds
// with the right bits; nothing leaks, nothing is thrown, and the next call
// succeeds. Over every allocation of a process's first call and of a warm
// call.
#include "control.h"
#include "failing_allocator.h"
#include "korvane.h"
#include "matrices.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));
extern char** environ;

namespace {

struct Path {
    const char* name;
    bool gpu;
    unsigned threads;  // host threads, emulator workers or loop threads
    int n;
    int outOfMemory;   // the path's code
    const char* device = "emulator";
    bool inPlace = false;  // output is input: a failure leaves A there
};

const Path paths[] = {
    {"host_1_thread", false, 1, 200, KORVANE_ENOMEM},
    {"host_3_threads", false, 3, 200, KORVANE_ENOMEM},
    {"host_3_threads_in_place", false, 3, 200, KORVANE_ENOMEM, "emulator", true},
    {"device_1_worker", true, 1, 17, KORVANE_EDEVICE},
    {"device_4_workers", true, 4, 40, KORVANE_EDEVICE},
    {"loops_1_thread", true, 1, 17, KORVANE_EDEVICE, "cpu"},
    {"loops_3_threads", true, 3, 160, KORVANE_EDEVICE, "cpu"},  // 100 blocks: a team of 3
};

void PrintTo(const Path& path, std::ostream* os) { *os << path.name; }

void useThreads(const Path& path) {
    setenv("KORVANE_DEVICE", path.device, 1);
    setenv("KORVANE_THREADS", std::to_string(path.threads).c_str(), 1);
    kvemu::control::setWorkers(path.threads);
}

// A value that none of these inverses holds, to see whether output was
// touched.
std::vector<float> untouched(int n) { return std::vector<float>(std::size_t(n) * n, -0x1p-140f); }

// One call with the k-th allocation failing, then one without. Returns
// false when the first made fewer than k allocations. `inverse` holds the
// bits to expect, or nothing to take them from the second call.
bool callFailingAt(const Path& path, long k, const std::vector<float>& a, const std::vector<float>& inverse) {
    const std::vector<float> before = path.inPlace ? a : untouched(path.n);
    std::vector<float> out = before;
    kvtest::failAllocation(k);
    const int result = korvane(path.inPlace ? out.data() : a.data(), out.data(), path.n, path.gpu);
    kvtest::failAllocation(0);
    const bool reached = kvtest::allocationFailed();
    std::vector<float> again(out.size());
    EXPECT_EQ(korvane(a.data(), again.data(), path.n, path.gpu), KORVANE_OK) << "after allocation " << k;
    if (!inverse.empty()) {
        EXPECT_EQ(again, inverse) << "after allocation " << k;
    }
    if (result == KORVANE_OK) {
        EXPECT_EQ(out, again) << "allocation " << k;
    } else {
        EXPECT_TRUE(reached && result == path.outOfMemory && out == before)
            << "allocation " << k << ": result " << result;
    }
    return reached;
}

void expectNoLeak() {
    if (__lsan_do_recoverable_leak_check) {
        EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
    }
}

class AllocationFailure : public ::testing::TestWithParam<Path> {};

TEST_P(AllocationFailure, WarmCallAtEveryAllocation) {
    const Path& path = GetParam();
    useThreads(path);
    const std::vector<float> a = kvtest::diagonallyDominant(path.n, 3);
    std::vector<float> inverse(a.size());
    ASSERT_EQ(korvane(a.data(), inverse.data(), path.n, path.gpu), KORVANE_OK);
    long k = 1;
    while (callFailingAt(path, k, a, inverse)) ++k;
    EXPECT_GT(k, 1);
    expectNoLeak();
}

// The first call sets up what later calls reuse (threads, their state, the
// kernels' choice), so each k runs in a fresh process: this test again,
// told by KVTEST_FAIL_AT which allocation to fail.
constexpr int allocationNotReached = 3;

TEST_P(AllocationFailure, FirstCallAtEveryAllocation) {
    const Path& path = GetParam();
    useThreads(path);
    const std::vector<float> a = kvtest::diagonallyDominant(path.n, 3);
    if (const char* at = std::getenv("KVTEST_FAIL_AT")) {
        const bool reached = callFailingAt(path, std::atol(at), a, {});
        expectNoLeak();
        if (!reached && !HasFailure()) std::exit(allocationNotReached);
        return;
    }
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    for (long k = 1;; ++k) {
        const std::string at = "KVTEST_FAIL_AT=" + std::to_string(k);
        std::vector<char*> env;
        for (char** e = environ; *e; ++e) env.push_back(*e);
        env.push_back(const_cast<char*>(at.c_str()));
        env.push_back(nullptr);
        char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()),
                        const_cast<char*>("--gtest_brief=1"), nullptr};
        pid_t child = 0;
        ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, env.data()), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "allocation " << k << ": the process ended by a signal";
        if (WEXITSTATUS(status) == allocationNotReached) break;
        ASSERT_EQ(WEXITSTATUS(status), 0) << "allocation " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, AllocationFailure, ::testing::ValuesIn(paths),
                         [](const auto& info) { return std::string(info.param.name); });

// Beside input and output, a host call of a large order takes the left
// half of [A | I], 4·n² bytes, in one block with its workspace, and the
// workspace is small: no copies of pivot rows 2n columns wide (1 MB a
// panel here), every row's multipliers as floats (256 KB) and not as
// doubles, only a few blocks of a panel and, per thread, a tile of pivot
// values and a group of rows' multipliers. No allocation of 4·n² +
// 256 KB + 256 KiB + 160 KiB a thread is made; one of 4·n² is.
TEST(HostMemory, TheLeftHalfAndLittleMore) {
    const int n = 1000;
    const std::size_t leftHalf = 4 * std::size_t(n) * n;
    const std::vector<float> a = kvtest::diagonallyDominant(n, 3);
    for (const char* threads : {"1", "3"}) {
        setenv("KORVANE_THREADS", threads, 1);
        std::vector<float> x(a.size());
        const std::size_t rowMultipliers = 64 * sizeof(float) * n;
        const std::size_t workspace = rowMultipliers + ((256 + 160 * std::size_t(std::atoi(threads))) << 10);
        kvtest::failAllocationOfAtLeast(leftHalf + workspace, "allocation_failure_tests");
        EXPECT_EQ(korvane(a.data(), x.data(), n, 0), KORVANE_OK) << threads << " threads";
        EXPECT_FALSE(kvtest::allocationFailed()) << threads << " threads";
        kvtest::failAllocationOfAtLeast(leftHalf, "allocation_failure_tests");
        EXPECT_EQ(korvane(a.data(), x.data(), n, 0), KORVANE_ENOMEM) << threads << " threads";
        EXPECT_TRUE(kvtest::allocationFailed()) << threads << " threads";
        kvtest::failAllocationOfAtLeast(0, nullptr);
    }
    unsetenv("KORVANE_THREADS");
}

}  // namespace
