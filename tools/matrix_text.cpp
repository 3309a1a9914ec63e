#include "matrix_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <ostream>
#include <string>
#include <system_error>

namespace kvtool {

namespace {

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == ',' || c == '\r'; }

std::string where(std::size_t line, std::size_t column) {
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::vector<float> parseRow(const std::string& text, std::size_t line) {
    std::vector<float> row;
    std::size_t pos = 0;
    while (true) {
        while (pos < text.size() && isSeparator(text[pos])) ++pos;
        if (pos == text.size()) return row;
        std::size_t end = pos;
        while (end < text.size() && !isSeparator(text[end])) ++end;
        row.push_back(parseFloat(text.substr(pos, end - pos), where(line, pos + 1)));
        pos = end;
    }
}

}  // namespace

float parseFloat(const std::string& token, const std::string& where) {
    const char* first = token.data();
    const char* last = first + token.size();
    if (first != last && *first == '+' && last - first > 1 && first[1] != '-') ++first;  // one sign at most
    float value = 0.0f;
    const auto [end, error] = std::from_chars(first, last, value);
    if (error == std::errc::result_out_of_range && end == last) {
        // Either way out of range: strtod tells a magnitude below every
        // float, which rounds to a zero, from one above them all.
        if (std::fabs(std::strtod(first, nullptr)) < 1.0) return *first == '-' ? -0.0f : 0.0f;
        throw ParseError(where + ": '" + token + "' is out of the range of a float");
    }
    if (error != std::errc() || end != last) throw ParseError(where + ": '" + token + "' is not a number");
    return value;
}

Matrix readMatrix(std::istream& in) {
    Matrix m;
    std::size_t width = 0;
    std::size_t rows = 0;
    std::string text;
    for (std::size_t line = 1; std::getline(in, text); ++line) {
        // numpy's savetxt writes its header and footer behind '#'.
        const std::vector<float> row = parseRow(text.substr(0, text.find('#')), line);
        if (row.empty()) continue;
        if (rows == 0) width = row.size();
        if (row.size() != width)
            throw ParseError("line " + std::to_string(line) + ": " + std::to_string(row.size()) +
                             " values where the first row has " + std::to_string(width));
        m.values.insert(m.values.end(), row.begin(), row.end());
        ++rows;
    }
    if (rows == 0) throw ParseError("no matrix: the input holds no numbers");
    if (rows != width)
        throw ParseError("not square: " + std::to_string(rows) + " rows of " + std::to_string(width) + " values");
    m.n = static_cast<int>(rows);
    return m;
}

void writeMatrix(std::ostream& out, const float* values, int n, char separator) {
    char buffer[32];
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            std::snprintf(buffer, sizeof buffer, "%.9g", static_cast<double>(values[static_cast<std::size_t>(i) * n + j]));
            if (j > 0) out << separator;
            out << buffer;
        }
        out << '\n';
    }
}

}  // namespace kvtool
