// Matrix files for the command-line program, in the format their name ends
// with: .npy (NumPy, float32 or float64), .mtx (MatrixMarket "array real
// general") or anything else as text, one row per line. "-" is standard
// input or output, as text.
#pragma once

#include "matrix_text.h"

#include <iosfwd>
#include <string>

namespace kvtool {

// Reads a square matrix; throws ParseError when the file holds none.
Matrix readMatrixFile(const std::string& path);

// Writes the n x n values; throws ParseError when the file cannot be
// written.
void writeMatrixFile(const std::string& path, const float* values, int n);

// MatrixMarket dense matrices: a header line, % comments, "rows columns",
// then the values column by column.
Matrix readMatrixMarket(std::istream& in);
void writeMatrixMarket(std::ostream& out, const float* values, int n);

}  // namespace kvtool
