// The peak resident size of one host-path call with input and output apart:
// `peak_memory [n]` (default 8192) inverts a well-conditioned matrix of
// order n through korvane() and prints getrusage's ru_maxrss before and
// after, beside the 12·n² bytes that A, X and the working left half take.
// Threads as KORVANE_THREADS says (one when it is unset).
#include "korvane.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

double peakMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

}  // namespace

int main(int argc, char** argv) {
    const long order = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 8192;
    if (order < 1 || order > 46000) {
        std::fprintf(stderr, "usage: peak_memory [n], 1 <= n <= 46000\n");
        return 2;
    }
    const auto n = static_cast<std::size_t>(order);
    const double before = peakMiB();
    // Diagonally dominant, so that the call succeeds; every page touched.
    std::vector<float> a(n * n), x(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            a[i * n + j] = i == j ? 2.0f * static_cast<float>(n) : static_cast<float>((i * 7 + j * 13) % 17) / 17.0f;
    std::memset(x.data(), 0, x.size() * sizeof(float));
    const int result = korvane(a.data(), x.data(), static_cast<int>(n), 0);
    const double peak = peakMiB();
    const double matrices = 12.0 * static_cast<double>(n) * static_cast<double>(n) / (1024.0 * 1024.0);
    std::printf("n = %zu, result %d\n", n, result);
    std::printf("peak resident size: %.1f MiB (before the matrices: %.1f MiB)\n", peak, before);
    std::printf("12·n² (A, X, the working left half): %.1f MiB; beyond it: %.1f MiB\n", matrices, peak - matrices);
    return result == KORVANE_OK ? 0 : 1;
}
