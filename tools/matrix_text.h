// Matrices as text: one row per line, numbers separated by spaces, tabs or
// commas. Blank lines are skipped, and so is what follows a '#' on a line.
#pragma once

#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvtool {

// One n x n matrix, or a stack of `count` of them (shape (count, n, n)
// when `stacked`, as a 3-D .npy array holds them).
struct Matrix {
    int n = 0;
    std::vector<float> values;  // row-major, count * n * n
    std::size_t count = 1;
    bool stacked = false;
};

// What is wrong with a matrix text, with the line and column where it is.
struct ParseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The float nearest to the number that token spells (one sign, '+' or '-',
// allowed; a magnitude below the smallest float reads as a zero); throws
// ParseError, its message starting with `where`, when it spells none or
// one beyond the largest float.
float parseFloat(const std::string& token, const std::string& where);

// Reads a square matrix; throws ParseError when the text is not one.
Matrix readMatrix(std::istream& in);

// Writes n x n values with 9 significant digits, enough to read back the
// same floats, `separator` between the values of a row.
void writeMatrix(std::ostream& out, const float* values, int n, char separator = ' ');

}  // namespace kvtool
