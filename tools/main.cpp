// korvane: the command-line face of the library.
//
//   korvane [--threads N] [--device cuda|emulator|opencl] invert [--gpu] IN [OUT]
//   korvane [--threads N] [--device cuda|emulator|opencl] check [--gpu] IN
//
// Matrices are read and written in the format their file name ends with:
// .npy, .mtx or text (IN or OUT of "-" is standard input or output, as
// text). `invert` writes the inverse and reports on standard error how the
// inversion went; `check` only reports, on standard output. Exit status: 0,
// 1 for a failure, 3 for an inverse that the library's check rejects.
#include "environment.h"
#include "korvane.h"
#include "matrix_files.h"
#include "residual.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr int inaccurateStatus = 3;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

const char* describe(int result) {
    switch (result) {
    case KORVANE_OK: return "success";
    case KORVANE_ENOMEM: return "not enough memory for the working matrix";
    case KORVANE_EINVAL: return "invalid arguments: the matrix is too large for this platform";
    case KORVANE_EDEVICE:
        return "the device path could not run (no usable CUDA or OpenCL device, or this build has none); "
               "--device emulator (KORVANE_DEVICE=emulator) runs the same kernels on the CPU";
    case KORVANE_EBREAKDOWN:
        return "the matrix is singular or needs row exchanges: the elimination produced infinities or NaNs";
    case KORVANE_EINACCURATE: return "inaccurate: fewer than two correct digits";
    default: return "unknown result code";
    }
}

struct Inversion {
    kvtool::Matrix a;
    std::vector<float> x;
    int result = KORVANE_OK;
    double seconds = 0.0;
};

bool invertFile(const std::string& in, bool gpu, Inversion& run) {
    try {
        run.a = kvtool::readMatrixFile(in);
    } catch (const kvtool::ParseError& e) {
        std::cerr << "korvane: " << in << ": " << e.what() << '\n';
        return false;
    }
    run.x.resize(run.a.values.size());
    const auto start = Clock::now();
    run.result = korvane(run.a.values.data(), run.x.data(), run.a.n, gpu ? 1 : 0);
    run.seconds = secondsSince(start);
    return true;
}

void warnInaccurate(const std::string& in) {
    std::cerr << "korvane: warning: " << in
              << ": the inverse is inaccurate (result -5): fewer than two of its digits are right, because the "
                 "matrix is ill-conditioned or needs row exchanges, which korvane does not make. Try a solver "
                 "that pivots or works in double precision, or reorder the rows so that the large elements lie "
                 "on the diagonal. The values were written all the same.\n";
}

int invert(const std::string& in, const std::string& out, bool gpu) {
    Inversion run;
    if (!invertFile(in, gpu, run)) return 1;
    if (run.result != KORVANE_OK && run.result != KORVANE_EINACCURATE) {
        std::cerr << "korvane: " << in << ": " << describe(run.result) << " (result " << run.result << ")\n";
        return 1;
    }
    const std::string to = out.empty() ? "-" : out;
    try {
        kvtool::writeMatrixFile(to, run.x.data(), run.a.n);
    } catch (const kvtool::ParseError& e) {
        std::cerr << "korvane: " << to << ": " << e.what() << '\n';
        return 1;
    }
    std::fprintf(stderr, "n %d, %s path, %.6f s, max|X*A*v - v| / max|v| %.3g\n", run.a.n, gpu ? "device" : "host",
                 run.seconds, kvtool::directionalResidual(run.a.values, run.x, run.a.n));
    if (run.result == KORVANE_EINACCURATE) {
        warnInaccurate(in);
        return inaccurateStatus;
    }
    return 0;
}

int check(const std::string& in, bool gpu, unsigned threads) {
    Inversion run;
    if (!invertFile(in, gpu, run)) return 1;
    std::printf("n %d, %s path, result %d (%s), inversion %.6f s", run.a.n, gpu ? "device" : "host", run.result,
                describe(run.result), run.seconds);
    if (run.result == KORVANE_OK || run.result == KORVANE_EBREAKDOWN || run.result == KORVANE_EINACCURATE) {
        const auto start = Clock::now();
        const double ax = kvtool::residual(run.a.values, run.x, run.a.n, threads);
        const double xa = kvtool::residual(run.x, run.a.values, run.a.n, threads);
        std::printf(", check %.6f s, max|A*X - I| %.3g, max|X*A - I| %.3g", secondsSince(start), ax, xa);
    }
    std::printf("\n");
    if (run.result == KORVANE_EINACCURATE) return inaccurateStatus;
    return run.result == KORVANE_OK ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Inverts a dense square matrix of floats."};
    app.require_subcommand(1);
    unsigned threads = 0;
    app.add_option("--threads", threads,
                   "threads for the host path and the residuals of check; 0 for every core (sets KORVANE_THREADS)");
    std::string device;
    app.add_option("--device", device, "back-end of the device path (sets KORVANE_DEVICE)")
        ->check(CLI::IsMember({"cuda", "emulator", "opencl"}));

    std::string in;
    std::string out;
    bool gpu = false;
    CLI::App* invertCommand = app.add_subcommand("invert", "Write the inverse of the matrix in IN to OUT");
    invertCommand->add_option("IN", in, "the matrix: .npy, .mtx or text; - for standard input")->required();
    invertCommand->add_option("OUT", out, "where to write the inverse, in the same formats; standard output if absent");
    invertCommand->add_flag("--gpu", gpu, "invert on the CUDA device instead of the host");

    CLI::App* checkCommand =
        app.add_subcommand("check", "Invert the matrix in IN and report the result, the time and the residuals");
    checkCommand->add_option("IN", in, "the matrix: .npy, .mtx or text; - for standard input")->required();
    checkCommand->add_flag("--gpu", gpu, "invert on the CUDA device instead of the host");

    CLI11_PARSE(app, argc, argv);
    // The residuals of `check` use the threads granted to the library.
    unsigned checkThreads = 1;
    if (app.count("--threads") > 0) {
        setenv("KORVANE_THREADS", std::to_string(threads).c_str(), 1);
        checkThreads = threads == 0 ? kvcommon::usableCpus() : threads;
    }
    if (!device.empty()) setenv("KORVANE_DEVICE", device.c_str(), 1);
    // The library cannot say that it ignored a setting; the program can.
    for (const std::string& setting : kvcommon::unusableSettings())
        std::cerr << "korvane: " << setting << " is not used: the default applies instead\n";
    return invertCommand->parsed() ? invert(in, out, gpu) : check(in, gpu, checkThreads);
}
