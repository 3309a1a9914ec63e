// Any bytes as a text matrix: a square matrix or a ParseError, nothing else.
#include "matrix_text.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    try {
        const kvtool::Matrix m = kvtool::readMatrix(in);
        if (m.n <= 0 || m.values.size() != std::size_t(m.n) * std::size_t(m.n)) std::abort();
    } catch (const kvtool::ParseError&) {
    }
    return 0;
}
