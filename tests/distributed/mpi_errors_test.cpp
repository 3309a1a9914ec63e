// Calls that cannot go ahead: arguments the ranks disagree on, and a rank
// without memory. Every rank returns the same code, none hangs (the test's
// timeout), no rank's output is touched, and nothing leaks (the sanitizer
// build's leak check); the next call succeeds.
#include "failing_allocator.h"
#include "korvane.h"
#include "korvane_mpi.h"
#include "matrices.h"
#include "mpi_world.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// A value no inverse here holds, to see whether output was touched.
constexpr float untouched = -0x1p-140f;

struct Call {
    int n;
    int rowCount;
    bool rows = true, out = true;  // false: null
};

// The call each rank makes: the rows of an even split of order `n`,
// then changed by the case.
struct Case {
    const char* name;
    int minimumRanks;
    std::function<void(Call&, int rank, int ranks)> change;
};

const Case refused[] = {
    {"ranks that disagree on n", 2, [](Call& c, int rank, int) { c.n += rank == 1; }},
    {"counts one short of n", 1, [](Call& c, int rank, int ranks) { c.rowCount -= rank == ranks - 1; }},
    {"counts one over n", 1, [](Call& c, int rank, int) { c.rowCount += rank == 0; }},
    {"a negative count", 2,
     [](Call& c, int rank, int) {
         if (rank == 0) c.rowCount = -1;
         if (rank == 1) c.rowCount += 1 + kvtest::rowCounts(kvtest::Split::even, c.n, 2)[0];
     }},
    {"null rows on a rank with rows", 1, [](Call& c, int rank, int ranks) { c.rows = rank != ranks - 1; }},
    {"null output on a rank with rows", 1, [](Call& c, int rank, int) { c.out = rank != 0; }},
    {"an order beyond MPI's counts", 1, [](Call& c, int rank, int ranks) {
         c.n = 1 << 24;
         c.rowCount = rank == ranks - 1 ? c.n : 0;
     }},
};

// Every rank makes its call on buffers of its even share; returns whether
// this rank's output was left alone, and the code every rank got.
std::vector<int> callEverywhere(const Call& call, bool& outputUntouched) {
    const int n = 100;
    const std::vector<int> counts = kvtest::rowCounts(kvtest::Split::even, n, kvtest::worldSize());
    const auto share = static_cast<std::size_t>(counts[static_cast<std::size_t>(kvtest::worldRank())]);
    std::vector<float> rows(share * n + 1, 1.0f), out(share * n + 1, untouched);
    const int code = korvane_mpi(MPI_COMM_WORLD, call.rows ? rows.data() : nullptr, call.out ? out.data() : nullptr,
                                 call.n, call.rowCount);
    outputUntouched = true;
    for (float v : out) outputUntouched = outputUntouched && kvtest::sameValue(v, untouched);
    return kvtest::everyRank(code);
}

TEST(DistributedErrors, RefusedArgumentsOnEveryRank) {
    const int rank = kvtest::worldRank(), ranks = kvtest::worldSize();
    for (const Case& c : refused) {
        if (ranks < c.minimumRanks) continue;
        Call call{100, kvtest::rowCounts(kvtest::Split::even, 100, ranks)[static_cast<std::size_t>(rank)]};
        c.change(call, rank, ranks);
        bool alone = false;
        for (int code : callEverywhere(call, alone)) EXPECT_EQ(code, KORVANE_EINVAL) << c.name;
        EXPECT_TRUE(alone) << c.name << ": output written";
    }
}

TEST(DistributedErrors, AnEmptyMatrixIsDone) {
    for (int n : {0, -3}) {
        bool alone = false;
        for (int code : callEverywhere(Call{n, 0}, alone)) EXPECT_EQ(code, KORVANE_OK) << "n " << n;
        EXPECT_TRUE(alone);
    }
}

// A communicator MPI refuses: the library's first MPI call fails, and says
// so, once MPI is told to return its errors rather than end the job.
TEST(DistributedErrors, AFailedMpiCallIsReported) {
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN);
    MPI_Comm_set_errhandler(MPI_COMM_SELF, MPI_ERRORS_RETURN);
    std::vector<float> rows(4, 1.0f), out(4, untouched);
    EXPECT_EQ(korvane_mpi(MPI_COMM_NULL, rows.data(), out.data(), 2, 2), KORVANE_EMPI);
    for (float v : out) EXPECT_TRUE(kvtest::sameValue(v, untouched));
    MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_ARE_FATAL);
    MPI_Comm_set_errhandler(MPI_COMM_SELF, MPI_ERRORS_ARE_FATAL);
}

// Allocations of the library's own at this order: its buffers for a
// panel's words (131 KB each), and its rows of the working matrix with
// their workspace (at least 64 rows, 320 KB).
struct Shortage {
    const char* what;
    std::size_t bytes;
};
const Shortage shortages[] = {{"the panel buffers", 100'000}, {"the working matrix", 200'000}};

TEST(DistributedErrors, OneRankOutOfMemoryStopsEveryRank) {
    const int n = 256, rank = kvtest::worldRank(), ranks = kvtest::worldSize();
    const std::vector<float> a = kvtest::diagonallyDominant(n, 3);
    const std::vector<int> counts = kvtest::rowCounts(kvtest::Split::uneven, n, ranks);
    const auto share = static_cast<std::size_t>(counts[static_cast<std::size_t>(rank)]);
    const auto first = static_cast<std::size_t>(kvtest::firstRow(counts, rank)) * n;
    const std::vector<float> rows(a.begin() + first, a.begin() + first + share * n);
    std::vector<float> expected(a.size());
    ASSERT_EQ(korvane(a.data(), expected.data(), n, 0), KORVANE_OK);
    for (const Shortage& shortage : shortages)
        for (int failing = 0; failing < ranks; ++failing) {
            const std::string context = std::string(shortage.what) + " on rank " + std::to_string(failing);
            std::vector<float> out(share * n, untouched);
            if (rank == failing) kvtest::failAllocationOfAtLeast(shortage.bytes, "libkorvane_mpi");
            const int code = korvane_mpi(MPI_COMM_WORLD, rows.data(), out.data(), n, static_cast<int>(share));
            if (rank == failing) {
                EXPECT_TRUE(kvtest::allocationFailed()) << context << ": no allocation that large";
                kvtest::failAllocationOfAtLeast(0, nullptr);
            }
            for (int other : kvtest::everyRank(code)) EXPECT_EQ(other, KORVANE_ENOMEM) << context;
            for (float v : out) ASSERT_TRUE(kvtest::sameValue(v, untouched)) << context << ": output written";
            // And the next call goes through.
            EXPECT_EQ(korvane_mpi(MPI_COMM_WORLD, rows.data(), out.data(), n, static_cast<int>(share)), KORVANE_OK);
            EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin() + first)) << context << ", the call after";
        }
}

}  // namespace
