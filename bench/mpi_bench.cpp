// korvane_mpi against ScaLAPACK psgetrf + psgetri on the same cores, in
// one MPI job of 12 ranks, the runs interleaved round by round:
//
//   mpirun -np 12 --bind-to none mpi_bench [--rounds=R] [N ...]   (default: 3 rounds, N 8192)
//
// korvane_mpi on 4 ranks of 3 threads against 1 rank of 12 threads, and
// ScaLAPACK on 12 ranks of 1 thread (a 3 x 4 grid) and 4 ranks of 3 (2 x 2).
// Ranks a run leaves out sleep, so that every run has the same 12 cores.
// First, untimed, the bits: korvane_mpi on 1 to 4 ranks against one
// process's korvane(A, X, n, 0), and ScaLAPACK between grids.
#include "korvane_mpi.h"
#include "received_bytes.h"
#include "scalapack_peer.h"

#include <benchmark/benchmark.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace {

int rounds = 3;
constexpr int scalapackBlock = 64;
MPI_Comm world = MPI_COMM_WORLD;

// A value in [-1, 1) from a hash of (i, j), plus n on the diagonal:
// diagonally dominant, the same for every split of the rows.
float element(std::size_t i, std::size_t j, std::size_t n) {
    std::uint64_t z = i * n + j + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    const float value = static_cast<float>(static_cast<std::int32_t>(z >> 40) - (1 << 23)) * 0x1p-23f;
    return i == j ? value + static_cast<float>(n) : value;
}

int worldRank() {
    int rank = 0;
    MPI_Comm_rank(world, &rank);
    return rank;
}

// A barrier that sleeps while it waits: MPI's own spins, and would take
// the cores of the run that the waiting ranks sit out.
void sleepingBarrier() {
    MPI_Request request;
    MPI_Ibarrier(world, &request);
    for (int done = 0; MPI_Test(&request, &done, MPI_STATUS_IGNORE), !done;) {
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

// The first `ranks` ranks of the job, MPI_COMM_NULL on the others.
MPI_Comm firstRanks(int ranks) {
    MPI_Comm comm;
    MPI_Comm_split(world, worldRank() < ranks ? 0 : MPI_UNDEFINED, worldRank(), &comm);
    return comm;
}

// korvane_mpi on the ranks of comm, `threads` each; rank 0 gets the
// inverse in `gathered` where it is given.
peers::DistributedRun korvaneInverse(MPI_Comm comm, int n, int threads, std::vector<float>* gathered) {
    int rank = 0, ranks = 1;
    MPI_Comm_rank(comm, &rank);
    MPI_Comm_size(comm, &ranks);
    const auto un = static_cast<std::size_t>(n);
    std::vector<int> counts(static_cast<std::size_t>(ranks)), offsets(counts.size());
    for (std::size_t r = 0; r < counts.size(); ++r) {
        offsets[r] = static_cast<int>(un * r / counts.size() * un);
        counts[r] = static_cast<int>(un * (r + 1) / counts.size() * un) - offsets[r];
    }
    const std::size_t first = static_cast<std::size_t>(offsets[static_cast<std::size_t>(rank)]) / un;
    const std::size_t rows = static_cast<std::size_t>(counts[static_cast<std::size_t>(rank)]) / un;
    std::vector<float> a(rows * un), x(rows * un);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < un; ++j) a[i * un + j] = element(first + i, j, un);
    setenv("KORVANE_THREADS", std::to_string(threads).c_str(), 1);

    MPI_Barrier(comm);
    receivedBytes::reset();
    const double start = MPI_Wtime();
    const int result = korvane_mpi(comm, a.data(), x.data(), n, static_cast<int>(rows));
    peers::DistributedRun run{MPI_Wtime() - start, receivedBytes::count()};
    if (result != KORVANE_OK) {
        std::fprintf(stderr, "korvane_mpi failed: %d\n", result);
        MPI_Abort(world, 1);
    }
    MPI_Allreduce(MPI_IN_PLACE, &run.seconds, 1, MPI_DOUBLE, MPI_MAX, comm);
    MPI_Allreduce(MPI_IN_PLACE, &run.bytes, 1, MPI_UINT64_T, MPI_MAX, comm);
    if (gathered) {
        gathered->resize(rank == 0 ? un * un : 0);
        MPI_Gatherv(x.data(), static_cast<int>(x.size()), MPI_FLOAT, gathered->data(), counts.data(), offsets.data(),
                    MPI_FLOAT, 0, comm);
    }
    return run;
}

// The elements whose bits differ.
std::size_t differing(const std::vector<float>& a, const std::vector<float>& b) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < a.size(); ++i) count += std::memcmp(&a[i], &b[i], sizeof(float)) != 0;
    return count;
}

