#include "commands.h"

#include "environment.h"
#include "korvane.h"
#include "messages.h"
#include "residual.h"
#include "status_line.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <new>
#include <vector>

namespace kvtool {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

const char* pathName(bool gpu) { return gpu ? "device" : "host"; }

// The matrix or stack read, its inverse, and how the inversion of each
// matrix went.
struct Inversion {
    Matrix a;
    Matrix x;
    std::vector<int> results;
    std::vector<double> seconds;

    std::size_t size() const { return static_cast<std::size_t>(a.n) * static_cast<std::size_t>(a.n); }
    std::vector<float> matrix(const Matrix& m, std::size_t k) const {
        const auto first = m.values.begin() + static_cast<std::ptrdiff_t>(k * size());
        return {first, first + static_cast<std::ptrdiff_t>(size())};
    }
    // "matrix 2 of 5: " in a stack, nothing for a lone matrix.
    std::string which(std::size_t k) const {
        if (!a.stacked) return "";
        return "matrix " + std::to_string(k + 1) + " of " + std::to_string(a.count) + ": ";
    }
};

bool fails(int result) { return result != KORVANE_OK && result != KORVANE_EINACCURATE; }

// The library would turn NaNs or infinities into a breakdown or an
// inaccurate result; say what the input holds instead.
bool isFinite(const Inversion& run, const std::string& in) {
    const auto& values = run.a.values;
    for (std::size_t i = 0; i < values.size(); ++i)
        if (!std::isfinite(values[i])) {
            const auto n = static_cast<std::size_t>(run.a.n);
            const std::size_t at = i % run.size();
            std::cerr << "korvane: " << in << ": " << run.which(i / run.size()) << "the matrix holds " << values[i]
                      << " at row " << at / n + 1 << ", column " << at % n + 1
                      << ": only finite matrices can be inverted\n";
            return false;
        }
    return true;
}

// Reads o.in and inverts each matrix of it, one call of the library each.
bool invertFile(const Options& o, Inversion& run) {
    try {
        run.a = readMatrixFile(o.in, o.format);
    } catch (const ParseError& e) {
        std::cerr << "korvane: " << o.in << ": " << e.what() << '\n';
        return false;
    } catch (const std::bad_alloc&) {
        std::cerr << "korvane: " << o.in << ": not enough memory to read the matrix\n";
        return false;
    }
    if (!isFinite(run, o.in)) return false;
    try {
        run.x = run.a;
    } catch (const std::bad_alloc&) {
        std::cerr << "korvane: " << o.in << ": not enough memory for the inverse: " << 4 * run.a.values.size()
                  << " bytes beside the matrix's own\n";
        return false;
    }
    const StatusLine status(StatusLine::standardErrorIfTerminal(),
                            "inverting order " + std::to_string(run.a.n) + " on the " + pathName(o.gpu) + " path");
    for (std::size_t k = 0; k < run.a.count; ++k) {
        const auto start = Clock::now();
        run.results.push_back(korvane(run.a.values.data() + k * run.size(), run.x.values.data() + k * run.size(),
                                      run.a.n, o.gpu ? 1 : 0));
        run.seconds.push_back(secondsSince(start));
    }
    return true;
}

}  // namespace

int invert(const Options& o) {
    Inversion run;
    if (!invertFile(o, run)) return exitFailure;
    for (std::size_t k = 0; k < run.a.count; ++k)
        if (fails(run.results[k])) {
            std::cerr << "korvane: " << o.in << ": " << run.which(k) << explain(run.results[k], run.a.n)
                      << " (result " << run.results[k] << ")\n";
            return exitFailure;
        }
    const std::string out = o.out.empty() ? "-" : o.out;
    try {
        writeMatrixFile(out, run.x, o.format);
    } catch (const ParseError& e) {
        std::cerr << "korvane: " << out << ": " << e.what() << '\n';
        return exitFailure;
    }
    double seconds = 0.0;
    double estimate = 0.0;
    for (std::size_t k = 0; k < run.a.count; ++k) {
        seconds += run.seconds[k];
        estimate = worse(estimate, directionalResidual(run.matrix(run.a, k), run.matrix(run.x, k), run.a.n));
    }
    const std::string matrices = run.a.stacked ? ", " + std::to_string(run.a.count) + " matrices" : "";
    std::fprintf(stderr, "n %d%s, %s path, %.6f s, max|X*A*v - v| / max|v| %.3g\n", run.a.n, matrices.c_str(),
                 pathName(o.gpu), seconds, estimate);
    int status = 0;
    for (std::size_t k = 0; k < run.a.count; ++k)
        if (run.results[k] == KORVANE_EINACCURATE) {
            std::cerr << "korvane: warning: " << o.in << ": " << run.which(k) << inaccurateWarning() << '\n';
            status = exitInaccurate;
        }
    return status;
}

int check(const Options& o) {
    Inversion run;
    if (!invertFile(o, run)) return exitFailure;
    const unsigned usable = kvcommon::usableCpus();
    const unsigned threads = o.checkThreads == 0 ? usable : std::min(o.checkThreads, usable);
    bool inaccurate = false;
    bool failed = false;
    for (std::size_t k = 0; k < run.a.count; ++k) {
        const int result = run.results[k];
        std::printf("%sn %d, %s path, result %d (%s), inversion %.6f s", run.which(k).c_str(), run.a.n,
                    pathName(o.gpu), result, explain(result, run.a.n).c_str(), run.seconds[k]);
        if (result == KORVANE_OK || result == KORVANE_EBREAKDOWN || result == KORVANE_EINACCURATE) {
            const auto a = run.matrix(run.a, k);
            const auto x = run.matrix(run.x, k);
            const auto start = Clock::now();
            const double ax = residual(a, x, run.a.n, threads);
            const double xa = residual(x, a, run.a.n, threads);
            std::printf(", check %.6f s, max|A*X - I| %.3g, max|X*A - I| %.3g", secondsSince(start), ax, xa);
        }
        std::printf("\n");
        inaccurate = inaccurate || result == KORVANE_EINACCURATE;
        failed = failed || fails(result);
    }
    return failed ? exitFailure : inaccurate ? exitInaccurate : 0;
}

}  // namespace kvtool
