// .npy files are read by their header only as far as the bytes present
// support it: a header that claims more than the file holds is refused
// before anything is allocated for it.
#include "npy.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A .npy file of the given version around `dict`, padded as NumPy pads it,
// followed by `data`.
std::string npy(int version, std::string dict, const std::string& data, std::size_t padTo = 64) {
    // Version 1 stores the header length in two bytes and the other versions here in four. The
    // padding loop below counts that field, the 8 bytes before it and the closing newline, so the
    // data starts on a multiple of padTo.
    const std::size_t lengthBytes = version == 1 ? 2 : 4;
    dict += ' ';
    while ((8 + lengthBytes + dict.size() + 1) % padTo != 0) dict += ' ';
    dict += '\n';
    // The explicit 6 keeps the magic free of the literal's terminator; the '\0' appended last is
    // the minor version.
    std::string file = std::string("\x93NUMPY", 6) + char(version) + '\0';
    // The length goes out low byte first and covers the spaces and the newline. A (2, 3) '<f4'
    // dictionary of 59 characters grows to 118 in version 1, since 10 + 118 = 128, and is written
    // as 0x76 0x00.
    for (std::size_t i = 0; i < lengthBytes; ++i) file += char(dict.size() >> (8 * i) & 0xFF);
    return file + dict + data;
}

