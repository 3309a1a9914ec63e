#include "mpi_commands.h"

#include "korvane_mpi.h"
#include "messages.h"
#include "mpi_files.h"
#include "residual.h"

#include <mpi.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace kvtool {

namespace {

// MPI for the length of a subcommand. The library's threads never call
// MPI themselves.
class MpiSession {
public:
    MpiSession() {
        int provided = 0;
        MPI_Init_thread(nullptr, nullptr, MPI_THREAD_FUNNELED, &provided);
    }
    ~MpiSession() { MPI_Finalize(); }
    MpiSession(const MpiSession&) = delete;
    MpiSession& operator=(const MpiSession&) = delete;
};

// Why these options cannot run with --mpi, if they cannot.
std::optional<std::string> refusal(const Options& o, bool writes) {
    if (o.gpu) return "--mpi inverts on the host path only: leave out --gpu";
    if (o.in == "-" || formatOf(o.in, o.format) != Format::npy)
        return "--mpi reads .npy files only, where each rank finds its own rows at their offsets; text and "
               "MatrixMarket files have none (numpy.save(\"a.npy\", a.astype(numpy.float32)) writes one)";
    if (writes && (o.out.empty() || o.out == "-" || formatOf(o.out, o.format) != Format::npy))
        return "--mpi writes a .npy file, each rank its own rows: name OUT, ending in .npy";
    return std::nullopt;
}

std::string explainResult(int result, int n) {
    if (result == KORVANE_EMPI) return "an MPI call failed in the inversion";
    return explain(result, n);
}

bool fails(int result) { return result != KORVANE_OK && result != KORVANE_EINACCURATE; }

// "matrix 2 of 5: " in a stack, nothing for a lone matrix.
std::string which(const StackShape& shape, std::size_t k) {
    if (shape.leading.empty()) return "";
    return "matrix " + std::to_string(k + 1) + " of " + std::to_string(shape.count) + ": ";
}

// The library would turn NaNs or infinities into a breakdown or an
// inaccurate result; the rank that holds the first of them says so.
bool finiteOnEveryRank(const RankRows& rows, const std::vector<float>& a, const std::string& in,
                       const StackShape& shape, std::size_t k) {
    const std::size_t n = shape.n;
    // Signed: MPICH 4.0's MPI_MIN takes MPI_UINT64_T values above 2^63 for negative.
    constexpr std::int64_t none = std::numeric_limits<std::int64_t>::max();
    std::int64_t mine = none;
    for (std::size_t i = 0; i < a.size() && mine == none; ++i)
        if (!std::isfinite(a[i])) mine = static_cast<std::int64_t>(rows.first * n + i);
    std::int64_t first = mine;
    MPI_Allreduce(&mine, &first, 1, MPI_INT64_T, MPI_MIN, rows.comm);
    if (first == none) return true;
    const auto at = static_cast<std::size_t>(first);
    if (first == mine)
        std::cerr << "korvane: " << in << ": " << which(shape, k) << "the matrix holds " << a[at - rows.first * n]
                  << " at row " << at / n + 1 << ", column " << at % n + 1
                  << ": only finite matrices can be inverted\n";
    return false;
}

// max|X·(A·v) − v| / max|v| with the rows of A and X spread over the
// ranks: each its rows of u = A·v, one gather of u, each its rows of X·u.
// The same sums in the same order as one process takes them.
double directionalResidual(const RankRows& rows, const std::vector<float>& a, const std::vector<float>& x,
                           std::size_t n) {
    const std::vector<double> v = testVector(n);
    const std::vector<double> uRows = productRows(a.data(), v, rows.first, rows.first + rows.count);
    std::vector<int> counts(static_cast<std::size_t>(rows.ranks)), offsets(counts.size());
    for (int r = 0; r < rows.ranks; ++r) {
        const auto ur = static_cast<std::size_t>(r), ranks = static_cast<std::size_t>(rows.ranks);
        offsets[ur] = static_cast<int>(n * ur / ranks);
        counts[ur] = static_cast<int>(n * (ur + 1) / ranks) - offsets[ur];
    }
    std::vector<double> u(n);
    MPI_Allgatherv(uRows.data(), static_cast<int>(rows.count), MPI_DOUBLE, u.data(), counts.data(), offsets.data(),
                   MPI_DOUBLE, rows.comm);
    const double mine = missedRows(x.data(), u, v, rows.first, rows.first + rows.count);
    // A maximum is exact, but MPI_MAX need not know that NaN is the worst.
    std::vector<double> each(counts.size());
    MPI_Allgather(&mine, 1, MPI_DOUBLE, each.data(), 1, MPI_DOUBLE, rows.comm);
    double worst = 0.0;
    for (const double w : each) worst = worse(w, worst);
    return worst / largestMagnitude(v);
}

struct Inverted {
    bool mpiFailed;  // on some rank, which has said so
    int result;
    double seconds;
    double estimate;
};

// Inverts the matrix whose rows `a` holds into `x`, every rank its rows.
Inverted invertRows(const RankRows& rows, const std::vector<float>& a, std::vector<float>& x, std::size_t n,
                    const std::string& in) {
    MPI_Barrier(rows.comm);
    const double start = MPI_Wtime();
    const int result = korvane_mpi(rows.comm, a.data(), x.data(), static_cast<int>(n), static_cast<int>(rows.count));
    const double seconds = MPI_Wtime() - start;
    // The one result that may differ between ranks.
    if (!onEveryRank(rows.comm, result != KORVANE_EMPI, in,
                     explainResult(result, static_cast<int>(n)) + " (result " + std::to_string(result) + ")"))
        return {true, result, seconds, 0.0};
    const double estimate = result == KORVANE_OK || result == KORVANE_EINACCURATE || result == KORVANE_EBREAKDOWN
                                ? directionalResidual(rows, a, x, n)
                                : std::nan("");
    return {false, result, seconds, estimate};
}

// Reads, inverts and (for invert) writes every matrix of o.in; returns
// the exit status.
int run(const Options& o, bool writes) {
    const MpiSession session;
    const MPI_Comm comm = MPI_COMM_WORLD;
    int rank = 0, ranks = 1;
    MPI_Comm_rank(comm, &rank);
    MPI_Comm_size(comm, &ranks);
    if (const auto why = refusal(o, writes)) {
        if (rank == 0) std::cerr << "korvane: " << *why << '\n';
        return exitUsage;
    }
    MpiNpyInput in;
    if (!in.open(comm, o.in)) return exitFailure;
    const StackShape shape = in.shape();
    const RankRows rows = rowsOfRank(comm, shape.n);
    MpiNpyOutput out;
    if (writes && !out.open(comm, o.out, shape)) return exitFailure;
    std::vector<float> a, x;
    bool allocated = true;
    try {
        a.resize(rows.count * shape.n);
        x.resize(rows.count * shape.n);
    } catch (const std::bad_alloc&) {
        allocated = false;
    }
    if (!onEveryRank(comm, allocated, o.in,
                     "not enough memory for the " + std::to_string(rows.count) + " rows of this rank"))
        return exitFailure;
    const std::string path = "host path, " + std::to_string(ranks) + (ranks == 1 ? " rank" : " ranks");
    double seconds = 0.0, estimate = 0.0;
    bool failed = false;
    std::vector<std::pair<std::size_t, double>> inaccurate;  // matrices and their estimates
    for (std::size_t k = 0; k < shape.count; ++k) {
        if (!in.read(k, rows, a.data()) || !finiteOnEveryRank(rows, a, o.in, shape, k)) return exitFailure;
        const Inverted done = invertRows(rows, a, x, shape.n, o.in);
        if (done.mpiFailed) return exitFailure;
        seconds += done.seconds;
        estimate = worse(estimate, done.estimate);
        if (done.result == KORVANE_EINACCURATE) inaccurate.emplace_back(k, done.estimate);
        failed = failed || fails(done.result);
        if (!writes && rank == 0)
            std::printf("%sn %zu, %s, result %d (%s), inversion %.6f s, max|X*A*v - v| / max|v| %.3g\n",
                        which(shape, k).c_str(), shape.n, path.c_str(), done.result,
                        explainResult(done.result, static_cast<int>(shape.n)).c_str(), done.seconds, done.estimate);
        if (writes && fails(done.result)) {
            if (rank == 0)
                std::cerr << "korvane: " << o.in << ": " << which(shape, k)
                          << explainResult(done.result, static_cast<int>(shape.n)) << " (result " << done.result
                          << ")\n";
            return exitFailure;
        }
        if (writes && !out.write(k, rows, x.data())) return exitFailure;
    }
    if (!writes) return failed ? exitFailure : !inaccurate.empty() ? exitInaccurate : 0;
    if (!out.finish()) return exitFailure;
    if (rank == 0) {
        const std::string matrices = shape.leading.empty() ? "" : ", " + std::to_string(shape.count) + " matrices";
        std::fprintf(stderr, "n %zu%s, %s, %.6f s, max|X*A*v - v| / max|v| %.3g\n", shape.n, matrices.c_str(),
                     path.c_str(), seconds, estimate);
        for (const auto& [k, e] : inaccurate)
            std::cerr << "korvane: warning: " << o.in << ": " << which(shape, k) << inaccurateWarning(e) << '\n';
    }
    return inaccurate.empty() ? 0 : exitInaccurate;
}

}  // namespace

int invertMpi(const Options& o) { return run(o, true); }
int checkMpi(const Options& o) { return run(o, false); }

}  // namespace kvtool
