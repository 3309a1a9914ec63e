// The host path, through the entry point with its accuracy check, against
// the plain inverter it reproduces bit for bit and against OpenBLAS and
// Eigen, at n = 16 to 2048. Ends with a table of the medians and the ratios
// that the targets are stated in.
#include "environment.h"
#include "host/rowKernels.h"
#include "korvane.h"
#include "peers.h"

#include "../tests/matrices.h"
#include "../tests/plain_inverter.h"

#include "median_reporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

const std::vector<int> orders{16, 64, 256, 1024, 2048};
// What KORVANE_THREADS=0 takes: the CPUs this process may use.
const int cores = static_cast<int>(kvcommon::usableCpus());

struct Contender {
    std::string name;
    void (*invert)(const std::vector<float>& a, std::vector<float>& x, int n);
};

void invert(const std::vector<float>& a, std::vector<float>& x, int n) { korvane(a.data(), x.data(), n, 0); }

const std::vector<Contender> contenders{
    {"korvane, 1 thread",
     [](const std::vector<float>& a, std::vector<float>& x, int n) {
         unsetenv("KORVANE_THREADS");
         invert(a, x, n);
     }},
    // What a processor without AVX-512 gets.
    {"korvane, 1 thread, AVX2",
     [](const std::vector<float>& a, std::vector<float>& x, int n) {
         unsetenv("KORVANE_THREADS");
         kv::useSimd(kv::Simd::avx2);
         invert(a, x, n);
         kv::useSimd(kv::supportedSimd().back());
     }},
    {"korvane, all cores",
     [](const std::vector<float>& a, std::vector<float>& x, int n) {
         setenv("KORVANE_THREADS", "0", 1);
         invert(a, x, n);
         unsetenv("KORVANE_THREADS");
     }},
    {"plain inverter", [](const std::vector<float>& a, std::vector<float>& x, int n) { x = kvtest::plainInverse(a, n); }},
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
    {"Eigen inverse()", [](const std::vector<float>& a, std::vector<float>& x, int n) { peers::eigenInverse(a.data(), x.data(), n); }},
};

void run(benchmark::State& state, const Contender& c, int n) {
    const std::vector<float> a = kvtest::diagonallyDominant(n, 7);
    std::vector<float> x(a.size());
    for (auto _ : state) {
        c.invert(a, x, n);
        benchmark::DoNotOptimize(x.data());
    }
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
        return it == medians.end() ? 0.0 : it->second;
    };
    std::printf("\nratios (targets in brackets)\n");
    const double blas1 = at("OpenBLAS, 1 thread", 2048);
    std::printf("n = 16, korvane 1 thread / OpenBLAS 1 thread: %.2f (at most 1)\n",
                at("korvane, 1 thread", 16) / at("OpenBLAS, 1 thread", 16));
    std::printf("n = 64, korvane 1 thread / OpenBLAS 1 thread: %.2f (at most 1.5)\n",
                at("korvane, 1 thread", 64) / at("OpenBLAS, 1 thread", 64));
    std::printf("n = 2048, korvane 1 thread / OpenBLAS 1 thread: %.2f (at most 5)\n",
                at("korvane, 1 thread", 2048) / blas1);
    std::printf("n = 2048, korvane 1 thread with AVX2 / OpenBLAS 1 thread: %.2f (at most 7.5)\n",
                at("korvane, 1 thread, AVX2", 2048) / blas1);
    std::printf("n = 2048, korvane all cores / OpenBLAS all cores: %.2f (at most 2)\n",
                at("korvane, all cores", 2048) / at("OpenBLAS, all cores", 2048));
    std::printf("n = 2048, korvane 1 thread / korvane all cores: %.2f (at least 12 on 15 cores; %d here)\n",
                at("korvane, 1 thread", 2048) / at("korvane, all cores", 2048), cores);
}

}  // namespace

int main(int argc, char** argv) {
    for (const Contender& c : contenders)
        for (int n : orders)
            benchmark::RegisterBenchmark(key(c, n).c_str(), [&c, n](benchmark::State& s) { run(s, c, n); })
                ->Repetitions(3)
                ->ReportAggregatesOnly(true)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printTable(reporter.seconds);
    benchmark::Shutdown();
}
