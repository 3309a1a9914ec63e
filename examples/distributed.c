/*
 * Inverting one matrix with every rank of an MPI job, each holding only its
 * own rows: copy this file and build it with
 *
 *     mpicc distributed.c -o distributed -lkorvane_mpi -lkorvane
 *     mpirun -np 4 ./distributed 1000
 *
 * (in CMake, link Korvane::korvane_mpi and Korvane::korvane). Each rank makes its block of
 * rows of A, korvane_mpi() inverts A with all of them, and each rank gets
 * the same rows of the inverse: the bits one process's korvane() gives,
 * whatever the number of ranks, as rank 0 checks at the end.
 */
#include <korvane_mpi.h>

#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Element (i, j) of a diagonally dominant matrix of order n. */
static float element(long i, long j, long n) {
    unsigned long z = (unsigned long)(i * n + j) * 2654435761u % 65536u;
    return (float)z / 32768.0f - 1.0f + (i == j ? (float)n : 0.0f);
}

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank, ranks;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &ranks);
    const int n = argc > 1 ? atoi(argv[1]) : 1000;

    /* Any split into blocks in rank order will do; here, as even as can be. */
    const long first = (long)n * rank / ranks;
    const int rowCount = (int)((long)n * (rank + 1) / ranks - first);
    float* rows = malloc(sizeof(float) * (size_t)rowCount * (size_t)n);
    float* out = malloc(sizeof(float) * (size_t)rowCount * (size_t)n);
    for (long i = 0; i < rowCount; ++i)
        for (long j = 0; j < n; ++j) rows[i * n + j] = element(first + i, j, n);

    const int result = korvane_mpi(MPI_COMM_WORLD, rows, out, n, rowCount);
    if (result != KORVANE_OK && result != KORVANE_EINACCURATE) {
        /* The same code on every rank: each can stop on its own. */
        if (rank == 0) fprintf(stderr, "korvane_mpi failed: %d\n", result);
        MPI_Finalize();
        return 1;
    }

    /* Rank 0 gathers the inverse and compares it with one process's. */
    int* counts = malloc(sizeof(int) * (size_t)ranks);
    int* offsets = malloc(sizeof(int) * (size_t)ranks);
    for (int r = 0; r < ranks; ++r) {
        offsets[r] = (int)((long)n * r / ranks * n);
        counts[r] = (int)((long)n * (r + 1) / ranks * n) - offsets[r];
    }
    float* whole = rank == 0 ? malloc(sizeof(float) * (size_t)n * (size_t)n) : NULL;
    MPI_Gatherv(out, rowCount * n, MPI_FLOAT, whole, counts, offsets, MPI_FLOAT, 0, MPI_COMM_WORLD);
    int same = 1;
    if (rank == 0) {
        float* a = malloc(sizeof(float) * (size_t)n * (size_t)n);
        float* x = malloc(sizeof(float) * (size_t)n * (size_t)n);
        for (long i = 0; i < n; ++i)
            for (long j = 0; j < n; ++j) a[i * n + j] = element(i, j, n);
        same = korvane(a, x, n, 0) == result && memcmp(x, whole, sizeof(float) * (size_t)n * (size_t)n) == 0;
        printf("order %d on %d ranks: result %d, %s bits as one process\n", n, ranks, result,
               same ? "the same" : "NOT the same");
        free(a);
        free(x);
    }
    free(whole);
    free(offsets);
    free(counts);
    free(out);
    free(rows);
    MPI_Finalize();
    return same ? 0 : 1;
}
