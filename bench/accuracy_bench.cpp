// What the accuracy check costs: korvane() against the path it calls, run
// interleaved, and the check alone. Ends with the medians and the ratios.
#include "GPU/gpuInvert.h"
#include "float_environment.h"
#include "host/accuracy.h"
#include "host/cpuInvert.h"
#include "korvane.h"

#include "../tests/matrices.h"

#include "median_reporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

struct Contender {
    std::string name;
    // x arrives with n * n elements and already holds an inverse of a: the check alone only reads
    // it, the other entries overwrite it.
    void (*run)(const std::vector<float>& a, std::vector<float>& x, int n);
};

const std::vector<Contender> contenders{
    // A path alone, under the floating-point settings the entry point sets.
    {"host path alone",
     [](const std::vector<float>& a, std::vector<float>& x, int n) {
         const kvfloat::StandardSettings settings;
         kv::cpuInvert(a.data(), x.data(), n);
     }},
    {"korvane(), host",
     [](const std::vector<float>& a, std::vector<float>& x, int n) { korvane(a.data(), x.data(), n, 0); }},
    {"device path alone",
     [](const std::vector<float>& a, std::vector<float>& x, int n) {
         const kvfloat::StandardSettings settings;
         kv::emu::gpuInvert(a.data(), x.data(), n);
     }},
    {"korvane(), device",
     [](const std::vector<float>& a, std::vector<float>& x, int n) { korvane(a.data(), x.data(), n, 1); }},
    {"check alone",
     [](const std::vector<float>& a, std::vector<float>& x, int n) {
         // The object is built, allocated and given its image of the input inside the timed call,
         // so its setup counts towards the cost of the check.
         kv::AccuracyCheck check;
         check.allocate(static_cast<std::size_t>(n));
         check.takeImage(a.data());
         benchmark::DoNotOptimize(check.passes(x.data()));
     }},
};

// Picks by a word in the name, which is why printTable can pass a bare "host" or "device" and get
// the orders of that path. The check's list is the union of the other two, so each row of the
// table has a check time to show.
std::vector<int> orders(const Contender& c) {
    if (c.name.find("device") != std::string::npos) return {16, 64, 128};
    if (c.name.find("check") != std::string::npos) return {16, 32, 64, 128, 256, 1024};
    return {16, 32, 64, 256, 1024};
}

// The benchmark's registered name and, through MedianReporter, the key of its median. printTable
// builds the same text by hand, for example "host path alone n=16", so a change here or to a
// contender's name must be repeated there or the rows vanish.
std::string key(const Contender& c, int n) { return c.name + " n=" + std::to_string(n); }

void run(benchmark::State& state, const Contender& c, int n) {
    const std::vector<float> a = kvtest::diagonallyDominant(n, 7);
    std::vector<float> x(a.size());
    kv::cpuInvert(a.data(), x.data(), n);  // the check alone judges a real inverse
    for (auto _ : state) {
        c.run(a, x, n);
        benchmark::DoNotOptimize(x.data());
    }
}

void printTable(const std::map<std::string, double>& medians) {
    // The medians are kept in seconds whatever unit the console shows, hence the factor 1e6. A
    // benchmark that did not run gives 0.0, which the loop below takes as the sign to leave the
    // row out.
    auto at = [&](const std::string& name, int n) {
        const auto it = medians.find(name + " n=" + std::to_string(n));
        return it == medians.end() ? 0.0 : it->second * 1e6;
    };
    std::printf("\nmedian microseconds; korvane() / path alone (at most 1.10 at n = 16, noise from n = 64)\n");
    std::printf("| path | n | path alone | korvane() | ratio | check alone |\n|---|---|---|---|---|---|\n");
    for (const char* path : {"host", "device"})
        for (int n : orders(Contender{path, nullptr})) {
            const double alone = at(std::string(path) + " path alone", n);
            const double whole = at(std::string("korvane(), ") + path, n);
            if (alone == 0.0 || whole == 0.0) continue;  // filtered out
            // With 50 microseconds for the path alone and 54 for korvane() the ratio printed is
            // 1.080. A check that was filtered out shows as 0 and does not drop the row.
            std::printf("| %s | %d | %.3g | %.3g | %.3f | %.3g |\n", path, n, alone, whole, whole / alone,
                        at("check alone", n));
        }
}

}  // namespace

int main(int argc, char** argv) {
    // Set before anything runs, so that korvane() with device 1 is compared on the emulator, which
    // "device path alone" calls directly. A KORVANE_THREADS inherited from the shell would change
    // what is measured.
    setenv("KORVANE_DEVICE", "emulator", 1);
    unsetenv("KORVANE_THREADS");
    for (const Contender& c : contenders)
        for (int n : orders(c))
            benchmark::RegisterBenchmark(key(c, n).c_str(), [&c, n](benchmark::State& s) { run(s, c, n); })
                ->Repetitions(15)
                ->ReportAggregatesOnly(true)
                ->Unit(benchmark::kMicrosecond)
                ->UseRealTime();
    // A against B needs them interleaved: later arguments may say otherwise.
    std::vector<char*> args{argv[0], const_cast<char*>("--benchmark_enable_random_interleaving=true")};
    args.insert(args.end(), argv + 1, argv + argc);
    // Initialize takes the flags it recognises out of args and lowers count to match.
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printTable(reporter.seconds);
    benchmark::Shutdown();
}
