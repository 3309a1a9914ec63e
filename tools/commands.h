// The program's subcommands, once the command line is parsed.
#pragma once

#include "matrix_files.h"

#include <string>

namespace kvtool {

struct Options {
    std::string in;
    std::string out;  // empty: standard output
    bool gpu = false;
    Format format = Format::text;  // of standard input and output
    unsigned checkThreads = 1;     // for the residuals of check, 0 for every CPU; at most the usable CPUs
};

// Exit statuses.
constexpr int exitFailure = 1;
constexpr int exitUsage = 2;
constexpr int exitInaccurate = 3;

// Writes the inverse of the matrix, or of each matrix of the stack, in
// o.in to o.out, and reports how the inversion went on standard error.
int invert(const Options& o);

// Inverts the matrix, or each matrix of the stack, in o.in and reports the
// results, the times and the residuals on standard output.
int check(const Options& o);

}  // namespace kvtool