// The items are copied in the host's byte order, which the '<' cases take to be little-endian;
// bigEndian then reverses each item in place, not the whole string.
template <class T>
std::string bytesOf(const std::vector<T>& values, bool bigEndian = false) {
    std::string bytes(values.size() * sizeof(T), '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    if (bigEndian)
        for (std::size_t i = 0; i < bytes.size(); i += sizeof(T)) std::reverse(bytes.begin() + i, bytes.begin() + i + sizeof(T));
    return bytes;
}

kvtool::NpyArray read(const std::string& file) {
    std::istringstream in(file);
    // The size passed is what the stream really holds, so a header's claims can be held against
    // it.
    return kvtool::readNpy(in, file.size());
}

// All three arguments are pasted in unchecked, so a test can pass a malformed shape or type; order
// is the Python literal True or False.
std::string dict(const char* descr, const char* order, const char* shape) {
    return std::string("{'descr': '") + descr + "', 'fortran_order': " + order + ", 'shape': " + shape + ", }";
}

TEST(Npy, ReadsEveryVersionTypeByteOrderAndLayout) {
    const std::vector<float> c{1, 2, 3, 4, 5, 6};  // shape (2, 3)
    // The same matrix column by column: (0,0), (1,0), (0,1) and so on.
    const std::vector<float> fortran{1, 4, 2, 5, 3, 6};
    // 0.1 has no exact float or double, so its cases expect the double rounded to 0.1f.
    const std::vector<double> wide{1, 2, 3, 4, 5, 0.1};
    const struct {
        const char* name;
        std::string file;
        std::vector<float> values;
    } cases[] = {
        {"v1 <f4", npy(1, dict("<f4", "False", "(2, 3)"), bytesOf(c)), c},
        {"v2 <f4", npy(2, dict("<f4", "False", "(2, 3)"), bytesOf(c)), c},
        {"v3 <f4", npy(3, dict("<f4", "False", "(2, 3)"), bytesOf(c)), c},
        {"big-endian f4", npy(1, dict(">f4", "False", "(2, 3)"), bytesOf(c, true)), c},
        {"big-endian f8", npy(1, dict(">f8", "False", "(2, 3)"), bytesOf(wide, true)), {1, 2, 3, 4, 5, 0.1f}},
        {"f8", npy(1, dict("<f8", "False", "(2, 3)"), bytesOf(wide)), {1, 2, 3, 4, 5, 0.1f}},
        {"Fortran order", npy(1, dict("<f4", "True", "(2, 3)"), bytesOf(fortran)), c},
        {"keys in another order", npy(1, "{'shape': (2, 3), 'fortran_order': False, 'descr': '<f4'}", bytesOf(c)), c},
        // A header length of 182: bit 7 of its low byte is set.
        {"long header", npy(1, dict("<f4", "False", "(2, 3)"), bytesOf(c), 192), c},
    };
    for (const auto& k : cases) {
        const kvtool::NpyArray a = read(k.file);
        EXPECT_EQ(a.shape, (std::vector<std::size_t>{2, 3})) << k.name;
        EXPECT_EQ(a.values, k.values) << k.name;
    }
}

TEST(Npy, StacksKeepTheirShapeInCOrder) {
    // The first index runs fastest: position 1 is element (1, 0, 0) = 4 and position 2 is (0, 1,
    // 0) = 2.
    const std::vector<float> fortran{0, 4, 2, 6, 1, 5, 3, 7};  // element (i, j, k) = 4i + 2j + k
    const kvtool::NpyArray a = read(npy(1, dict("<f4", "True", "(2, 2, 2)"), bytesOf(fortran)));
    EXPECT_EQ(a.shape, (std::vector<std::size_t>{2, 2, 2}));
    EXPECT_EQ(a.values, (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(Npy, HeadersThatTheBytesDoNotSupportAreRefused) {
    const std::string four = bytesOf(std::vector<float>{1, 2, 3, 4});
    // The file is a 128-byte header without data, while its shape claims 46340 × 46340 floats,
    // about 8.6 GB.
    std::string huge = npy(1, dict("<f4", "False", "(46340, 46340)"), "");
    huge.resize(128, '\0');
    const std::string valid = npy(1, dict("<f4", "False", "(2, 2)"), four);
    std::string noNewline = valid;
    // The byte just before the 16 data bytes is the header's newline; overwriting it leaves every
    // length as it was.
    noNewline[valid.size() - four.size() - 1] = ' ';
    // In the overflow case 2^62 × 4 = 2^64, which wraps to 0 in 64 bits. Literals with embedded
    // zero bytes carry explicit lengths, or they would end at the first zero.
    const struct {
        const char* name;
        std::string file;
        const char* message;
    } cases[] = {
        {"shape far beyond the data", huge, "does not match"},
        {"shape whose size overflows", npy(1, dict("<f4", "False", "(4611686018427387904, 4)"), four), "does not match"},
        {"dimension beyond 64 bits", npy(1, dict("<f4", "False", "(99999999999999999999, 1)"), four), "too large"},
        {"header length beyond the file", std::string("\x93NUMPY\x02\x00\xff\xff\xff\xff", 12) + "{'descr", "claims"},
        {"header length 0", std::string("\x93NUMPY\x01\x00\x00\x00", 10) + four, "claims"},
        {"truncated data", valid.substr(0, valid.size() - 1), "does not match"},
        {"trailing bytes", valid + "x", "does not match"},
        {"no magic", "NUMPY" + valid, "magic"},
        {"version 4", std::string("\x93NUMPY\x04\x00", 8) + valid.substr(8), "version 4"},
        {"integers", npy(1, dict("<i4", "False", "(2, 2)"), four), "holds int32 values ('<i4'), not a float32 or float64"},
        {"half floats", npy(1, dict("<f2", "False", "(2, 2)"), four), "holds float16 values ('<f2')"},
        {"an item size beyond any", npy(1, dict("<i99999999999", "False", "(2, 2)"), four), "an unread type"},
        {"negative dimension", npy(1, dict("<f4", "False", "(-2, 2)"), four), "not a number"},
        {"missing key", npy(1, "{'descr': '<f4', 'shape': (2, 2)}", four), "missing"},
        {"unknown key", npy(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 2), 'x': 1}", four), "key 'x'"},
        {"unterminated", npy(1, "{'descr': '<f4", four), "unterminated"},
        {"no newline", noNewline, "line"},
        {"empty", "", "magic"},
    };
    for (const auto& k : cases) {
        try {
            read(k.file);
            // This records the failure and goes on to the next case; an exception other than
            // ParseError would leave the loop and end the test.
            ADD_FAILURE() << "accepted: " << k.name;
        } catch (const kvtool::ParseError& e) {
            // Only a fragment of the message has to occur, so each refusal is tied to its reason
            // and not to its full wording.
            EXPECT_NE(std::string(e.what()).find(k.message), std::string::npos) << k.name << ": " << e.what();
        }
    }
}

}  // namespace
