/*
 * Times a distributed LU factorisation and inversion, and reports the longest time and the largest
 * received volume over the ranks. Each rank fills its own block-cyclic part from the element
 * function, so setting up the matrix needs no messages; the part is then overwritten by the
 * factors and after that by the inverse. The byte counter is reset just before the timed calls and
 * read just after them, ahead of the reductions and the optional gather, whose own MPI calls would
 * add to it.
 */
#include "scalapack_peer.h"

#include "received_bytes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

// BLACS, ScaLAPACK and OpenBLAS's thread control, declared here: Debian
// ships no headers for the first two.
extern "C" {
int Csys2blacs_handle(MPI_Comm comm);
void Cfree_blacs_system_handle(int handle);
void Cblacs_gridinit(int* context, const char* order, int rows, int columns);
void Cblacs_gridexit(int context);
int numroc_(const int* n, const int* nb, const int* process, const int* sourceProcess, const int* processes);
void descinit_(int* descriptor, const int* m, const int* n, const int* mb, const int* nb, const int* sourceRow,
               const int* sourceColumn, const int* context, const int* leadingDimension, int* info);
void psgetrf_(const int* m, const int* n, float* a, const int* ia, const int* ja, const int* descriptor, int* pivots,
              int* info);
void psgetri_(const int* n, float* a, const int* ia, const int* ja, const int* descriptor, const int* pivots,
              float* work, const int* lwork, int* iwork, const int* liwork, int* info);
void openblas_set_num_threads(int threads);
}

