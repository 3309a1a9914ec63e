// Inverts matrices held in std::vector with an installed Korvane, turning
// the result codes into exceptions. Built by examples/CMakeLists.txt, which
// finds the library with CMake's find_package.
#include <korvane.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The inverse of the n x n row-major matrix a, on the host path or the
// device path; anything but success throws.
std::vector<float> inverse(const std::vector<float>& a, int n, bool gpu = false) {
    std::vector<float> x(a.size());
    switch (const int result = korvane(a.data(), x.data(), n, gpu ? 1 : 0)) {
    case KORVANE_OK: return x;
    case KORVANE_EBREAKDOWN: throw std::runtime_error("singular, or needs row exchanges");
    case KORVANE_EINACCURATE: throw std::runtime_error("too ill-conditioned, or a small pivot");
    case KORVANE_ENOMEM: throw std::bad_alloc();
    default: throw std::runtime_error("korvane failed with result " + std::to_string(result));
    }
}

void print(const std::vector<float>& x, int n) {
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) std::printf("%g%c", x[i * n + j], j + 1 < n ? ' ' : '\n');
}

}  // namespace

int main() {
    print(inverse({1, 2, 3, 4}, 2), 2);
    // Korvane exchanges no rows, so this one is refused.
    try {
        inverse({0, 1, 1, 0}, 2);
    } catch (const std::exception& e) {
        std::printf("[[0, 1], [1, 0]]: %s\n", e.what());
    }
}
