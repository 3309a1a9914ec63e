#include "matrix_files.h"

#include "npy.h"
#include "output_file.h"

#include <xtensor/xadapt.hpp>
#include <xtensor/xnpy.hpp>

#include <fstream>
#include <iostream>

namespace kvtool {

namespace {

bool endsWith(const std::string& text, const std::string& ending) {
    return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

Matrix readNpyMatrix(const std::string& path) {
    NpyArray array = readNpyFile(path);
    if (array.shape.size() != 2) throw ParseError("not a matrix: " + std::to_string(array.shape.size()) + " dimensions");
    const std::size_t rows = array.shape[0];
    const std::size_t columns = array.shape[1];
    if (rows == 0 || columns == 0) throw ParseError("no matrix: the array is empty");
    if (rows != columns)
        throw ParseError("not square: " + std::to_string(rows) + " rows of " + std::to_string(columns) + " values");
    if (rows > 46340) throw ParseError("too large: " + std::to_string(rows) + " rows");
    return Matrix{static_cast<int>(rows), std::move(array.values)};
}

// The stream form of xt::dump_npy, so that every write is checked.
void writeNpy(std::ostream& out, const float* values, int n) {
    const auto un = static_cast<std::size_t>(n);
    const std::vector<std::size_t> shape{un, un};
    xt::detail::dump_npy_stream(out, xt::adapt(values, un * un, xt::no_ownership(), shape));
}

}  // namespace

Matrix readMatrixFile(const std::string& path) {
    if (path == "-") return readMatrix(std::cin);
    if (endsWith(path, ".npy")) return readNpyMatrix(path);
    std::ifstream file(path);
    if (!file) throw ParseError("cannot open for reading");
    return endsWith(path, ".mtx") ? readMatrixMarket(file) : readMatrix(file);
}

void writeMatrixFile(const std::string& path, const float* values, int n) {
    if (path == "-") return writeStandardOutput([&](std::ostream& out) { writeMatrix(out, values, n); });
    writeFileWhole(path, [&](std::ostream& out) {
        if (endsWith(path, ".npy"))
            writeNpy(out, values, n);
        else if (endsWith(path, ".mtx"))
            writeMatrixMarket(out, values, n);
        else
            writeMatrix(out, values, n);
    });
}

}  // namespace kvtool
