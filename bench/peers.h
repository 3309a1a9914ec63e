// What users would pick instead of Korvane, each inverting a row-major
// n x n matrix of floats.
#pragma once

namespace peers {

// LAPACK sgetrf + sgetri from OpenBLAS, on the given number of threads.
void openblasInverse(float* a, int n, int threads);

// Eigen's MatrixXf::inverse().
void eigenInverse(const float* a, float* x, int n);

}  // namespace peers
