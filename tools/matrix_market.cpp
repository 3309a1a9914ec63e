/*
 * Converts between MatrixMarket's dense text form, which lists values column by column, and the
 * row-major values of Matrix. Reading goes through the header line, the size line and then the
 * values, with nextLine skipping comments and keeping the line number that the messages quote. The
 * values are put into row order last, once their number matches the size. Writing walks the
 * caller's row-major array by columns instead.
 */
#include "matrix_files.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <istream>
#include <ostream>
#include <sstream>
#include <vector>

namespace kvtool {

namespace {

std::string lower(std::string text) {
    // Taking the character as unsigned char matters: tolower is undefined for negative values,
    // which bytes above 127 would be as plain char.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The next line that is neither blank nor a comment.
bool nextLine(std::istream& in, std::string& text, std::size_t& line) {
    while (std::getline(in, text)) {
        ++line;
        const auto first = text.find_first_not_of(" \t\r");
        // A line that holds blanks before its '%' counts as a comment too.
        if (first != std::string::npos && text[first] != '%') return true;
    }
    return false;
}

std::string at(std::size_t line) { return "line " + std::to_string(line); }

}  // namespace

Matrix readMatrixMarket(std::istream& in) {
    std::string text;
    if (!std::getline(in, text)) throw ParseError("empty file: no MatrixMarket header");
    std::istringstream header(lower(text));
    std::string banner, object, format, field, symmetry;
    header >> banner >> object >> format >> field >> symmetry;
    if (banner != "%%matrixmarket" || object != "matrix")
        throw ParseError("line 1: not a MatrixMarket header: '" + text + "'");
    // Words absent from a short header stay empty strings and so fail here as well.
    if (format != "array" || (field != "real" && field != "integer") || symmetry != "general")
        throw ParseError("line 1: only dense 'array real general' matrices are read, not '" + format + " " + field +
                         " " + symmetry + "'");

    std::size_t line = 1;
    if (!nextLine(in, text, line)) throw ParseError("no size line after the header");
    std::istringstream size(text);
    long long rows = 0, columns = 0;
    std::string rest;
    // The second extraction has to fail: a third entry, as in "3 3 9", means that this is no dense
    // size line.
    if (!(size >> rows >> columns) || (size >> rest)) throw ParseError(at(line) + ": expected 'rows columns'");
    if (rows <= 0 || columns <= 0) throw ParseError(at(line) + ": no matrix: the size is empty");
    if (rows != columns)
        throw ParseError("not square: " + std::to_string(rows) + " rows of " + std::to_string(columns) + " values");
    if (rows > static_cast<long long>(maxOrder)) throw ParseError(at(line) + ": " + tooLarge(rows));

    // The declared size is believed as far as values arrive: the buffer
    // grows with them.
    const auto n = static_cast<std::size_t>(rows);
    std::vector<float> byColumn;
    while (nextLine(in, text, line)) {
        std::istringstream tokens(text);
        for (std::string token; tokens >> token;) {
            // Tested before the value is stored, so the buffer never outgrows n * n. Values may be
            // split over lines in any way.
            if (byColumn.size() == n * n) throw ParseError(at(line) + ": more than " + std::to_string(n * n) + " values");
            byColumn.push_back(parseFloat(token, at(line)));
        }
    }
    if (byColumn.size() != n * n)
        throw ParseError("only " + std::to_string(byColumn.size()) + " of " + std::to_string(n * n) + " values");
    Matrix m;
    m.n = static_cast<int>(rows);
    m.values.resize(n * n);
    // For n = 2, the file's 1 2 3 4 has the columns (1, 2) and (3, 4), so values becomes 1 3 2 4.
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < n; ++i) m.values[i * n + j] = byColumn[j * n + i];
    return m;
}

void writeMatrixMarket(std::ostream& out, const float* values, int n) {
    out << "%%MatrixMarket matrix array real general\n" << n << ' ' << n << '\n';
    const auto un = static_cast<std::size_t>(n);
    char buffer[32];
    for (std::size_t j = 0; j < un; ++j)
        for (std::size_t i = 0; i < un; ++i) {
            // Nine significant digits bring back the same float when read.
            std::snprintf(buffer, sizeof buffer, "%.9g\n", static_cast<double>(values[i * un + j]));
            out << buffer;
        }
}

}  // namespace kvtool
