#include "matrix_files.h"

#include <xtensor/xadapt.hpp>
#include <xtensor/xarray.hpp>
#include <xtensor/xnpy.hpp>

#include <fstream>
#include <iostream>
#include <stdexcept>

namespace kvtool {

namespace {

bool endsWith(const std::string& text, const std::string& ending) {
    return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

template <class T>
Matrix fromNpy(const std::string& path) {
    const auto array = xt::load_npy<T>(path);
    if (array.dimension() != 2) throw ParseError("not a matrix: " + std::to_string(array.dimension()) + " dimensions");
    const std::size_t rows = array.shape()[0];
    const std::size_t columns = array.shape()[1];
    if (rows == 0 || columns == 0) throw ParseError("no matrix: the array is empty");
    if (rows != columns)
        throw ParseError("not square: " + std::to_string(rows) + " rows of " + std::to_string(columns) + " values");
    if (rows > 46340) throw ParseError("too large: " + std::to_string(rows) + " rows");
    Matrix m;
    m.n = static_cast<int>(rows);
    m.values.resize(rows * rows);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < rows; ++j) m.values[i * rows + j] = static_cast<float>(array(i, j));
    return m;
}

// float32 as it is, float64 rounded to float32.
Matrix readNpy(const std::string& path) {
    if (!std::ifstream(path, std::ios::binary)) throw ParseError("cannot open for reading");
    try {
        return fromNpy<float>(path);
    } catch (const ParseError&) {
        throw;
    } catch (const std::runtime_error&) {
    }
    try {
        return fromNpy<double>(path);
    } catch (const ParseError&) {
        throw;
    } catch (const std::runtime_error& e) {
        throw ParseError(std::string("not a float32 or float64 .npy array: ") + e.what());
    }
}

void writeNpy(const std::string& path, const float* values, int n) {
    const auto un = static_cast<std::size_t>(n);
    const std::vector<std::size_t> shape{un, un};
    std::ofstream probe(path, std::ios::binary);
    if (!probe) throw ParseError("cannot open for writing");
    probe.close();
    xt::dump_npy(path, xt::adapt(values, un * un, xt::no_ownership(), shape));
}

}  // namespace

Matrix readMatrixFile(const std::string& path) {
    if (path == "-") return readMatrix(std::cin);
    if (endsWith(path, ".npy")) return readNpy(path);
    std::ifstream file(path);
    if (!file) throw ParseError("cannot open for reading");
    return endsWith(path, ".mtx") ? readMatrixMarket(file) : readMatrix(file);
}

void writeMatrixFile(const std::string& path, const float* values, int n) {
    if (path == "-") {
        writeMatrix(std::cout, values, n);
        return;
    }
    if (endsWith(path, ".npy")) return writeNpy(path, values, n);
    std::ofstream file(path);
    if (endsWith(path, ".mtx"))
        writeMatrixMarket(file, values, n);
    else
        writeMatrix(file, values, n);
    if (!file.flush()) throw ParseError("cannot write");
}

}  // namespace kvtool
