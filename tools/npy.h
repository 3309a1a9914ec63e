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

// Where and how a .npy file holds its array.
struct NpyLayout {
    bool bigEndian = false;
    std::size_t itemBytes = 0;  // 4 or 8
    bool fortranOrder = false;
    std::vector<std::size_t> shape;
    std::uint64_t dataOffset = 0;  // bytes of magic string and header
};

struct NpyArray {
    std::vector<std::size_t> shape;
    std::vector<float> values;  // in C order, float64 rounded to float32
};

// Reads the array that the `bytes` bytes of `in` hold, all of them; throws
// ParseError when they hold none.
NpyArray readNpy(std::istream& in, std::uint64_t bytes);

// The same, from a file.
NpyArray readNpyFile(const std::string& path);

// Reads the header of the array that the `bytes` bytes of `in` hold and
// checks that the data fills the rest exactly; throws ParseError otherwise.
NpyLayout readNpyLayout(std::istream& in, std::uint64_t bytes);

// The same, from a file.
NpyLayout readNpyFileLayout(const std::string& path);

// `count` items in the layout's type and byte order as floats, float64
// rounded to float32; reorders the bytes of `items` in place.
void decodeNpyItems(unsigned char* items, std::size_t count, const NpyLayout& layout, float* values);

}  // namespace kvtool
