/*
 * Parses a .npy header, checks it against the size of the input and turns the data into floats in
 * C order. The prefix gives the length of a text, the text is parsed as a Python dictionary into a
 * layout, and the data is then decoded in chunks and, if needed, reordered. The steps share one
 * stream and depend on its position: the header must be read to its end before the values. Bad
 * input surfaces as ParseError.
 */
#include "npy.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <istream>
#include <string>
#include <string_view>

namespace kvtool {

namespace {

constexpr std::string_view magic = "\x93NUMPY";

// numpy's name for a type the header describes ("<i8": int64), for a
// message about a type that is not read.
std::string typeName(std::string_view descr) {
    // The byte-order mark is dropped, so "<i8" and ">i8" both become "i8".
    if (!descr.empty() && std::string_view("<>=|").find(descr[0]) != std::string_view::npos) descr.remove_prefix(1);
    // One letter and one or two digits, which also keeps stoi within range: "c16" passes and gives
    // 16 bytes, 128 bits, while "O" has no size and gets the general wording.
    const bool sized = descr.size() >= 2 && descr.size() <= 3 &&
                       descr.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
    if (!sized) return "values of an unread type";
    const int bits = 8 * std::stoi(std::string(descr.substr(1)));
    switch (descr[0]) {
    case 'i': return "int" + std::to_string(bits) + " values";
    case 'u': return "uint" + std::to_string(bits) + " values";
    case 'f': return "float" + std::to_string(bits) + " values";
    case 'c': return "complex" + std::to_string(bits) + " values";
    case 'b': return "booleans";
    default: return "values of an unread type";
    }
}

std::uint32_t littleEndian(const unsigned char* bytes, std::size_t count) {
    std::uint32_t value = 0;
    // Runs from the last byte, the most significant, down to the first: bytes 0x76 0x00 give 0 and
    // then 0x76, which is 118.
    for (std::size_t i = count; i-- > 0;) value = value << 8 | bytes[i];
    return value;
}

// The header's text: the dictionary, up to its closing newline. `used`
// becomes the bytes read.
std::string readHeaderText(std::istream& in, std::uint64_t bytes, std::uint64_t& used) {
    // Large enough for the longest prefix: 6 bytes of magic, 2 of version and 4 of length.
    unsigned char prefix[12];
    if (bytes < 10 || !in.read(reinterpret_cast<char*>(prefix), 8) || std::memcmp(prefix, magic.data(), magic.size()) != 0)
        throw ParseError("not a .npy file: no NumPy magic string");
    const unsigned version = prefix[6];
    if (version < 1 || version > 3) throw ParseError(".npy version " + std::to_string(version) + " is not read");
    // Version 1 stores the header length in 2 bytes, versions 2 and 3 in 4.
    const std::size_t lengthBytes = version == 1 ? 2 : 4;
    if (bytes < 8 + lengthBytes || !in.read(reinterpret_cast<char*>(prefix + 8), std::streamsize(lengthBytes)))
        throw ParseError("truncated .npy header");
    const std::uint64_t length = littleEndian(prefix + 8, lengthBytes);
    // The subtraction cannot wrap, because bytes was just found to cover the prefix. Checking
    // before the string is made keeps a false length from causing a huge allocation, and refusing
    // 0 makes text.back() below valid.
    if (length == 0 || length > bytes - 8 - lengthBytes)
        throw ParseError("the .npy header claims " + std::to_string(length) + " bytes; the file has fewer");
    std::string text(static_cast<std::size_t>(length), '\0');
    if (!in.read(text.data(), std::streamsize(length))) throw ParseError("truncated .npy header");
    if (text.back() != '\n') throw ParseError("the .npy header does not end its line");
    used = 8 + lengthBytes + length;
    return text;
}

// A reader of the header's Python dictionary literal, as NumPy writes it:
// {'descr': '<f4', 'fortran_order': False, 'shape': (3, 3), }
class Dictionary {
public:
    explicit Dictionary(std::string_view text) : text_(text) {}

