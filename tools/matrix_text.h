// Matrices as text: one row per line, numbers separated by spaces, tabs or
// commas. Blank lines are skipped, and so is what follows a '#' on a line.
#pragma once

#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvtool {

// One n x n matrix, or a stack of them of shape (leading..., n, n), as a
// .npy array of three or more dimensions holds them. Any dimension may be
// 0: an empty array.
struct Matrix {
    int n = 0;
    std::vector<float> values;           // row-major, count() * n * n
    std::vector<std::size_t> leading{};  // the stack's shape before (n, n); empty for one matrix

    bool stacked() const { return !leading.empty(); }
    std::size_t count() const {
        std::size_t c = 1;
        for (const std::size_t d : leading) c *= d;
        return c;
    }
};

// The largest order read: n·n must fit a 32-bit signed index.
constexpr std::size_t maxOrder = 46340;

// The message for an order above maxOrder.
std::string tooLarge(std::size_t n);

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
