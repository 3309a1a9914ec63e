#include "matrix_files.h"

#include "npy.h"
#include "output_file.h"

#include <xtensor/xadapt.hpp>
#include <xtensor/xnpy.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace kvtool {

namespace {

bool endsWith(const std::string& text, const std::string& ending) {
    if (text.size() < ending.size()) return false;
    return std::equal(ending.begin(), ending.end(), text.end() - static_cast<std::ptrdiff_t>(ending.size()),
                      [](char e, char t) { return e == std::tolower(static_cast<unsigned char>(t)); });
}

// A matrix from a 2-D array, a stack from a 3-D one.
Matrix fromNpy(NpyArray array) {
    const MatrixShape shape = matrixShape(array.shape, 46340);
    return Matrix{static_cast<int>(shape.n), std::move(array.values), shape.count, shape.stacked};
}

// Standard input cannot tell its size: it is read whole first.
NpyArray readNpyStream(std::istream& in) {
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    std::istringstream stream(bytes);
    return readNpy(stream, bytes.size());
}

// The stream form of xt::dump_npy, so that every write is checked.
void writeNpy(std::ostream& out, const Matrix& m) {
    const auto n = static_cast<std::size_t>(m.n);
    std::vector<std::size_t> shape{n, n};
    if (m.stacked) shape.insert(shape.begin(), m.count);
    xt::detail::dump_npy_stream(out, xt::adapt(m.values.data(), m.values.size(), xt::no_ownership(), shape));
}

void write(std::ostream& out, const Matrix& m, Format format) {
    switch (format) {
    case Format::npy: return writeNpy(out, m);
    case Format::mtx: return writeMatrixMarket(out, m.values.data(), m.n);
    case Format::text: return writeMatrix(out, m.values.data(), m.n);
    case Format::csv: return writeMatrix(out, m.values.data(), m.n, ',');
    }
}

}  // namespace

MatrixShape matrixShape(const std::vector<std::size_t>& shape, std::size_t largest) {
    const std::size_t dimensions = shape.size();
    if (dimensions != 2 && dimensions != 3)
        throw ParseError("not a matrix or a stack of matrices: " + std::to_string(dimensions) + " dimensions");
    const std::size_t rows = shape[dimensions - 2];
    const std::size_t columns = shape[dimensions - 1];
    const std::size_t count = dimensions == 3 ? shape[0] : 1;
    if (rows == 0 || columns == 0 || count == 0) throw ParseError("no matrix: the array is empty");
    if (rows != columns)
        throw ParseError("not square: " + std::to_string(rows) + " rows of " + std::to_string(columns) + " values");
    if (rows > largest) throw ParseError("too large: " + std::to_string(rows) + " rows");
    return {rows, count, dimensions == 3};
}

std::string npyFloatHeader(const std::vector<std::size_t>& shape) {
    std::ostringstream out;
    xt::detail::write_header(out, xt::detail::build_typestring<float>(), false, shape);
    return out.str();
}

Format formatOf(const std::string& path, Format standard) {
    if (path == "-") return standard;
    if (endsWith(path, ".npy")) return Format::npy;
    if (endsWith(path, ".mtx")) return Format::mtx;
    if (endsWith(path, ".csv")) return Format::csv;
    return Format::text;
}

Matrix readMatrixFile(const std::string& path, Format standard) {
    const Format format = formatOf(path, standard);
    if (format == Format::npy) return fromNpy(path == "-" ? readNpyStream(std::cin) : readNpyFile(path));
    std::ifstream file;
    if (path != "-") {
        file.open(path);
        if (!file) throw ParseError(std::string("cannot open for reading: ") + std::strerror(errno));
    }
    std::istream& in = path == "-" ? std::cin : file;
    return format == Format::mtx ? readMatrixMarket(in) : readMatrix(in);
}

void writeMatrixFile(const std::string& path, const Matrix& m, Format standard) {
    const Format format = formatOf(path, standard);
    if (m.stacked && format != Format::npy)
        throw ParseError("a stack of matrices is written as .npy only (--format npy for standard output)");
    const auto writeAll = [&](std::ostream& out) { write(out, m, format); };
    if (path == "-") return writeStandardOutput(writeAll);
    writeFileWhole(path, writeAll);
}

}  // namespace kvtool
