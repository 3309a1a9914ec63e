// .npy files read and written by the ranks of an MPI job, each rank only
// its own rows, at their offsets, with MPI-IO. Every function here is
// collective over the communicator; a failure on any rank is a failure on
// all of them, and the rank that failed says why.
#pragma once

#include "matrix_files.h"
#include "npy.h"

#include <mpi.h>

#include <cstddef>
#include <string>
#include <vector>

namespace kvtool {

// The matrices that a .npy array of shape (leading..., n, n) holds.
struct StackShape {
    std::size_t n = 0;
    std::vector<std::size_t> leading;  // empty for one matrix
    std::size_t count = 1;             // of matrices: the product of leading
};

// The ranks of the job and the rows of a matrix one of them holds.
struct RankRows {
    MPI_Comm comm;
    int rank;
    int ranks;
    std::size_t first;
    std::size_t count;
};

// Rank `rank`'s share of order n: rows [n·rank/ranks, n·(rank+1)/ranks).
RankRows rowsOfRank(MPI_Comm comm, std::size_t n);

// Whether `ok` holds on every rank. A rank where it does not prints
// "korvane: [rank R of P: ]PATH: WHY" first.
bool onEveryRank(MPI_Comm comm, bool ok, const std::string& path, const std::string& why);

// A .npy file of float32 or float64 values, its header read by rank 0.
class MpiNpyInput {
public:
    // False, with the reason told, where the file cannot be opened or holds
    // no square matrix or stack.
    bool open(MPI_Comm comm, const std::string& path);
    ~MpiNpyInput();

    const StackShape& shape() const { return shape_; }

    // Matrix k's rows `rows` into `values`, row-major, as floats.
    bool read(std::size_t k, const RankRows& rows, float* values);

private:
    MPI_Comm comm_ = MPI_COMM_NULL;
    std::string path_;
    NpyLayout layout_;
    StackShape shape_{};
    MPI_File file_ = MPI_FILE_NULL;
};

// A float32 .npy file of the input's shape, written into a temporary file
// next to `path` that replaces path only once every rank has written its
// rows; otherwise it is removed and path keeps what it held.
class MpiNpyOutput {
public:
    bool open(MPI_Comm comm, const std::string& path, const StackShape& shape);
    ~MpiNpyOutput();

    // Matrix k's rows `rows` from `values`.
    bool write(std::size_t k, const RankRows& rows, const float* values);

    // Closes the file and renames it to path; true where path now holds
    // it. An output that is not finished is removed.
    bool finish();

private:
    bool close();

    MPI_Comm comm_ = MPI_COMM_NULL;
    std::string path_;
    std::string target_;  // the file path names, symbolic links followed
    std::string temporary_;
    StackShape shape_{};
    std::size_t dataOffset_ = 0;
    MPI_File file_ = MPI_FILE_NULL;
};

}  // namespace kvtool
