// NumPy .npy arrays of float32 or float64, little- or big-endian, in C or
// Fortran order, versions 1 to 3. The header is checked against the bytes
// present before anything is allocated for the data.
#pragma once

#include "matrix_text.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace kvtool {

struct NpyArray {
    std::vector<std::size_t> shape;
    std::vector<float> values;  // in C order, float64 rounded to float32
};

// Reads the array that the `bytes` bytes of `in` hold, all of them; throws
// ParseError when they hold none.
NpyArray readNpy(std::istream& in, std::uint64_t bytes);

// The same, from a file.
NpyArray readNpyFile(const std::string& path);

}  // namespace kvtool
