// The distributed entry point: agrees on the arguments, takes its memory
// or lets every rank know it could not, deals the rows out, runs the host
// path's eliminations with the panels broadcast, and judges the result as
// one process does, each rank its own rows.
#include "korvane_mpi.h"

#include "panelBroadcast.h"
#include "rowExchange.h"

#include "common/float_environment.h"
#include "host/accuracy.h"
#include "host/cpuInvert.h"
#include "host/threads.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>

namespace {

// MPI's counts are ints: a panel's 64 rows of 2n words and its reach must
// fit one.
constexpr int largestOrder = (1 << 24) - 1;

// The caller's communicator duplicated, its errors returned, freed on
// every way out.
struct Duplicate {
    MPI_Comm comm = MPI_COMM_NULL;
    bool ok = false;
    explicit Duplicate(MPI_Comm caller) {
        ok = MPI_Comm_dup(caller, &comm) == MPI_SUCCESS &&
             MPI_Comm_set_errhandler(comm, MPI_ERRORS_RETURN) == MPI_SUCCESS;
    }
    ~Duplicate() {
        if (comm != MPI_COMM_NULL) MPI_Comm_free(&comm);
    }
    Duplicate(const Duplicate&) = delete;
    Duplicate& operator=(const Duplicate&) = delete;
};

bool allOf(MPI_Comm comm, bool mine, bool& all) {
    int value = mine ? 1 : 0;
    if (MPI_Allreduce(MPI_IN_PLACE, &value, 1, MPI_INT, MPI_MIN, comm) != MPI_SUCCESS) return false;
    all = value != 0;
    return true;
}

// The same verdict on every rank: n the same everywhere, row counts that
// are not negative and add up to n, buffers where there are rows.
int checkArguments(MPI_Comm comm, const float* rows, const float* out, int n, int rowCount) {
    long long least[4] = {n, -static_cast<long long>(n), rowCount, rowCount == 0 || (rows != nullptr && out != nullptr)};
    long long total = rowCount;
    if (MPI_Allreduce(MPI_IN_PLACE, least, 4, MPI_LONG_LONG, MPI_MIN, comm) != MPI_SUCCESS ||
        MPI_Allreduce(MPI_IN_PLACE, &total, 1, MPI_LONG_LONG, MPI_SUM, comm) != MPI_SUCCESS)
        return KORVANE_EMPI;
    const bool agreed = least[0] == -least[1] && least[2] >= 0 && least[3] != 0;
    if (!agreed || total != (n > 0 ? n : 0)) return KORVANE_EINVAL;
    if (n > largestOrder || (n > 0 && !kv::workingBytes(n))) return KORVANE_EINVAL;
    return KORVANE_OK;
}

bool allFinite(const float* values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (!std::isfinite(values[i])) return false;
    return true;
}

// What one rank needs for the whole call, taken before any of it is used.
struct Memory {
    kvmpi::Split split;
    std::unique_ptr<int[]> counts, offsets;  // of the image's rows, per rank
    kv::AccuracyCheck check;
    std::optional<kv::Working> working;
    std::optional<kvmpi::RowExchange> rows;
    std::optional<kvmpi::PanelBroadcast> panels;