struct Run {
    const char* name;
    bool korvane;
    int ranks, threads, gridRows, gridColumns;
};

const Run korvaneOne{"korvane_mpi 1x12", true, 1, 12, 0, 0};
const Run korvaneFour{"korvane_mpi 4x3", true, 4, 3, 0, 0};
const Run scalapackTwelve{"ScaLAPACK 12x1 (3x4 grid)", false, 12, 1, 3, 4};
const Run scalapackFour{"ScaLAPACK 4x3 (2x2 grid)", false, 4, 3, 2, 2};
const Run timed[] = {korvaneOne, korvaneFour, scalapackTwelve, scalapackFour};

std::map<int, MPI_Comm> comms;

// The run on its ranks; the others wait asleep. Every rank gets rank 0's
// figures.
peers::DistributedRun runOnce(const Run& run, int n, std::vector<float>* gathered = nullptr) {
    sleepingBarrier();
    peers::DistributedRun result{0.0, 0};
    const MPI_Comm comm = comms.at(run.ranks);
    if (comm != MPI_COMM_NULL)
        result = run.korvane ? korvaneInverse(comm, n, run.threads, gathered)
                             : peers::scalapackInverse(comm, run.gridRows, run.gridColumns, n, scalapackBlock,
                                                       run.threads, element, gathered);
    sleepingBarrier();
    MPI_Bcast(&result.seconds, 1, MPI_DOUBLE, 0, world);
    MPI_Bcast(&result.bytes, 1, MPI_UINT64_T, 0, world);
    return result;
}

// korvane_mpi on 1 to 4 ranks against korvane(A, X, n, 0), and ScaLAPACK
// on four grids against one another.
void printBits(int n) {
    const auto un = static_cast<std::size_t>(n);
    std::vector<float> reference;
    if (worldRank() == 0) {
        std::vector<float> a(un * un);
        for (std::size_t i = 0; i < un; ++i)
            for (std::size_t j = 0; j < un; ++j) a[i * un + j] = element(i, j, un);
        reference.resize(un * un);
        setenv("KORVANE_THREADS", "12", 1);
        korvane(a.data(), reference.data(), n, 0);
        std::printf("n %d: bits of korvane_mpi against one process's korvane(A, X, n, 0):", n);
    }
    for (int ranks = 1; ranks <= 4; ++ranks) {
        std::vector<float> x;
        const Run run{"", true, ranks, 12 / ranks, 0, 0};
        runOnce(run, n, &x);
        if (worldRank() == 0) {
            const std::size_t d = differing(reference, x);
            std::printf(" P=%d %s", ranks, d == 0 ? "equal" : (std::to_string(d) + " differ").c_str());
        }
    }
    const Run grids[] = {{"1x1", false, 1, 12, 1, 1},
                         {"2x2", false, 4, 3, 2, 2},
                         {"1x4", false, 4, 3, 1, 4},
                         {"3x4", false, 12, 1, 3, 4}};
    std::vector<std::vector<float>> inverses;
    for (const Run& grid : grids) {
        inverses.emplace_back();
        runOnce(grid, n, &inverses.back());
    }
    if (worldRank() != 0) return;
    const auto share = [&](std::size_t p, std::size_t q) {
        return 100.0 * static_cast<double>(differing(inverses[p], inverses[q])) / static_cast<double>(un * un);
    };
    std::printf("\nn %d: ScaLAPACK's elements that differ: 1x1 against 2x2 %.1f %%, against 3x4 %.1f %%; "
                "2x2 against 1x4 %.1f %%\n",
                n, share(0, 1), share(0, 3), share(1, 2));
    std::fflush(stdout);
}

