// Calls from several application threads at once, each asking for worker
// threads of its own: every call finishes, with the bits of a lone call.
#include "korvane.h"
#include "matrices.h"

#include <gtest/gtest.h>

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

}  // namespace