namespace peers {

namespace {

// The global index of local index `local` of a block-cyclic dimension.
std::size_t globalIndex(int local, int nb, int process, int processes) {
    // Block 0 belongs to process 0, as the zero sources given to numroc_ and descinit_ say. With
    // nb = 2 and 3 processes, local index 5 of process 1 is in its block 2, global block 2 * 3 + 1
    // = 7, so at 7 * 2 + 1 = 15.
    return static_cast<std::size_t>((local / nb * processes + process) * nb + local % nb);
}

// One rank's part of the block-cyclic matrix, column-major.
struct LocalPart {
    int row, column;    // the rank's place in the grid
    int rows, columns;  // of its part
    std::vector<float> values;
};

void check(int info, const char* what) {
    if (info != 0) {
        std::fprintf(stderr, "%s failed: info %d\n", what, info);
        std::abort();
    }
}

// Rank 0 of comm puts every rank's part in its place.
void gather(MPI_Comm comm, const LocalPart& mine, int gridColumns, int n, int nb, int gridRows,
            std::vector<float>& whole) {
    int rank = 0, ranks = 1;
    MPI_Comm_rank(comm, &rank);
    MPI_Comm_size(comm, &ranks);
    if (rank != 0) {
        MPI_Send(mine.values.data(), static_cast<int>(mine.values.size()), MPI_FLOAT, 0, 0, comm);
        return;
    }
    const auto un = static_cast<std::size_t>(n);
    whole.assign(un * un, 0.0f);
    for (int r = 0; r < ranks; ++r) {
        // Must match the "Row" order of the BLACS grid: with 3 columns, rank 4 sits at row 1,
        // column 1.
        const int row = r / gridColumns, column = r % gridColumns, zero = 0;
        const int rows = numroc_(&n, &nb, &row, &zero, &gridRows);
        const int columns = numroc_(&n, &nb, &column, &zero, &gridColumns);
        std::vector<float> part = r == 0 ? mine.values : std::vector<float>(static_cast<std::size_t>(rows) * columns);
        if (r != 0) MPI_Recv(part.data(), static_cast<int>(part.size()), MPI_FLOAT, r, 0, comm, MPI_STATUS_IGNORE);
        // The part is column-major and the whole row-major, so only the storage order changes, not
        // the matrix.
        for (int lj = 0; lj < columns; ++lj)
            for (int li = 0; li < rows; ++li)
                whole[globalIndex(li, nb, row, gridRows) * un + globalIndex(lj, nb, column, gridColumns)] =
                    part[static_cast<std::size_t>(lj) * std::max(rows, 1) + li];
    }
}

}  // namespace

// Every rank of comm is given a place in the grid, so gridRows * gridColumns must equal the size
// of comm.
DistributedRun scalapackInverse(MPI_Comm comm, int gridRows, int gridColumns, int n, int nb, int threads,
                                Element element, std::vector<float>* gathered) {
    int rank = 0;
    MPI_Comm_rank(comm, &rank);
    const int handle = Csys2blacs_handle(comm);
    // Cblacs_gridinit replaces this value with the grid's context, so the system handle is kept
    // apart to be freed at the end.
    int context = handle;
    Cblacs_gridinit(&context, "Row", gridRows, gridColumns);
    LocalPart part{rank / gridColumns, rank % gridColumns, 0, 0, {}};
    const int zero = 0, one = 1;
    // With n = 10, nb = 2 and 3 grid rows, the five blocks give the rows 4, 4 and 2 matrix rows.
    part.rows = numroc_(&n, &nb, &part.row, &zero, &gridRows);
    part.columns = numroc_(&n, &nb, &part.column, &zero, &gridColumns);
    // A leading dimension must be at least 1, even on a rank that holds no rows.
    const int leading = std::max(part.rows, 1);
    int descriptor[9], info = 0;
    descinit_(descriptor, &n, &n, &nb, &nb, &zero, &zero, &context, &leading, &info);
    check(info, "descinit");
    part.values.resize(static_cast<std::size_t>(leading) * part.columns);
    for (int lj = 0; lj < part.columns; ++lj)
        for (int li = 0; li < part.rows; ++li)
            part.values[static_cast<std::size_t>(lj) * leading + li] =
                element(globalIndex(li, nb, part.row, gridRows), globalIndex(lj, nb, part.column, gridColumns),
                        static_cast<std::size_t>(n));
    std::vector<int> pivots(static_cast<std::size_t>(part.rows + nb));
    // The workspace psgetri asks for, asked before the clock starts.
    float workSize = 0.0f;
    // A length of -1 makes psgetri only report the sizes it needs, in the first element of each
    // workspace.
    int iworkSize = 0, query = -1;
    psgetri_(&n, part.values.data(), &one, &one, descriptor, pivots.data(), &workSize, &query, &iworkSize, &query,
             &info);
    std::vector<float> work(static_cast<std::size_t>(workSize) + 1);
    std::vector<int> iwork(static_cast<std::size_t>(iworkSize) + 1);
    const int lwork = static_cast<int>(work.size()), liwork = static_cast<int>(iwork.size());
    openblas_set_num_threads(threads);

    MPI_Barrier(comm);
    receivedBytes::reset();
    const double start = MPI_Wtime();
    psgetrf_(&n, &n, part.values.data(), &one, &one, descriptor, pivots.data(), &info);
    check(info, "psgetrf");
    psgetri_(&n, part.values.data(), &one, &one, descriptor, pivots.data(), work.data(), &lwork, iwork.data(), &liwork,
             &info);
    check(info, "psgetri");
    // Braces evaluate left to right, so the clock is read first.
    DistributedRun run{MPI_Wtime() - start, receivedBytes::count()};
    // The two maxima are taken apart and may come from different ranks.
    MPI_Allreduce(MPI_IN_PLACE, &run.seconds, 1, MPI_DOUBLE, MPI_MAX, comm);
    MPI_Allreduce(MPI_IN_PLACE, &run.bytes, 1, MPI_UINT64_T, MPI_MAX, comm);

    // Must be non-null on all ranks or on none, since it also decides whether a rank sends its
    // part; rank 0 would otherwise wait for it.
    if (gathered) gather(comm, part, gridColumns, n, nb, gridRows, *gathered);
    Cblacs_gridexit(context);
    Cfree_blacs_system_handle(handle);
    return run;
}

}  // namespace peers