// Every run's seconds and bytes, by size, run and round.
std::map<int, std::map<std::string, std::vector<peers::DistributedRun>>> samples;

void registerRuns(int n) {
    for (int round = 0; round < rounds; ++round)
        for (const Run& run : timed)
            benchmark::RegisterBenchmark((std::string(run.name) + "/" + std::to_string(n)).c_str(),
                                         [&run, n](benchmark::State& state) {
                                             for (auto _ : state) {
                                                 const peers::DistributedRun r = runOnce(run, n);
                                                 state.SetIterationTime(r.seconds);
                                                 samples[n][run.name].push_back(r);
                                             }
                                         })
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kSecond);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The ratio of two runs, round by round, and its median.
double medianRatio(int n, const Run& a, const Run& b) {
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round)
        ratios.push_back(samples[n][a.name][round].seconds / samples[n][b.name][round].seconds);
    return median(ratios);
}

void printLoad(const char* when) {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

void printSummary(int n) {
    std::printf("\nn %d, medians of %d interleaved rounds:\n", n, rounds);
    for (const Run& run : timed) {
        std::vector<double> seconds;
        for (const auto& s : samples[n][run.name]) seconds.push_back(s.seconds);
        const double bytes = static_cast<double>(samples[n][run.name][0].bytes);
        const double nn = static_cast<double>(n) * n, p = run.ranks;
        std::printf("  %-26s %8.3f s, most bytes received by a rank %.3g = %.2f n^2", run.name, median(seconds),
                    bytes, bytes / nn);
        // The pivot rows, and the deal of the caller's rows to 64-row
        // blocks and back.
        if (run.korvane)
            std::printf(" (12 n^2 (1 - 1/P) = %.2f n^2, and 8 n^2/P (1 - 1/P) = %.2f n^2 for the deal)",
                        12.0 * (1.0 - 1.0 / p), 8.0 / p * (1.0 - 1.0 / p));
        std::printf("\n");
    }
    const double spread = medianRatio(n, korvaneFour, korvaneOne);
    const double peer = medianRatio(n, korvaneFour, scalapackTwelve);
    std::printf("  korvane_mpi 4x3 / 1x12: %.2f (target <= 1.2: %s)\n", spread, spread <= 1.2 ? "met" : "missed");
    std::printf("  korvane_mpi 4x3 / ScaLAPACK 12x1: %.2f (target <= 3: %s)\n", peer, peer <= 3.0 ? "met" : "missed");
    std::printf("  korvane_mpi 4x3 / ScaLAPACK 4x3: %.2f\n", medianRatio(n, korvaneFour, scalapackFour));
}

// Rank 0 reports; the others say nothing.
class SilentReporter : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>&) override {}
};

}  // namespace

int main(int argc, char** argv) {
    int provided = 0;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    benchmark::Initialize(&argc, argv);
    int ranks = 0;
    MPI_Comm_size(world, &ranks);
    if (ranks != 12) {
        if (worldRank() == 0) std::fprintf(stderr, "run with mpirun -np 12 --bind-to none mpi_bench [--rounds=R] [N ...]\n");
        MPI_Finalize();
        return 2;
    }
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
        else sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes.push_back(8192);
    for (const int r : {1, 2, 3, 4, 12}) comms[r] = firstRanks(r);
    if (worldRank() == 0) printLoad("before");
    for (const int n : sizes) {
        printBits(n);
        registerRuns(n);
    }
    if (worldRank() == 0) {
        benchmark::ConsoleReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        for (const int n : sizes) printSummary(n);
        printLoad("after");
    } else {
        SilentReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
    }
    for (auto& [r, comm] : comms)
        if (comm != MPI_COMM_NULL) MPI_Comm_free(&comm);
    MPI_Finalize();
    return 0;
}
