/*
 * Reads and writes matrices and stacks in the format chosen by the file name, or by the caller's
 * choice when the name is "-". Reading picks a parser and yields a Matrix, with .npy arrays first
 * checked for shape and order. Writing wraps the format's writer in a callback and hands it to the
 * routine for standard output or for a named file. Problems found here are thrown as ParseError,
 * without the file name, which the caller adds.
 */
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
#include <streambuf>

#include <sys/stat.h>

namespace kvtool {

namespace {

// Only text is lowered, so ending must be given in lower case: "A.NPY" matches ".npy". The cast
// keeps bytes above 127 from reaching tolower as negative values.
bool endsWith(const std::string& text, const std::string& ending) {
    if (text.size() < ending.size()) return false;
    return std::equal(ending.begin(), ending.end(), text.end() - static_cast<std::ptrdiff_t>(ending.size()),
                      [](char e, char t) { return e == std::tolower(static_cast<unsigned char>(t)); });
}

// A matrix from a 2-D array, a stack from one of more dimensions; empty
// arrays too, which give empty results of their shape.
Matrix fromNpy(NpyArray array) {
    const std::size_t dimensions = array.shape.size();
    if (dimensions < 2)
        throw ParseError("not a matrix or a stack of matrices: " + std::to_string(dimensions) + " dimension" +
                         (dimensions == 1 ? "" : "s"));
    const std::size_t rows = array.shape[dimensions - 2];
    const std::size_t columns = array.shape[dimensions - 1];
    if (rows != columns)
        throw ParseError("not square: " + std::to_string(rows) + " rows of " + std::to_string(columns) + " values");
    // Checked before the cast below, so the order is known to be in range when it becomes an int.
    if (rows > maxOrder) throw ParseError(tooLarge(rows));
    // What remains are the stack's dimensions: shape (2, 3, 4, 4) gives n = 4 and leading (2, 3),
    // while a plain 2-D array leaves nothing and is a lone matrix.
    array.shape.resize(dimensions - 2);
    return Matrix{static_cast<int>(rows), std::move(array.values), std::move(array.shape)};
}

// Standard input cannot tell its size: it is read whole first, and then
// read from where it lies, not from a copy.
NpyArray readNpyStream(std::istream& in) {
    struct View : std::streambuf {
        // The buffer borrows the string, which must outlive it and stay unchanged. With no refill
        // defined, reaching the end of the bytes reads as end of file.
        explicit View(std::string& bytes) { setg(bytes.data(), bytes.data(), bytes.data() + bytes.size()); }
    };
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    View view(bytes);
    std::istream stream(&view);
    return readNpy(stream, bytes.size());
}

// The stream form of xt::dump_npy, so that every write is checked.
void writeNpy(std::ostream& out, const Matrix& m) {
    const auto n = static_cast<std::size_t>(m.n);
    std::vector<std::size_t> shape = m.leading;
    shape.insert(shape.end(), {n, n});
    // The adaptor does not own or copy the values, so m has to stay alive during the call.
    xt::detail::dump_npy_stream(out, xt::adapt(m.values.data(), m.values.size(), xt::no_ownership(), shape));
}

void write(std::ostream& out, const Matrix& m, Format format) {
    switch (format) {
    // Only this case uses the leading dimensions. The other writers get a pointer and n, enough
    // for a single matrix, which is why writeMatrixFile turns stacks away first.
    case Format::npy: return writeNpy(out, m);
    case Format::mtx: return writeMatrixMarket(out, m.values.data(), m.n);
    case Format::text: return writeMatrix(out, m.values.data(), m.n);
    case Format::csv: return writeMatrix(out, m.values.data(), m.n, ',');
    }
}

}  // namespace

Format formatOf(const std::string& path, Format standard) {
    if (path == "-") return standard;
    if (endsWith(path, ".npy")) return Format::npy;
    if (endsWith(path, ".mtx")) return Format::mtx;
    if (endsWith(path, ".csv")) return Format::csv;
    return Format::text;
}

Matrix readMatrixFile(const std::string& path, Format standard) {
    const Format format = formatOf(path, standard);
    struct stat st;
    // Opening a directory for reading can succeed on POSIX systems and fail only at the first
    // read, so it is caught here with a clear message.
    if (path != "-" && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) throw ParseError("is a directory");
    if (format == Format::npy) return fromNpy(path == "-" ? readNpyStream(std::cin) : readNpyFile(path));
    std::ifstream file;
    if (path != "-") {
        file.open(path);
        if (!file) throw ParseError(std::string("cannot open for reading: ") + std::strerror(errno));
    }
    std::istream& in = path == "-" ? std::cin : file;
    // peek leaves the byte in the stream, so a real MatrixMarket file is still parsed from its
    // start.
    if (format == Format::mtx && in.peek() == 0x93)  // the first byte of NumPy's magic string
        throw ParseError("this is a .npy file, not MatrixMarket: a name ending in .npy, or --format npy for standard input, reads it");
    return format == Format::mtx ? readMatrixMarket(in) : readMatrix(in);
}

void writeMatrixFile(const std::string& path, const Matrix& m, Format standard) {
    const Format format = formatOf(path, standard);
    // Refused before any output is opened, so an existing file at path is left as it was.
    if (m.stacked() && format != Format::npy)
        throw ParseError("a stack of matrices is written as .npy only (--format npy for standard output)");
    const auto writeAll = [&](std::ostream& out) { write(out, m, format); };
    if (path == "-") return writeStandardOutput(writeAll);
    writeFileWhole(path, writeAll);
}

}  // namespace kvtool
