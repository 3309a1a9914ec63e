// The host path's steps driven on a deal of the job's ranks with the panel
// broadcast: after each phase, every rank's rows of the working matrix
// hold the bits of one process's, in every column, the ones the result
// never reads included.
#include "distributed/panelBroadcast.h"
#include "host/cpuInvert.h"
#include "matrix_kinds.h"
#include "mpi_world.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kvtest::Kind;

// How many of the rank's rows differ from one process's.
std::size_t rowsDiffering(const float* held, const float* whole, const kv::Deal& deal, std::size_t rows,
                          std::size_t w) {
    std::size_t differ = 0;
    for (std::size_t r = 0; r < rows; ++r)
        differ += std::memcmp(held + r * w, whole + deal.global(r) * w, w * sizeof(float)) != 0;
    return differ;
}

class DistributedSteps : public ::testing::TestWithParam<Kind> {};

TEST_P(DistributedSteps, EveryRankHoldsTheWorkingRowsOfOneProcess) {
    const kv::Deal deal{static_cast<std::size_t>(kvtest::worldSize()), static_cast<std::size_t>(kvtest::worldRank())};
    for (std::size_t n : {65, 200, 257}) {
        const std::size_t w = 2 * n, rows = deal.rowsBefore(n);
        const std::vector<float> a = kvtest::matrix(GetParam(), static_cast<int>(n));
        const kv::Working whole(n, n, 1), part(n, rows, 1);
        ASSERT_TRUE(whole.matrix && part.matrix);
        kv::buildAugmented(whole.matrix, a.data(), n, n, n, w, whole.ws, kv::Deal{});
        for (std::size_t r = 0; r < rows; ++r)
            std::memcpy(part.matrix + r * w, a.data() + deal.global(r) * n, n * sizeof(float));
        kv::buildAugmented(part.matrix, part.matrix, w, rows, n, w, part.ws, deal);
        kvmpi::PanelBroadcast panels(MPI_COMM_WORLD, deal, n);
        const std::string context = kvtest::name(GetParam()) + ", n " + std::to_string(n);

        kv::eliminateBelow(whole.matrix, n, w, whole.ws, kv::Deal{}, nullptr);
        ASSERT_TRUE(kv::eliminateBelow(part.matrix, n, w, part.ws, deal, &panels));
        EXPECT_EQ(rowsDiffering(part.matrix, whole.matrix, deal, rows, w), 0u) << context << ", below the diagonal";
        kv::eliminateAbove(whole.matrix, n, w, whole.ws, kv::Deal{}, nullptr);
        ASSERT_TRUE(kv::eliminateAbove(part.matrix, n, w, part.ws, deal, &panels));
        EXPECT_EQ(rowsDiffering(part.matrix, whole.matrix, deal, rows, w), 0u) << context << ", above it";
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DistributedSteps, ::testing::ValuesIn(kvtest::allKinds),
                         [](const auto& info) { return kvtest::name(info.param); });

}  // namespace
