/*
 * korvane_mpi.h -- invert a dense square matrix of floats held in rows
 * across the processes of an MPI job.
 *
 *     int korvane_mpi(MPI_Comm comm, const float* rows, float* out, int n, int rowCount);
 *
 * The collective form of korvane(A, X, n, 0): the host path's elimination,
 * its rows shared out among the processes of comm, with the same bits and
 * the same result code as one process gives, for any number of processes
 * and any split of the rows. Link libkorvane_mpi (CMake:
 * Korvane::korvane_mpi) and MPI.
 *
 * Every process of comm calls it with the same n and its own contiguous
 * block of rowCount rows of A, row-major (rowCount*n floats), the blocks in
 * rank order: rank i holds rows s_i .. s_i + rowCount_i - 1, s_i the sum of
 * the rowCounts of the ranks before it. Any split is fine, a rank with no
 * rows and n smaller than the number of processes included. out receives
 * the same rows of the inverse. rows and out may be the same buffer; a
 * rank with no rows may pass null for both.
 *
 * The result code is the same on every rank. The verdict on accuracy is
 * the one korvane.h describes for the whole matrix.
 *
 * MPI must be initialised. The library calls MPI from the calling thread
 * alone, on a duplicate of comm whose errors are returned, never fatal; it
 * frees the duplicate before it returns. With worker threads
 * (KORVANE_THREADS, per process, as for korvane()) initialise MPI with at
 * least MPI_THREAD_FUNNELED; under MPI_THREAD_SINGLE each process computes
 * on its calling thread alone. One process per machine, its cores as
 * threads, moves the least data.
 *
 * Where a process of the job dies during the call, MPI's own rules apply:
 * with most implementations the job ends; otherwise the other ranks may
 * return KORVANE_EMPI or wait forever.
 */
#ifndef KORVANE_MPI_H
#define KORVANE_MPI_H

#include <mpi.h>

#include "korvane.h"

/* Result codes: those of korvane.h, on every rank alike.
 *
 * KORVANE_OK, KORVANE_EBREAKDOWN, KORVANE_EINACCURATE: what korvane(A, X,
 *   n, 0) returns for the whole matrix; out holds this rank's rows of X,
 *   bit for bit.
 * KORVANE_ENOMEM: some rank could not allocate its memory (its rows of the
 *   working matrix, about 8*n*n/P bytes, the 16*n bytes of the accuracy
 *   check, buffers for two panels, its worker threads). Nothing is written
 *   on any rank.
 * KORVANE_EINVAL: the ranks disagree on n, a rowCount is negative, the
 *   rowCounts do not add up to n, rows or out is null on a rank with rows,
 *   or n is too large: 8*n*n does not fit in size_t, or n >= 2^24 (MPI's
 *   counts are ints). Nothing is read or written on any rank. n <= 0 on
 *   every rank with no rows anywhere is the empty matrix: KORVANE_OK.
 * KORVANE_EMPI: an MPI call failed on this rank. out may hold some of the
 *   result, none of it to be trusted. */
#define KORVANE_EMPI      (-6)

#ifdef __cplusplus
extern "C" {
#endif

/* Writes this rank's rows of the inverse of the n x n matrix whose rows the
 * ranks of comm hold into out. Collective over comm. Returns one of the
 * result codes above. */
KORVANE_API int KORVANE_CALL korvane_mpi(MPI_Comm comm, const float* rows, float* out, int n, int rowCount);

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_MPI_H */
