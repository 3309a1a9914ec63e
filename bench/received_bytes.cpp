/*
 * Keeps one running tally per process of the bytes its MPI calls take in, so that a caller can
 * bracket a piece of work with reset() and count(). Each wrapper works the amount out from its
 * receive-side arguments before the real call starts, so a receive counts for the room it posts,
 * not for the length of the message that arrives. The helpers query MPI through the PMPI_ names
 * and help leave out what a rank gets from itself.
 */
#include "received_bytes.h"

#include <mpi.h>

// MPI's profiling interface: these definitions take the place of the
// library's for the whole program, the MPI calls inside ScaLAPACK and
// korvane_mpi included, and pass each call on to its PMPI_ twin.

namespace {

std::uint64_t received = 0;

// Both factors are widened before the product: 600,000,000 floats of 4 bytes make 2,400,000,000,
// more than a 32-bit int holds. A zero or negative count or type size adds nothing.
void add(long count, MPI_Datatype type) {
    int bytes = 0;
    PMPI_Type_size(type, &bytes);
    if (count > 0 && bytes > 0) received += static_cast<std::uint64_t>(count) * static_cast<std::uint64_t>(bytes);
}

// MPI_ANY_SOURCE equals no rank, so a receive open to any sender counts as coming from another.
bool isMe(int rank, MPI_Comm comm) {
    int me = 0;
    PMPI_Comm_rank(comm, &me);
    return rank == me;
}

// What a gather brings in from the other ranks.
long fromOthers(const int* counts, MPI_Comm comm) {
    int size = 0, rank = 0;
    PMPI_Comm_size(comm, &size);
    PMPI_Comm_rank(comm, &rank);
    // With counts 3, 5 and 2, rank 1 gets 3 + 2 = 5.
    long total = 0;
    for (int r = 0; r < size; ++r)
        if (r != rank) total += counts[r];
    return total;
}

}  // namespace

namespace receivedBytes {

void reset() { received = 0; }
std::uint64_t count() { return received; }

}  // namespace receivedBytes

extern "C" {

int MPI_Recv(void* buffer, int count, MPI_Datatype type, int source, int tag, MPI_Comm comm, MPI_Status* status) {
    if (!isMe(source, comm)) add(count, type);
    return PMPI_Recv(buffer, count, type, source, tag, comm, status);
}

// Counted when posted, not when the request completes.
int MPI_Irecv(void* buffer, int count, MPI_Datatype type, int source, int tag, MPI_Comm comm, MPI_Request* request) {
    if (!isMe(source, comm)) add(count, type);
    return PMPI_Irecv(buffer, count, type, source, tag, comm, request);
}

int MPI_Sendrecv(const void* sendBuffer, int sendCount, MPI_Datatype sendType, int destination, int sendTag,
                 void* receiveBuffer, int receiveCount, MPI_Datatype receiveType, int source, int receiveTag,
                 MPI_Comm comm, MPI_Status* status) {
    if (!isMe(source, comm)) add(receiveCount, receiveType);
    return PMPI_Sendrecv(sendBuffer, sendCount, sendType, destination, sendTag, receiveBuffer, receiveCount,
                         receiveType, source, receiveTag, comm, status);
}

int MPI_Bcast(void* buffer, int count, MPI_Datatype type, int root, MPI_Comm comm) {
    if (!isMe(root, comm)) add(count, type);
    return PMPI_Bcast(buffer, count, type, root, comm);
}

int MPI_Ibcast(void* buffer, int count, MPI_Datatype type, int root, MPI_Comm comm, MPI_Request* request) {
    if (!isMe(root, comm)) add(count, type);
    return PMPI_Ibcast(buffer, count, type, root, comm, request);
}

int MPI_Allreduce(const void* sendBuffer, void* receiveBuffer, int count, MPI_Datatype type, MPI_Op op,
                  MPI_Comm comm) {
    // One result vector per rank, however many ranks take part.
    add(count, type);
    return PMPI_Allreduce(sendBuffer, receiveBuffer, count, type, op, comm);
}

int MPI_Allgather(const void* sendBuffer, int sendCount, MPI_Datatype sendType, void* receiveBuffer,
                  int receiveCount, MPI_Datatype receiveType, MPI_Comm comm) {
    int size = 0;
    PMPI_Comm_size(comm, &size);
    // receiveCount is one rank's share: with 4 ranks and 100 floats each, 300 floats or 1,200
    // bytes come from the others.
    add(static_cast<long>(receiveCount) * (size - 1), receiveType);
    return PMPI_Allgather(sendBuffer, sendCount, sendType, receiveBuffer, receiveCount, receiveType, comm);
}

int MPI_Allgatherv(const void* sendBuffer, int sendCount, MPI_Datatype sendType, void* receiveBuffer,
                   const int* receiveCounts, const int* offsets, MPI_Datatype receiveType, MPI_Comm comm) {
    add(fromOthers(receiveCounts, comm), receiveType);
    return PMPI_Allgatherv(sendBuffer, sendCount, sendType, receiveBuffer, receiveCounts, offsets, receiveType,
                           comm);
}

}  // extern "C"
