// Matrix files for the command-line program, in the format their name ends
// with, in any case: .npy (NumPy, float32 or float64; a 3-D array is a
// stack of matrices), .mtx (MatrixMarket "array real general"), .csv (text
// written with commas) or anything else as text, one row per line. "-" is
// standard input or output, in the format the caller names.
#pragma once

#include "matrix_text.h"

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

namespace kvtool {

enum class Format { text, csv, npy, mtx };

// The format of `path`: its ending's, or `standard` for "-".
Format formatOf(const std::string& path, Format standard);

// Reads a square matrix or, from a 3-D .npy array, a stack of them; throws
// ParseError when the file holds neither.
Matrix readMatrixFile(const std::string& path, Format standard = Format::text);

// Writes the matrix, or the stack (as .npy only); throws ParseError when
// the file cannot be written, and leaves no partial file.
void writeMatrixFile(const std::string& path, const Matrix& m, Format standard = Format::text);

// The header of a C-order float32 .npy file of that shape, as the program
// writes it.
std::string npyFloatHeader(const std::vector<std::size_t>& shape);

// MatrixMarket dense matrices: a header line, % comments, "rows columns",
// then the values column by column.
Matrix readMatrixMarket(std::istream& in);
void writeMatrixMarket(std::ostream& out, const float* values, int n);

}  // namespace kvtool
