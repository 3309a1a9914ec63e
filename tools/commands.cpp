/*
 * Runs an inversion from input to report. Both commands read the matrix or stack through a shared
 * helper that refuses non-finite values, makes room for the inverse and calls the library once per
 * matrix, leaving the outcome in one Inversion. One command then writes the inverses and adds a
 * cheap accuracy estimate; the other writes no inverse and prints full residuals for each matrix.
 * Failures come back as text, so the caller can stop the status line before it prints them.
 */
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
#include <sstream>
#include <vector>

namespace kvtool {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

const char* pathName(bool gpu) { return gpu ? "device" : "host"; }

// "(2, 3)" or "[1, 0]", as numpy prints a shape or an index.
std::string listed(const std::vector<std::size_t>& values, char open, char close) {
    std::string text(1, open);
    for (std::size_t i = 0; i < values.size(); ++i) text += (i > 0 ? ", " : "") + std::to_string(values[i]);
    return text + close;
}

// The matrix or stack read, its inverse, and how the inversion of each
// matrix went.
struct Inversion {
    // Both hold their matrices one after another in a single values array, matrix k starting at k
    // * size(). After a completed invertFile, results and seconds have one entry per matrix in the
    // same order.
    Matrix a;
    Matrix x;
    std::vector<int> results;
    std::vector<double> seconds;

    // Elements in one matrix, multiplied as size_t because n * n can exceed int.
    std::size_t size() const { return static_cast<std::size_t>(a.n) * static_cast<std::size_t>(a.n); }
    std::vector<float> matrix(const Matrix& m, std::size_t k) const {
        const auto first = m.values.begin() + static_cast<std::ptrdiff_t>(k * size());
        return {first, first + static_cast<std::ptrdiff_t>(size())};
    }
    // "matrix 2 of 5: " in a stack, "matrix [1, 0] of (2, 3): " in one of
    // more dimensions (numpy's index), nothing for a lone matrix.
    std::string which(std::size_t k) const {
        if (!a.stacked()) return "";
        if (a.leading.size() == 1) return "matrix " + std::to_string(k + 1) + " of " + std::to_string(a.count()) + ": ";
        std::vector<std::size_t> index(a.leading.size());
        // Peels off the last dimension first, since it varies fastest. For leading (2, 3) and k =
        // 3: 3 % 3 = 0 and k becomes 1, then 1 % 2 = 1, giving [1, 0].
        for (std::size_t d = index.size(); d-- > 0; k /= a.leading[d]) index[d] = k % a.leading[d];
        return "matrix " + listed(index, '[', ']') + " of " + listed(a.leading, '(', ')') + ": ";
    }
};

// An inaccurate inverse is still a computed one: it is written or measured like a good one and
// reported through its own exit status.
bool fails(int result) { return result != KORVANE_OK && result != KORVANE_EINACCURATE; }

// The library would turn NaNs or infinities into a breakdown or an
// inaccurate result; what the input holds instead, or "".
std::string nonFinite(const Inversion& run) {
    const auto& values = run.a.values;
    for (std::size_t i = 0; i < values.size(); ++i)
        if (!std::isfinite(values[i])) {
            const auto n = static_cast<std::size_t>(run.a.n);
            // Position inside its own matrix. With n = 3, value 14 is in the second matrix at
            // offset 5, reported as row 2, column 3. With n = 0 there are no values, so the loop
            // body never divides by zero.
            const std::size_t at = i % run.size();
            std::ostringstream text;
            text << run.which(i / run.size()) << "the matrix holds " << values[i] << " at row " << at / n + 1
                 << ", column " << at % n + 1 << ": only finite matrices can be inverted";
            return text.str();
        }
    return "";
}

// Reads o.in and inverts each matrix of it, one call of the library each;
// what stopped it, or "". Prints nothing: the status line is showing.
std::string invertFile(const Options& o, Inversion& run, StatusLine& status) {
    try {
        run.a = readMatrixFile(o.in, o.format);
    } catch (const ParseError& e) {
        return e.what();
    } catch (const std::bad_alloc&) {
        return "not enough memory to read the matrix";
    }
    if (const std::string found = nonFinite(run); !found.empty()) return found;
    try {
        // The copy gives the inverse its shape, leading dimensions included, and its storage; the
        // library calls below then write over the values. It comes after the finite check, so
        // refused input never costs this second allocation.
        run.x = run.a;
    } catch (const std::bad_alloc&) {
        return "not enough memory for the inverse: " + std::to_string(4 * run.a.values.size()) +
               " bytes beside the matrix's own";
    }
    status.describe("inverting order " + std::to_string(run.a.n) + " on the " + pathName(o.gpu) + " path");
    for (std::size_t k = 0; k < run.a.count(); ++k) {
        const auto start = Clock::now();
        // A failed matrix does not end the loop, so results stays aligned with the matrices and
        // check can report on every one. The caller decides what a failure means.
        run.results.push_back(korvane(run.a.values.data() + k * run.size(), run.x.values.data() + k * run.size(),
                                      run.a.n, o.gpu ? 1 : 0));
        run.seconds.push_back(secondsSince(start));
    }
    return "";
}

}  // namespace

