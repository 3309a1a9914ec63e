#include "rowExchange.h"

#include <algorithm>

namespace kvmpi {

RowExchange::RowExchange(MPI_Comm comm, int rank, const kv::Deal& deal, std::size_t n, std::size_t rowCount)
    : comm_(comm), rank_(rank), deal_(deal), n_(n), w_(2 * n) {
    // A caller's block touches at most rowCount / 64 + 2 blocks; a held
    // block comes from at most one more rank than blocks it is cut at.
    const std::size_t heldBlocks = (deal.rowsBefore(n) + kv::panelRows - 1) / kv::panelRows;
    requests_.reserve(rowCount / kv::panelRows + 2 + heldBlocks + deal.parts);
}

template <class Caller, class Held>
void RowExchange::segments(const Split& split, const Caller& caller, const Held& held) const {
    const std::size_t begin = split.first(rank_), end = split.end(rank_);
    for (std::size_t lo = begin, up; lo < end; lo = up) {
        up = std::min(end, (lo / kv::panelRows + 1) * kv::panelRows);
        caller(static_cast<int>(lo / kv::panelRows % deal_.parts), lo, up);
    }
    const std::size_t ranks = split.starts.size() - 1;
    for (std::size_t block = deal_.part; block * kv::panelRows < n_; block += deal_.parts) {
        const std::size_t blockLo = block * kv::panelRows, blockUp = std::min(n_, blockLo + kv::panelRows);
        // The last rank whose block starts at or before blockLo.
        auto peer = static_cast<std::size_t>(std::upper_bound(split.starts.begin(), split.starts.end() - 1, blockLo) -
                                             split.starts.begin() - 1);
        for (; peer < ranks && split.starts[peer] < blockUp; ++peer) {
            const std::size_t lo = std::max(blockLo, split.starts[peer]), up = std::min(blockUp, split.starts[peer + 1]);
            if (lo < up) held(static_cast<int>(peer), lo, up);
        }
    }
}

// A held block's rows are w floats apart, of which n travel; a caller's
// rows are n floats apart.
bool RowExchange::sendOrReceive(bool send, void* buffer, std::size_t rows, bool strided, int peer) {
    MPI_Datatype type = MPI_UINT32_T;
    int count = static_cast<int>(rows * n_);
    if (strided) {
        if (MPI_Type_vector(static_cast<int>(rows), static_cast<int>(n_), static_cast<int>(w_), MPI_UINT32_T, &type) !=
                MPI_SUCCESS ||
            MPI_Type_commit(&type) != MPI_SUCCESS)
            return false;
        count = 1;
    }
    requests_.emplace_back();
    const int result = send ? MPI_Isend(buffer, count, type, peer, 0, comm_, &requests_.back())
                            : MPI_Irecv(buffer, count, type, peer, 0, comm_, &requests_.back());
    // A pending message keeps what it needs of its type.
    if (strided && MPI_Type_free(&type) != MPI_SUCCESS) return false;
    return result == MPI_SUCCESS;
}

bool RowExchange::wait() {
    const int result = MPI_Waitall(static_cast<int>(requests_.size()), requests_.data(), MPI_STATUSES_IGNORE);
    requests_.clear();
    return result == MPI_SUCCESS;
}

// The caller's rows travel whole; a held row's left half comes in, its
// right half goes out.
bool RowExchange::move(const Split& split, float* caller, float* B, bool toDeal) {
    bool ok = true;
    const std::size_t begin = split.first(rank_);
    segments(
        split,
        [&](int peer, std::size_t lo, std::size_t up) {
            ok = ok && sendOrReceive(toDeal, caller + (lo - begin) * n_, up - lo, false, peer);
        },
        [&](int peer, std::size_t lo, std::size_t up) {
            float* held = B + deal_.rowsBefore(lo) * w_ + (toDeal ? 0 : n_);
            ok = ok && sendOrReceive(!toDeal, held, up - lo, true, peer);
        });
    return wait() && ok;
}

}  // namespace kvmpi
