// The host path, through the entry point with its accuracy check, against
// the plain inverter it reproduces bit for bit and against OpenBLAS and
// Eigen, at n = 16 to 4096. The contenders' repetitions run interleaved in
// a random order, so that a shared machine's load falls on all of them
// alike. Ends with a table of the medians and the ratios that the targets
// are stated in.
#include "environment.h"
#include "host/rowKernels.h"
#include "korvane.h"
#include "peers.h"

#include "../tests/matrices.h"
#include "../tests/plain_inverter.h"

#include "median_reporter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

const std::vector<int> orders{16, 64, 128, 256, 1024, 2048, 4096};
// The plain inverter, Eigen and the AVX2 kernels would take minutes at the
// largest order.
constexpr int slowPeersUpTo = 2048;
// What KORVANE_THREADS=0 takes: the CPUs this process may use.
const int cores = static_cast<int>(kvcommon::usableCpus());

// What a contender runs under, set before its timed loop and undone after
// it, so that the setting costs nothing inside.
struct Setting {
    const char* threads = nullptr;  // KORVANE_THREADS, unset when null
    bool avx2 = false;              // the AVX2 kernels, what a processor without AVX-512 gets
};

struct Contender {
    std::string name;
    void (*invert)(const std::vector<float>& a, std::vector<float>& x, int n);
    Setting setting = {};
    bool slow = false;  // left out above slowPeersUpTo
};

void invert(const std::vector<float>& a, std::vector<float>& x, int n) { korvane(a.data(), x.data(), n, 0); }

const std::vector<Contender> contenders{
    {"korvane, 1 thread", invert},
    {"korvane, 1 thread, AVX2", invert, {.avx2 = true}, true},
    {"korvane, all cores", invert, {.threads = "0"}},
    {"plain inverter", [](const std::vector<float>& a, std::vector<float>& x, int n) { x = kvtest::plainInverse(a, n); },
     {}, true},
    {"OpenBLAS, 1 thread",
     [](const std::vector<float>& a, std::vector<float>& x, int n) {
         x = a;
         peers::openblasInverse(x.data(), n, 1);
     }},
    {"OpenBLAS, all cores",
     [](const std::vector<float>& a, std::vector<float>& x, int n) {
         x = a;
         peers::openblasInverse(x.data(), n, cores);
     }},
    {"Eigen inverse()",
     [](const std::vector<float>& a, std::vector<float>& x, int n) { peers::eigenInverse(a.data(), x.data(), n); },
     {}, true},
};

void run(benchmark::State& state, const Contender& c, int n) {
    const std::vector<float> a = kvtest::diagonallyDominant(n, 7);
    std::vector<float> x(a.size());
    if (c.setting.threads) setenv("KORVANE_THREADS", c.setting.threads, 1);
    if (c.setting.avx2) kv::useSimd(kv::Simd::avx2);
    for (auto _ : state) {
        c.invert(a, x, n);
        benchmark::DoNotOptimize(x.data());
    }
    unsetenv("KORVANE_THREADS");
    kv::useSimd(kv::supportedSimd().back());
}

std::string key(const Contender& c, int n) { return c.name + " n=" + std::to_string(n); }

void printTable(const std::map<std::string, double>& medians) {
    std::printf("\nmedian seconds\n| implementation |");
    for (int n : orders) std::printf(" n = %d |", n);
    std::printf("\n|---|");
    for (std::size_t i = 0; i < orders.size(); ++i) std::printf("---|");
    std::printf("\n");
    for (const Contender& c : contenders) {
        std::printf("| %s |", c.name.c_str());
        for (int n : orders) {
            const auto it = medians.find(key(c, n));
            if (it == medians.end())
                std::printf(" - |");
            else
                std::printf(" %.3g |", it->second);
        }
        std::printf("\n");
    }
    auto at = [&](const char* name, int n) {
        const auto it = medians.find(std::string(name) + " n=" + std::to_string(n));
        return it == medians.end() ? NAN : it->second;
    };
    auto ratio = [&](const char* a, const char* b, int n) { return at(a, n) / at(b, n); };
    std::printf("\nratios (targets in brackets)\n");
    for (auto [n, target] : {std::pair{16, "0.8"}, {64, "1.0"}, {128, "1.3"}, {2048, "4.4"}})
        std::printf("n = %d, korvane 1 thread / OpenBLAS 1 thread: %.2f (at most %s)\n", n,
                    ratio("korvane, 1 thread", "OpenBLAS, 1 thread", n), target);
    std::printf("n = 2048, korvane 1 thread with AVX2 / OpenBLAS 1 thread: %.2f\n",
                at("korvane, 1 thread, AVX2", 2048) / at("OpenBLAS, 1 thread", 2048));
    for (int n : {2048, 4096})
        std::printf("n = %d, korvane all cores / OpenBLAS all cores: %.2f (at most 1.6)\n", n,
                    ratio("korvane, all cores", "OpenBLAS, all cores", n));
    std::printf("n = 4096, korvane 1 thread / korvane all cores: %.2f (at least 12 on 15 cores; %d here)\n",
                ratio("korvane, 1 thread", "korvane, all cores", 4096), cores);
    // The same code runs in both below the threaded order: how far apart
    // they come out is the noise of this run.
    std::printf("n = 16, korvane all cores / korvane 1 thread (the same code): %.2f\n",
                ratio("korvane, all cores", "korvane, 1 thread", 16));
}

}  // namespace

// Enough repetitions of the short runs that their medians settle; few of
// the long ones, which settle by themselves.
int repetitionsAt(int n) { return n <= 256 ? 25 : n <= 2048 ? 5 : 3; }

int main(int argc, char** argv) {
    for (const Contender& c : contenders)
        for (int n : orders) {
            if (c.slow && n > slowPeersUpTo) continue;
            benchmark::RegisterBenchmark(key(c, n).c_str(), [&c, n](benchmark::State& s) { run(s, c, n); })
                ->Repetitions(repetitionsAt(n))
                ->MinTime(n <= 256 ? 0.05 : 0.5)
                ->ReportAggregatesOnly(true)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    // Interleaved unless the command line says otherwise: a later flag wins.
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printTable(reporter.seconds);
    benchmark::Shutdown();
}
