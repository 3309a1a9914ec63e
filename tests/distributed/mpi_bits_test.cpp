// korvane_mpi against one process's korvane(A, X, n, 0): the same result
// code on every rank and the same bits in every rank's rows (any NaN for
// a NaN), for every split of the rows, thread count and number of ranks
// the job has; and against the plain inverter, which shares no code with
// either.
#include "korvane.h"
#include "korvane_mpi.h"
#include "matrices.h"
#include "matrix_kinds.h"
#include "mpi_world.h"
#include "plain_inverter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using kvtest::Kind;
using kvtest::Split;

// Around one block of rows, and orders of several blocks that end short
// of one, from 192 on shared out to threads.
const int orders[] = {1, 2, 63, 64, 65, 200, 257};

struct Reference {
    int code;
    std::vector<float> inverse;
    std::vector<float> plain;  // empty where too slow to compute
};

Reference oneProcess(const std::vector<float>& a, int n) {
    setenv("KORVANE_THREADS", "1", 1);
    Reference reference{0, std::vector<float>(a.size()), n <= 257 ? kvtest::plainInverse(a, n) : std::vector<float>{}};
    reference.code = korvane(a.data(), reference.inverse.data(), n, 0);
    return reference;
}

void useThreads(int threads) { setenv("KORVANE_THREADS", std::to_string(threads).c_str(), 1); }

// One distributed call on this rank's rows; the code every rank got and
// this rank's rows are checked against one process's, bit for bit but for
// NaNs: which NaN an operation passes on when several meet depends on the
// operand order a compiler gives it, and Clang's differs between the
// small-order and the panel steps, so any NaN matches any NaN.
void expectOneProcessBits(const std::vector<float>& a, int n, const Reference& reference, Split split, bool inPlace,
                          const std::string& what) {
    const int rank = kvtest::worldRank();
    const std::vector<int> counts = kvtest::rowCounts(split, n, kvtest::worldSize());
    const auto count = static_cast<std::size_t>(counts[static_cast<std::size_t>(rank)]);
    const std::size_t first = static_cast<std::size_t>(kvtest::firstRow(counts, rank)) * n;
    std::vector<float> rows(a.begin() + first, a.begin() + first + count * n), out(count * n, -1.0f);
    float* result = inPlace ? rows.data() : out.data();
    const int code = korvane_mpi(MPI_COMM_WORLD, rows.data(), result, n, static_cast<int>(count));
    const std::string context = what + ", " + kvtest::name(split) + (inPlace ? ", in place" : "");
    for (int other : kvtest::everyRank(code)) EXPECT_EQ(other, reference.code) << context;
    std::size_t differ = 0, firstDiffer = 0, plainDiffer = 0;
    for (std::size_t i = 0; i < count * n; ++i) {
        if (!kvtest::sameValue(result[i], reference.inverse[first + i]) && differ++ == 0)
            firstDiffer = i;
        if (!reference.plain.empty() && !kvtest::sameValue(result[i], reference.plain[first + i])) ++plainDiffer;
    }
    EXPECT_EQ(differ, 0u) << context << ": " << differ << " elements differ from one process's, the first at ("
                          << (first + firstDiffer) / n << ", " << firstDiffer % n << ")";
    EXPECT_EQ(plainDiffer, 0u) << context << ": " << plainDiffer << " elements differ from the plain inverter's";
}

class DistributedBits : public ::testing::TestWithParam<Kind> {
protected:
    void TearDown() override { unsetenv("KORVANE_THREADS"); }
};

TEST_P(DistributedBits, EverySplitAndThreadCount) {
    for (int n : orders) {
        const std::vector<float> a = kvtest::matrix(GetParam(), n);
        const Reference reference = oneProcess(a, n);
        const std::string what = "n " + std::to_string(n);
        for (int threads = 1; threads <= (n >= 192 ? 2 : 1); ++threads) {
            useThreads(threads);
            for (Split split : kvtest::allSplits)
                expectOneProcessBits(a, n, reference, split, false, what + ", " + std::to_string(threads) + " threads");
        }
        useThreads(1);
        expectOneProcessBits(a, n, reference, Split::uneven, true, what);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DistributedBits, ::testing::ValuesIn(kvtest::allKinds),
                         [](const auto& info) { return kvtest::name(info.param); });

// Many blocks per rank: the look-ahead and the overlap over a long run of
// panels, with threads.
TEST(DistributedBitsLarge, Order1000) {
    const int n = 1000;
    for (Kind kind : {Kind::dominant, Kind::graded}) {
        const std::vector<float> a = kvtest::matrix(kind, n);
        const Reference reference = oneProcess(a, n);
        for (int threads : {1, 2}) {
            useThreads(threads);
            expectOneProcessBits(a, n, reference, Split::uneven, false,
                                 kvtest::name(kind) + ", n 1000, " + std::to_string(threads) + " threads");
        }
    }
    unsetenv("KORVANE_THREADS");
}

}  // namespace
