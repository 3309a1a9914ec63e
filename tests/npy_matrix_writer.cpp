// Writes a .npy file of a well-conditioned matrix, or a stack of them, in
// any layout the program reads, for the tests of invert --mpi:
//
//   npy_matrix_writer OUT N COUNT DESCR ORDER [ZERO_ROW|NAN_AT_ROW R]
//
// COUNT 0 writes one N x N matrix, COUNT k a (k, N, N) stack; DESCR is <f4,
// >f4, <f8 or >f8; ORDER is C or F. The values depend on (k, i, j) only,
// so the same matrix comes out in every layout.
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
    const std::size_t count = std::stoul(argv[3]);
    const std::string descr = argv[4];
    const bool fortran = std::string(argv[5]) == "F";
    const std::string fault = argc > 6 ? argv[6] : "";
    const std::size_t nanRow = argc > 7 ? std::stoul(argv[7]) : n;
    const std::string shape = count == 0 ? "(" + std::to_string(n) + ", " + std::to_string(n) + ")"
                                         : "(" + std::to_string(count) + ", " + std::to_string(n) + ", " +
                                               std::to_string(n) + ")";
    std::string header = "{'descr': '" + descr + "', 'fortran_order': " + (fortran ? "True" : "False") +
                         ", 'shape': " + shape + ", }";
    header.append(63 - (10 + header.size()) % 64, ' ');
    header += '\n';
    std::ofstream out(argv[1], std::ios::binary);
    out.write("\x93NUMPY\x01\x00", 8);
    out.put(static_cast<char>(header.size() & 0xff)).put(static_cast<char>(header.size() >> 8));
    out << header;
    const std::size_t matrices = std::max<std::size_t>(count, 1);
    const std::vector<std::size_t> sizes{matrices, n, n};
    const std::size_t total = matrices * n * n;
    for (std::size_t t = 0; t < total; ++t) {
        // The index t runs in the file's order: the last index fastest in C
        // order, the first in Fortran order.
        std::size_t k, i, j;
        if (fortran) {
            k = t % matrices;
            i = t / matrices % n;
            j = t / matrices / n;
        } else {
            k = t / (n * n);
            i = t / n % n;
            j = t % n;
        }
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
