// Writes a .npy file of a well-conditioned matrix, or a stack of them, in
// any layout the program reads, for the tests of invert --mpi:
//
//   npy_matrix_writer OUT N COUNT DESCR ORDER [ZERO_ROW|NAN_AT_ROW R]
//
// COUNT 0 writes one N x N matrix, COUNT k a (k, N, N) stack and COUNT
// AxB an (A, B, N, N) one; DESCR is <f4, >f4, <f8 or >f8; ORDER is C or F.
// The values depend on (k, i, j) only, k the matrix's place in C order, so
// the same stack comes out in every layout.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

// A value in [-1, 1) from a hash of the position; the diagonal outweighs
// its row.
double element(std::size_t k, std::size_t i, std::size_t j, std::size_t n) {
    std::uint64_t z = (k * n + i) * n + j + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    const double value = static_cast<double>(z >> 40) * 0x1p-23 - 1.0;
    return i == j ? value + static_cast<double>(n) : value;
}

template <class T>
void put(std::ofstream& out, double value, bool bigEndian) {
    T item = static_cast<T>(value);
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &item, sizeof(T));
    if (bigEndian != (std::endian::native == std::endian::big)) std::reverse(bytes, bytes + sizeof(T));
    out.write(reinterpret_cast<const char*>(bytes), sizeof(T));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7 && argc != 8) {
        std::cerr << "usage: npy_matrix_writer OUT N COUNT DESCR ORDER [ZERO_ROW|NAN_AT_ROW R]\n";
        return 2;
    }
    const std::size_t n = std::stoul(argv[2]);
    std::vector<std::size_t> dims;
    for (std::string count = argv[3]; !count.empty();) {
        const std::size_t x = count.find('x');
        dims.push_back(std::stoul(count.substr(0, x)));
        count = x == std::string::npos ? "" : count.substr(x + 1);
    }
    if (dims == std::vector<std::size_t>{0}) dims.clear();
    dims.insert(dims.end(), {n, n});
    const std::string descr = argv[4];
    const bool fortran = std::string(argv[5]) == "F";
    const std::string fault = argc > 6 ? argv[6] : "";
    const std::size_t nanRow = argc > 7 ? std::stoul(argv[7]) : n;
    std::string shape = "(";
    for (std::size_t d = 0; d < dims.size(); ++d) {
        if (d > 0) shape += ", ";
        shape += std::to_string(dims[d]);
    }
    shape += ")";
    std::string header = "{'descr': '" + descr + "', 'fortran_order': " + (fortran ? "True" : "False") +
                         ", 'shape': " + shape + ", }";
    header.append(63 - (10 + header.size()) % 64, ' ');
    header += '\n';
    std::ofstream out(argv[1], std::ios::binary);
    out.write("\x93NUMPY\x01\x00", 8);
    out.put(static_cast<char>(header.size() & 0xff)).put(static_cast<char>(header.size() >> 8));
    out << header;
    std::size_t total = 1;
    for (const std::size_t d : dims) total *= d;
    std::vector<std::size_t> index(dims.size());
    for (std::size_t t = 0; t < total; ++t) {
        // The index t runs in the file's order: the last index fastest in C
        // order, the first in Fortran order.
        std::size_t rest = t;
        for (std::size_t e = 0; e < dims.size(); ++e) {
            const std::size_t d = fortran ? e : dims.size() - 1 - e;
            index[d] = rest % dims[d];
            rest /= dims[d];
        }
        std::size_t k = 0;
        for (std::size_t d = 0; d + 2 < dims.size(); ++d) k = k * dims[d] + index[d];
        const std::size_t i = index[dims.size() - 2], j = index[dims.size() - 1];
        double value = element(k, i, j, n);
        if (fault == "ZERO_ROW" && i == 0) value = 0.0;
        if (fault == "NAN_AT_ROW" && i == nanRow && j == 0) value = std::nan("");
        const bool bigEndian = descr[0] == '>';
        if (descr[2] == '4') put<float>(out, value, bigEndian);
        else put<double>(out, value, bigEndian);
    }
    out.close();
    return out ? 0 : 1;
}
