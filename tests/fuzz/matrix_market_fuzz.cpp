// Any bytes as a MatrixMarket file: a square matrix or a ParseError.
#include "matrix_files.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    try {
        const kvtool::Matrix m = kvtool::readMatrixMarket(in);
        if (m.n <= 0 || m.values.size() != std::size_t(m.n) * std::size_t(m.n)) std::abort();
    } catch (const kvtool::ParseError&) {
    }
    return 0;
}
