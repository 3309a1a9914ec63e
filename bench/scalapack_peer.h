// ScaLAPACK's psgetrf + psgetri, the peer of korvane_mpi: LU with partial
// pivoting and the inverse from it, on a grid of MPI processes.
#pragma once

#include <mpi.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace peers {

// An n x n matrix, its element (i, j) from `element`.
using Element = float (*)(std::size_t i, std::size_t j, std::size_t n);

struct DistributedRun {
    double seconds;       // the slowest rank's
    std::uint64_t bytes;  // received by the rank that received most
};

// Inverts the matrix with the ranks of comm as a gridRows x gridColumns
// grid (row-major), in blocks of nb, each rank on `threads` BLAS threads.
// Where `gathered` is given, rank 0 gets the inverse there, row-major.
DistributedRun scalapackInverse(MPI_Comm comm, int gridRows, int gridColumns, int n, int nb, int threads,
                                Element element, std::vector<float>* gathered);

}  // namespace peers
