#include "peers.h"

#include <vector>

// OpenBLAS's own LAPACK and its thread control, declared here so that no
// other LAPACK is picked up by accident.
extern "C" {
void sgetrf_(const int* m, const int* n, float* a, const int* lda, int* ipiv, int* info);
void sgetri_(const int* n, float* a, const int* lda, const int* ipiv, float* work, const int* lwork, int* info);
void openblas_set_num_threads(int threads);
}

namespace peers {

// The matrix is taken as column-major: its transpose is inverted, which
// costs the same.
void openblasInverse(float* a, int n, int threads) {
    openblas_set_num_threads(threads);
    std::vector<int> pivots(static_cast<std::size_t>(n));
    int info = 0;
    sgetrf_(&n, &n, a, &n, pivots.data(), &info);
    const int lwork = 64 * n;
    std::vector<float> work(static_cast<std::size_t>(lwork));
    sgetri_(&n, a, &n, pivots.data(), work.data(), &lwork, &info);
}

}  // namespace peers
