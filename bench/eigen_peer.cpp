/*
 * Inverts a row-major float matrix with Eigen, working directly on the caller's arrays through
 * maps.
 */
#include "peers.h"

#include <Eigen/Dense>

namespace peers {

void eigenInverse(const float* a, float* x, int n) {
    using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    Eigen::Map<Matrix>(x, n, n) = Eigen::Map<const Matrix>(a, n, n).inverse();
}

}  // namespace peers