    // False when some of it is not there. Worker threads are started here
    // too: one that cannot start is a rank out of memory.
    bool take(MPI_Comm comm, int ranks, int rank, const kv::Deal& deal, std::size_t n, std::size_t rowCount) noexcept {
        try {
            const auto parts = static_cast<std::size_t>(ranks);
            split.starts.resize(parts + 1);
            counts = std::make_unique<int[]>(parts);
            offsets = std::make_unique<int[]>(parts);
            if (!check.allocate(n)) return false;
            if (ranks > 1) panels.emplace(comm, deal, n);
            // Worker threads only where MPI was told there would be some.
            int level = MPI_THREAD_SINGLE;
            MPI_Query_thread(&level);
            const unsigned threads = level >= MPI_THREAD_FUNNELED ? kv::threadsFor(n) : 1;
            working.emplace(n, deal.rowsBefore(n), threads);
            if (!working->matrix) return false;
            rows.emplace(comm, rank, deal, n, rowCount);
            kv::runParts(threads, threads, [](unsigned) {});
            return true;
        } catch (...) {
            return false;
        }
    }
};

// Every rank's first row, and the image's counts and offsets.
bool shareSplit(MPI_Comm comm, int ranks, int rowCount, Memory& memory) {
    if (MPI_Allgather(&rowCount, 1, MPI_INT, memory.counts.get(), 1, MPI_INT, comm) != MPI_SUCCESS) return false;
    std::size_t start = 0;
    for (int i = 0; i < ranks; ++i) {
        memory.offsets[i] = static_cast<int>(start);
        memory.split.starts[static_cast<std::size_t>(i)] = start;
        start += static_cast<std::size_t>(memory.counts[i]);
    }
    memory.split.starts.back() = start;
    return true;
}

// The inversion proper, after the arguments and the memory are settled.
int invert(MPI_Comm comm, int ranks, int rank, const float* rows, float* out, std::size_t n, std::size_t rowCount,
           const kv::Deal& deal, Memory& memory) {
    if (!shareSplit(comm, ranks, static_cast<int>(rowCount), memory)) return KORVANE_EMPI;
    const std::size_t first = memory.split.first(rank);
    // The image u = A·v, each rank its rows, then gathered: doubles as
    // their 64-bit patterns.
    kv::AccuracyCheck& check = memory.check;
    check.takeImageOfRows(rows, first, rowCount);
    if (MPI_Allgatherv(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, check.image(), memory.counts.get(), memory.offsets.get(),
                       MPI_UINT64_T, comm) != MPI_SUCCESS)
        return KORVANE_EMPI;

    float* B = memory.working->matrix;
    const kv::Workspace& ws = memory.working->ws;
    const std::size_t held = deal.rowsBefore(n), w = 2 * n;
    if (!memory.rows->deal(memory.split, rows, B)) return KORVANE_EMPI;
    buildAugmented(B, B, w, held, n, w, ws, deal);
    kv::PanelExchange* exchange = memory.panels ? &*memory.panels : nullptr;
    if (!eliminateBelow(B, n, w, ws, deal, exchange) || !eliminateAbove(B, n, w, ws, deal, exchange))
        return KORVANE_EMPI;
    normalizeRows(B, held, n, w, ws, deal);
    if (!memory.rows->collect(memory.split, B, out)) return KORVANE_EMPI;

    // The verdict of one process: the largest residual is a maximum, exact
    // in any order; a NaN, which MPI's maximum may drop, counts as
    // infinity, which fails the check the same way.
    double worst = check.worstOfRows(out, first, rowCount);
    if (std::isnan(worst)) worst = std::numeric_limits<double>::infinity();
    if (MPI_Allreduce(MPI_IN_PLACE, &worst, 1, MPI_DOUBLE, MPI_MAX, comm) != MPI_SUCCESS) return KORVANE_EMPI;
    if (worst / check.largest() <= 0.01) return KORVANE_OK;
    bool finite = false;
    if (!allOf(comm, allFinite(out, rowCount * n), finite)) return KORVANE_EMPI;
    return finite ? KORVANE_EINACCURATE : KORVANE_EBREAKDOWN;
}

}  // namespace

extern "C" KORVANE_API int KORVANE_CALL korvane_mpi(MPI_Comm comm, const float* rows, float* out, int n,
                                                     int rowCount) {
    const kvfloat::StandardSettings settings;
    const Duplicate duplicate(comm);
    if (!duplicate.ok) return KORVANE_EMPI;
    int ranks = 0, rank = 0;
    if (MPI_Comm_size(duplicate.comm, &ranks) != MPI_SUCCESS || MPI_Comm_rank(duplicate.comm, &rank) != MPI_SUCCESS)
        return KORVANE_EMPI;
    const int arguments = checkArguments(duplicate.comm, rows, out, n, rowCount);
    if (arguments != KORVANE_OK || n <= 0) return arguments;

    const auto un = static_cast<std::size_t>(n);
    const kv::Deal deal{static_cast<std::size_t>(ranks), static_cast<std::size_t>(rank)};
    Memory memory;
    bool allHaveIt = false;
    if (!allOf(duplicate.comm, memory.take(duplicate.comm, ranks, rank, deal, un, static_cast<std::size_t>(rowCount)),
               allHaveIt))
        return KORVANE_EMPI;
    if (!allHaveIt) return KORVANE_ENOMEM;
    return invert(duplicate.comm, ranks, rank, rows, out, un, static_cast<std::size_t>(rowCount), deal, memory);
}
