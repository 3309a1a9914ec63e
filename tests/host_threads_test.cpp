// Calls from several application threads at once, each asking for worker
// threads of its own: every call finishes, with the bits of a lone call.
#include "korvane.h"
#include "matrices.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

namespace {

TEST(HostThreads, ConcurrentCallsGiveTheBitsOfLoneCalls) {
    setenv("KORVANE_THREADS", "3", 1);
    const int n = 256;
    std::vector<std::vector<float>> inputs, alone, together;
    for (int s = 0; s < 6; ++s) {
        inputs.push_back(kvtest::diagonallyDominant(n, s));
        alone.emplace_back(inputs.back().size());
        ASSERT_EQ(korvane(inputs.back().data(), alone.back().data(), n, 0), KORVANE_OK);
        together.emplace_back(inputs.back().size());
    }
    for (int round = 0; round < 5; ++round) {
        std::vector<std::thread> callers;
        for (std::size_t c = 0; c < inputs.size(); ++c)
            callers.emplace_back([&, c] { EXPECT_EQ(korvane(inputs[c].data(), together[c].data(), n, 0), KORVANE_OK); });
        for (std::thread& t : callers) t.join();
        for (std::size_t c = 0; c < inputs.size(); ++c) EXPECT_EQ(together[c], alone[c]) << "caller " << c;
    }
    unsetenv("KORVANE_THREADS");
}

// The workers of a threaded call do not survive fork(): a child must
// start its own, on both paths, instead of waiting for them.
TEST(HostThreads, AForkedChildInvertsAfterAThreadedCall) {
    setenv("KORVANE_THREADS", "2", 1);
    setenv("KORVANE_DEVICE", "emulator", 1);
    const int n = 300;
    const int m = 48;
    const std::vector<float> a = kvtest::diagonallyDominant(n, 9), b = kvtest::diagonallyDominant(m, 9);
    std::vector<float> before(a.size()), deviceBefore(b.size());
    ASSERT_EQ(korvane(a.data(), before.data(), n, 0), KORVANE_OK);
    ASSERT_EQ(korvane(b.data(), deviceBefore.data(), m, 1), KORVANE_OK);
    const pid_t child = fork();
    if (child == 0) {
        alarm(30);  // a hang ends the child, which the parent sees
        std::vector<float> after(a.size()), deviceAfter(b.size());
        const bool same = korvane(a.data(), after.data(), n, 0) == KORVANE_OK && after == before &&
                          korvane(b.data(), deviceAfter.data(), m, 1) == KORVANE_OK && deviceAfter == deviceBefore;
        std::_Exit(same ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "the child hung or crashed";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's inverses differ";
    unsetenv("KORVANE_THREADS");
}

}  // namespace
