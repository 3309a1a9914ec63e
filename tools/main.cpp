// korvane: the command-line face of the library.
//
//   korvane invert [--gpu] IN [OUT]
//
// reads a matrix as text (IN of "-" is standard input), writes its inverse
// as text to OUT or standard output, and reports on standard error how the
// inversion went.
#include "korvane.h"
#include "matrix_text.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

const char* describe(int result) {
    switch (result) {
    case KORVANE_ENOMEM: return "not enough memory for the working matrix";
    case KORVANE_EINVAL: return "invalid arguments: the matrix is too large for this platform";
    case KORVANE_EDEVICE: return "the device path could not run (no CUDA device, or this build has none)";
    case KORVANE_EBREAKDOWN:
        return "the matrix is singular or needs row exchanges: the elimination produced infinities or NaNs";
    default: return "unknown result code";
    }
}

// max |A X - I| over all elements, in double.
double residual(const std::vector<float>& a, const std::vector<float>& x, int n) {
    const auto un = static_cast<std::size_t>(n);
    double worst = 0.0;
    for (std::size_t i = 0; i < un; ++i)
        for (std::size_t j = 0; j < un; ++j) {
            double sum = i == j ? -1.0 : 0.0;
            for (std::size_t k = 0; k < un; ++k) sum += double(a[i * un + k]) * double(x[k * un + j]);
            worst = std::max(worst, std::abs(sum));
        }
    return worst;
}

kvtool::Matrix load(const std::string& path) {
    if (path == "-") return kvtool::readMatrix(std::cin);
    std::ifstream file(path);
    if (!file) throw kvtool::ParseError("cannot open for reading");
    return kvtool::readMatrix(file);
}

int invert(const std::string& in, const std::string& out, bool gpu) {
    kvtool::Matrix a;
    try {
        a = load(in);
    } catch (const kvtool::ParseError& e) {
        std::cerr << "korvane: " << in << ": " << e.what() << '\n';
        return 1;
    }

    std::vector<float> x(a.values.size());
    const auto start = std::chrono::steady_clock::now();
    const int result = korvane(a.values.data(), x.data(), a.n, gpu ? 1 : 0);
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    if (result != KORVANE_OK) {
        std::cerr << "korvane: " << in << ": " << describe(result) << " (result " << result << ")\n";
        return 1;
    }

    if (out.empty()) {
        kvtool::writeMatrix(std::cout, x.data(), a.n);
    } else {
        std::ofstream file(out);
        kvtool::writeMatrix(file, x.data(), a.n);
        if (!file.flush()) {
            std::cerr << "korvane: " << out << ": cannot write\n";
            return 1;
        }
    }
    std::fprintf(stderr, "n %d, %s path, %.6f s, max|A*X - I| %.3g\n", a.n, gpu ? "device" : "host",
                 seconds.count(), residual(a.values, x, a.n));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Inverts a dense square matrix of floats."};
    app.require_subcommand(1);

    CLI::App* invertCommand = app.add_subcommand("invert", "Write the inverse of the matrix in IN to OUT");
    std::string in;
    std::string out;
    bool gpu = false;
    invertCommand->add_option("IN", in, "matrix as text, one row per line; - for standard input")->required();
    invertCommand->add_option("OUT", out, "where to write the inverse; standard output if absent");
    invertCommand->add_flag("--gpu", gpu, "invert on the CUDA device instead of the host");

    CLI11_PARSE(app, argc, argv);
    return invert(in, out, gpu);
}
