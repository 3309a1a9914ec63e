#include "matrix_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ios>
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

// Spreadsheets' "CSV UTF-8" starts the file with one.
void skipByteOrderMark(std::streambuf& in) {
    static constexpr unsigned char mark[] = {0xEF, 0xBB, 0xBF};
    for (const unsigned char byte : mark) {
        if (in.sgetc() != byte) return;  // a text starting with a part of it alone is no matrix either way
        in.sbumpc();
    }
}

}  // namespace

std::string tooLarge(std::size_t n) {
    return "too large: " + std::to_string(n) + " rows; the largest order is 46,340, whose n·n fits a 32-bit index";
}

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

namespace {

// Character by character through the stream's buffer, so that memory
// holds the values and the token being read, never a whole line.
Matrix readValues(std::streambuf& text) {
    skipByteOrderMark(text);
    if (text.sgetc() == 0x93)  // the first byte of NumPy's magic string, which starts no text
        throw ParseError("this is a .npy file, not text: a name ending in .npy, or --format npy for standard input, reads it");
    Matrix m;
    std::size_t width = 0, rows = 0, rowStart = 0;
    std::size_t line = 1, column = 0, tokenColumn = 0;
    std::string token;
    bool comment = false;  // numpy's savetxt writes its header and footer behind '#'
    const auto endToken = [&] {
        if (token.empty()) return;
        m.values.push_back(parseFloat(token, where(line, tokenColumn)));
        token.clear();
    };
    const auto endLine = [&] {
        const std::size_t count = m.values.size() - rowStart;
        if (count == 0) return;
        if (rows == 0) width = count;
        if (count != width)
            throw ParseError("line " + std::to_string(line) + ": " + std::to_string(count) +
                             " values where the first row has " + std::to_string(width));
        ++rows;
        rowStart = m.values.size();
    };
    for (int c = text.sbumpc();; c = text.sbumpc()) {
        if (c == std::char_traits<char>::eof() || c == '\n') {
            endToken();
            endLine();
            if (c != '\n') break;
            ++line;
            column = 0;
            comment = false;
            continue;
        }
        ++column;
        if (comment) continue;
        if (c == '#' || isSeparator(static_cast<char>(c))) {
            endToken();
            comment = c == '#';
            continue;
        }
        if (token.empty()) tokenColumn = column;
        token += static_cast<char>(c);
    }
    if (rows == 0) throw ParseError("no matrix: the input holds no numbers");
    if (rows != width)
        throw ParseError("not square: " + std::to_string(rows) + " rows of " + std::to_string(width) + " values");
    if (rows > maxOrder) throw ParseError(tooLarge(rows));
    m.n = static_cast<int>(rows);
    return m;
}

}  // namespace

Matrix readMatrix(std::istream& in) {
    try {
        return readValues(*in.rdbuf());
    } catch (const std::ios_base::failure& e) {
        // What the stream would have told as badbit: a read the system refused.
        throw ParseError(std::string("cannot read: ") + e.what());
    }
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
