// Rows between the callers' blocks and the deal: each rank passes a
// contiguous block of rows, in rank order, and the elimination works on
// 64-row blocks dealt round-robin. Point-to-point messages of at most one
// block each, raw 32-bit words.
#pragma once

#include "host/cpuInvert.h"

#include <mpi.h>

#include <cstddef>
#include <vector>

namespace kvmpi {

// Where each rank's block of rows starts: starts[i] for rank i, and
// starts[ranks] == n.
struct Split {
    std::vector<std::size_t> starts;
    std::size_t first(int rank) const { return starts[static_cast<std::size_t>(rank)]; }
    std::size_t end(int rank) const { return starts[static_cast<std::size_t>(rank) + 1]; }
};

class RowExchange {
public:
    // Takes room for the requests of both directions; throws std::bad_alloc.
    RowExchange(MPI_Comm comm, int rank, const kv::Deal& deal, std::size_t n, std::size_t rowCount);
    // The caller's rows into the left halves of the held rows of B, w
    // floats apart.
    bool deal(const Split& split, const float* rows, float* B) {
        return move(split, const_cast<float*>(rows), B, true);
    }
    // The right halves of the held rows of B into the caller's rows.
    bool collect(const Split& split, const float* B, float* out) {
        return move(split, out, const_cast<float*>(B), false);
    }

private:
    // Calls each(peer, lo, up) for the caller's rows [lo, up) that block
    // by block belong to peer, and held(peer, lo, up) for the held rows
    // that came from peer's block, both in ascending order, which is the
    // order messages between two ranks match in.
    template <class Caller, class Held>
    void segments(const Split& split, const Caller& caller, const Held& held) const;
    bool move(const Split& split, float* caller, float* B, bool toDeal);
    bool sendOrReceive(bool send, void* buffer, std::size_t rows, bool strided, int peer);
    bool wait();

    MPI_Comm comm_;
    int rank_;
    kv::Deal deal_;
    std::size_t n_, w_;
    std::vector<MPI_Request> requests_;
};

}  // namespace kvmpi