    NpyLayout parse() {
        NpyLayout h;
        // One flag for each key: a repeated key fails its test and ends up at the unexpected-key
        // error, and a missing one is noticed after the closing brace.
        bool descr = false, order = false, shape = false;
        expect('{');
        while (!peek('}')) {
            const std::string_view key = quoted();
            expect(':');
            if (key == "descr" && !descr) {
                descr = true;
                type(quoted(), h);
            } else if (key == "fortran_order" && !order) {
                order = true;
                h.fortranOrder = boolean();
            } else if (key == "shape" && !shape) {
                shape = true;
                h.shape = dimensions();
            } else {
                fail("unexpected key '" + std::string(key) + "'");
            }
            // A comma is required between entries but optional before the brace, so NumPy's
            // trailing comma is accepted.
            if (!peek('}')) expect(',');
        }
        expect('}');
        // Spaces and the newline that pad the header are skipped first, so that only real text
        // counts as left over.
        skipSpace();
        if (pos_ != text_.size()) fail("text after the dictionary");
        if (!descr || !order || !shape) fail("'descr', 'fortran_order' or 'shape' is missing");
        return h;
    }

private:
    [[noreturn]] void fail(const std::string& what) { throw ParseError("malformed .npy header: " + what); }

    void skipSpace() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n')) ++pos_;
    }
    bool peek(char c) {
        skipSpace();
        return pos_ < text_.size() && text_[pos_] == c;
    }
    void expect(char c) {
        if (!peek(c)) fail(std::string("expected '") + c + "'");
        ++pos_;
    }
    std::string_view quoted() {
        skipSpace();
        if (pos_ >= text_.size() || (text_[pos_] != '\'' && text_[pos_] != '"')) fail("expected a string");
        const char quote = text_[pos_++];
        // The string ends at the next quote of the kind that opened it; backslashes have no
        // special meaning.
        const std::size_t end = text_.find(quote, pos_);
        if (end == std::string_view::npos) fail("unterminated string");
        const std::string_view word = text_.substr(pos_, end - pos_);
        pos_ = end + 1;
        return word;
    }
    bool boolean() {
        skipSpace();
        for (const auto& [word, value] : {std::pair{std::string_view("True"), true}, {std::string_view("False"), false}})
            if (text_.substr(pos_, word.size()) == word) {
                pos_ += word.size();
                return value;
            }
        fail("fortran_order is neither True nor False");
    }
    // "()" gives an empty shape, which counts as one element, and "(3,)" gives one dimension, as
    // the closing parenthesis may follow a comma.
    std::vector<std::size_t> dimensions() {
        std::vector<std::size_t> shape;
        expect('(');
        while (!peek(')')) {
            if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9') fail("a dimension is not a number");
            std::uint64_t d = 0;
            for (; pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; ++pos_) {
                // Tested before each digit is added, so that d * 10 + 9 still fits in 64 bits.
                if (d > (UINT64_MAX - 9) / 10) fail("a dimension is too large");
                d = d * 10 + static_cast<unsigned>(text_[pos_] - '0');
            }
            shape.push_back(static_cast<std::size_t>(d));
            if (!peek(')')) expect(',');
        }
        expect(')');
        return shape;
    }
    void type(std::string_view descr, NpyLayout& h) {
        // Exactly three characters: a byte order, 'f' and a size of 4 or 8. Anything else is
        // refused by a message of its own, since the header may be well formed and only its type
        // unsupported.
        if (descr.size() != 3 || (descr[0] != '<' && descr[0] != '>' && descr[0] != '=') || descr[1] != 'f' ||
            (descr[2] != '4' && descr[2] != '8'))
            throw ParseError("the array holds " + typeName(descr) + " ('" + std::string(descr) +
                             "'), not a float32 or float64 .npy array; numpy's a.astype(numpy.float32) converts it");
        h.bigEndian = descr[0] == '>' || (descr[0] == '=' && std::endian::native == std::endian::big);
        h.itemBytes = descr[2] == '4' ? 4 : 8;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// Elements of the shape, when their bytes fit in what is left of the file.
std::size_t checkedCount(const NpyLayout& h, std::uint64_t dataBytes) {
    std::uint64_t count = 1;
    for (const std::size_t d : h.shape) {
        // Dividing instead of multiplying avoids overflow. With 36 bytes of float32 and shape (3,
        // 3), 36 / 4 / 3 is 3, so the count goes 1, 3, 9; with 35 bytes the quotient is 2 and the
        // second 3 marks the count as too large. The mark lasts through later dimensions unless
        // one is 0, which makes the array empty.
        if (d != 0 && count > dataBytes / h.itemBytes / d) count = UINT64_MAX;
        else count *= d;
    }
    // The data must fill the rest exactly, so surplus bytes are refused as well as missing ones.
    if (count == UINT64_MAX || count * h.itemBytes != dataBytes)
        throw ParseError("the .npy shape does not match the " + std::to_string(dataBytes) + " bytes of data");
    return static_cast<std::size_t>(count);
}

// The values in the file's order, as floats.
std::vector<float> readValues(std::istream& in, const NpyLayout& h, std::size_t count) {
    std::vector<float> values(count);
    constexpr std::size_t chunk = 4096;
    // Sized for 8-byte items; float32 chunks fill half of it.
    unsigned char buffer[chunk * 8];
    for (std::size_t done = 0; done < count;) {
        const std::size_t now = std::min(chunk, count - done);
        if (!in.read(reinterpret_cast<char*>(buffer), std::streamsize(now * h.itemBytes)))
            throw ParseError("the .npy data ends early");
        decodeNpyItems(buffer, now, h, values.data() + done);
        done += now;
    }
    return values;
}

// Fortran order to C order: the first index varies fastest in the file.
std::vector<float> toCOrder(const std::vector<float>& fortran, const std::vector<std::size_t>& shape) {
    std::vector<float> c(fortran.size());
    std::vector<std::size_t> index(shape.size(), 0);
    for (float& value : c) {
        std::size_t offset = 0;
        // Computes the position in the file, where the first index has stride 1. For shape (2, 3),
        // index (0, 1) gives 1 and then 1 * 2 + 0 = 2.
        for (std::size_t d = shape.size(); d-- > 0;) offset = offset * shape[d] + index[d];
        value = fortran[offset];
        // Advances the index like an odometer, last dimension first, which is C order: an index
        // that reaches its limit returns to 0 and carries into the one before it.
        for (std::size_t d = shape.size(); d-- > 0;) {
            if (++index[d] < shape[d]) break;
            index[d] = 0;
        }
    }
    return c;
}

}  // namespace

NpyLayout readNpyLayout(std::istream& in, std::uint64_t bytes) {
    std::uint64_t headerBytes = 0;
    const std::string text = readHeaderText(in, bytes, headerBytes);
    NpyLayout h = Dictionary(text).parse();
    // Called for its check alone; the count is not needed here.
    checkedCount(h, bytes - headerBytes);
    h.dataOffset = headerBytes;
    return h;
}

void decodeNpyItems(unsigned char* items, std::size_t count, const NpyLayout& layout, float* values) {
    for (std::size_t i = 0; i < count; ++i) {
        unsigned char* item = items + i * layout.itemBytes;
        // Reversed only when the file's byte order differs from the machine's. As this changes the
        // buffer, the same items must not be decoded twice.
        if (layout.bigEndian != (std::endian::native == std::endian::big)) std::reverse(item, item + layout.itemBytes);
        if (layout.itemBytes == 4) {
            // Copied bytewise, since the buffer need not be aligned for a float or double.
            std::memcpy(&values[i], item, 4);
        } else {
            double d;
            std::memcpy(&d, item, 8);
            values[i] = static_cast<float>(d);
        }
    }
}

NpyArray readNpy(std::istream& in, std::uint64_t bytes) {
    const NpyLayout h = readNpyLayout(in, bytes);
    // readNpyLayout has left the stream at the first data byte, where readValues continues.
    NpyArray array{h.shape, readValues(in, h, checkedCount(h, bytes - h.dataOffset))};
    // With fewer than two dimensions both orders are the same, so the copy is skipped.
    if (h.fortranOrder && h.shape.size() > 1) array.values = toCOrder(array.values, h.shape);
    return array;
}

namespace {

// The file, open at its start, and its size in bytes.
std::ifstream openSized(const std::string& path, std::uint64_t& bytes) {
    // Opened at the end, so that tellg gives the size; the stream is then moved back to the start
    // for the reader.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) throw ParseError(std::string("cannot open for reading: ") + std::strerror(errno));
    const std::streamoff size = file.tellg();
    if (size < 0 || !file.seekg(0)) throw ParseError("cannot tell the size of the file");
    bytes = static_cast<std::uint64_t>(size);
    return file;
}

}  // namespace

NpyArray readNpyFile(const std::string& path) {
    std::uint64_t bytes = 0;
    std::ifstream file = openSized(path, bytes);
    return readNpy(file, bytes);
}

NpyLayout readNpyFileLayout(const std::string& path) {
    std::uint64_t bytes = 0;
    std::ifstream file = openSized(path, bytes);
    // Stops after the header: the data is measured by the file's size but not read.
    return readNpyLayout(file, bytes);
}

}  // namespace kvtool