int invert(const Options& o) {
    StatusLine status(StatusLine::standardErrorIfTerminal(), "reading " + o.in);
    Inversion run;
    if (const std::string failure = invertFile(o, run, status); !failure.empty()) {
        status.stop();
        std::cerr << "korvane: " << o.in << ": " << failure << '\n';
        return exitFailure;
    }
    // All results are looked at before anything is written: one failed matrix in a stack means no
    // output at all, and the first failure is the one named.
    for (std::size_t k = 0; k < run.a.count(); ++k)
        if (fails(run.results[k])) {
            status.stop();
            std::cerr << "korvane: " << o.in << ": " << run.which(k) << explain(run.results[k], run.a.n)
                      << " (result " << run.results[k] << ")\n";
            return exitFailure;
        }
    // From here "-" stands for an absent name, both for choosing the format and in messages.
    const std::string out = o.out.empty() ? "-" : o.out;
    status.describe("writing " + out);
    try {
        writeMatrixFile(out, run.x, o.format);
    } catch (const ParseError& e) {
        status.stop();
        std::cerr << "korvane: " << out << ": " << e.what() << '\n';
        return exitFailure;
    }
    status.describe("estimating the accuracy");
    double seconds = 0.0;
    double worst = 0.0;
    std::vector<double> estimates;
    for (std::size_t k = 0; k < run.a.count(); ++k) {
        seconds += run.seconds[k];
        // Takes copies of both matrices, so this step needs memory beyond the stack itself. It
        // runs after the output is written, and running out of memory here leaves that output in
        // place.
        estimates.push_back(directionalResidual(run.matrix(run.a, k), run.matrix(run.x, k), run.a.n));
        worst = worse(estimates.back(), worst);
    }
    status.stop();
    const std::string matrices = run.a.stacked() ? ", " + std::to_string(run.a.count()) + " matrices" : "";
    std::fprintf(stderr, "n %d%s, %s path, %.6f s, max|X*A*v - v| / max|v| %.3g\n", run.a.n, matrices.c_str(),
                 pathName(o.gpu), seconds, worst);
    int exitStatus = 0;
    // Warnings wait until after the summary. One inaccurate matrix is enough to change the exit
    // status of the whole stack, though every inverse has been written.
    for (std::size_t k = 0; k < run.a.count(); ++k)
        if (run.results[k] == KORVANE_EINACCURATE) {
            std::cerr << "korvane: warning: " << o.in << ": " << run.which(k) << inaccurateWarning(estimates[k])
                      << '\n';
            exitStatus = exitInaccurate;
        }
    return exitStatus;
}

int check(const Options& o) {
    StatusLine status(StatusLine::standardErrorIfTerminal(), "reading " + o.in);
    Inversion run;
    if (const std::string failure = invertFile(o, run, status); !failure.empty()) {
        status.stop();
        std::cerr << "korvane: " << o.in << ": " << failure << '\n';
        return exitFailure;
    }
    status.describe("checking the inverse");
    const unsigned usable = kvcommon::usableCpus();
    // Zero asks for every usable CPU and larger requests are capped: 8 on a machine with 4 usable
    // CPUs gives 4.
    const unsigned threads = o.checkThreads == 0 ? usable : std::min(o.checkThreads, usable);
    // Every line is made before the first is printed, while the status line
    // shows.
    std::vector<std::string> lines;
    bool inaccurate = false;
    bool failed = false;
    for (std::size_t k = 0; k < run.a.count(); ++k) {
        const int result = run.results[k];
        char line[512];
        int length = std::snprintf(line, sizeof line, "%sn %d, %s path, result %d (%s), inversion %.6f s",
                                   run.which(k).c_str(), run.a.n, pathName(o.gpu), result,
                                   explain(result, run.a.n).c_str(), run.seconds[k]);
        // snprintf returns the length the full text would have had, not what it stored. A line of
        // 600 characters is therefore cut to the 511 that fit, instead of reading past the buffer.
        std::string text(line, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof line - 1));
        // A breakdown still leaves computed values in x, so its residuals are worth printing even
        // though it counts as a failure. For other failures the residuals are left out.
        if (result == KORVANE_OK || result == KORVANE_EBREAKDOWN || result == KORVANE_EINACCURATE) {
            const auto a = run.matrix(run.a, k);
            const auto x = run.matrix(run.x, k);
            const auto start = Clock::now();
            const double ax = residual(a, x, run.a.n, threads);
            const double xa = residual(x, a, run.a.n, threads);
            const double error = errorEstimate(a, x, run.a.n);
            // The residuals and the estimate are finished in the statements above, so the time
            // taken here covers all three as well as the copying of neither matrix.
            length = std::snprintf(line, sizeof line,
                                   ", check %.6f s, max|A*X - I| %.3g, max|X*A - I| %.3g, "
                                   "error estimate max|X*A*X*v - X*v| / max|X*v| %.3g",
                                   secondsSince(start), ax, xa, error);
            text.append(line, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof line - 1));
        }
        lines.push_back(text);
        inaccurate = inaccurate || result == KORVANE_EINACCURATE;
        failed = failed || fails(result);
    }
    // The loop above adds no line for an empty stack, so the shape is reported instead. Leading
    // (0) with n = 3 prints as (0, 3, 3), and the exit status is 0.
    if (run.a.count() == 0) {
        std::vector<std::size_t> shape = run.a.leading;
        shape.insert(shape.end(), 2, static_cast<std::size_t>(run.a.n));
        lines.push_back("no matrix: the stack of shape " + listed(shape, '(', ')') + " is empty");
    }
    status.stop();
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
    // Failure outranks inaccuracy: a stack with one of each exits with 1, not 3.
    return failed ? exitFailure : inaccurate ? exitInaccurate : 0;
}

}  // namespace kvtool
