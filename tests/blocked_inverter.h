// The device path's blocked inversion written as plainly as it can be: one
// scalar loop nest per stage of every step, on whole matrices, in float
// arithmetic spelled out operation by operation. Every device back-end must
// give exactly its bits.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace kvtest {

namespace blocked {

constexpr int tile = 16;

// Products and differences each rounded to float on their own: the
// library and the tests are built without contraction.
inline float product(float a, float b) { return a * b; }
inline float difference(float a, float b) { return a - b; }

// x / y as the device divides: x times the rounded reciprocal of y, both
// first scaled by 0.25 when |y| > 2^126.
inline float quotient(float x, float y) {
    if (std::fabs(y) > 0x1p126f) {
        x = product(x, 0.25f);
        y = product(y, 0.25f);
    }
    return product(x, 1.0f / y);
}

// The two N x N matrices of the device, A reduced in place and I becoming
// the inverse.
struct Matrices {
    int N;
    std::vector<float> A, I;

    float& a(int r, int c) { return A[std::size_t(r) * N + c]; }
    float& i(int r, int c) { return I[std::size_t(r) * N + c]; }
};

// A in the top-left corner of [[A, 0], [0, 1]], its order rounded up to
// whole tiles; I the identity.
inline Matrices setUp(const std::vector<float>& input, int n) {
    const int N = (n + tile - 1) / tile * tile;
    Matrices m{N, std::vector<float>(std::size_t(N) * N, 0.0f), std::vector<float>(std::size_t(N) * N, 0.0f)};
    for (int r = 0; r < N; ++r) {
        for (int c = 0; c < N; ++c) m.a(r, c) = r < n && c < n ? input[std::size_t(r) * n + c] : float(r == c);
        m.i(r, r) = 1.0f;
    }
    return m;
}

// Forward step at k, stage 1: the diagonal tile becomes L (multipliers
// below the diagonal) and U (on and above it), pivots in ascending order.
inline void factorDiagonalTileForward(Matrices& m, int k) {
    for (int p = 0; p < tile - 1; ++p)
        for (int r = p + 1; r < tile; ++r) {
            const float f = quotient(m.a(k + r, k + p), m.a(k + p, k + p));
            for (int c = p + 1; c < tile; ++c)
                m.a(k + r, k + c) = difference(m.a(k + r, k + c), product(m.a(k + p, k + c), f));
            m.a(k + r, k + p) = f;
        }
}

// Stage 2: L^-1 applied to the pivot row band of I, and of A right of the
// diagonal tile.
inline void adjustRowBandForward(Matrices& m, int k) {
    for (int p = 0; p < tile - 1; ++p)
        for (int r = p + 1; r < tile; ++r) {
            const float f = m.a(k + r, k + p);
            for (int c = 0; c < m.N; ++c) {
                if (c >= k + tile) m.a(k + r, c) = difference(m.a(k + r, c), product(f, m.a(k + p, c)));
                m.i(k + r, c) = difference(m.i(k + r, c), product(f, m.i(k + p, c)));
            }
        }
}

// Stage 3: every tile below the diagonal tile times U^-1, its multipliers.
inline void eliminateColumnBandForward(Matrices& m, int k) {
    for (int r = k + tile; r < m.N; ++r)
        for (int p = 0; p < tile; ++p) {
            const float f = quotient(m.a(r, k + p), m.a(k + p, k + p));
            for (int c = p + 1; c < tile; ++c) m.a(r, k + c) = difference(m.a(r, k + c), product(m.a(k + p, k + c), f));
            m.a(r, k + p) = f;
        }
}

// Stage 4: every row below the band loses its multipliers times the band,
// one product at a time in ascending order: in A right of the pivot
// column, in I across the whole width.
inline void updateTrailingForward(Matrices& m, int k) {
    for (int r = k + tile; r < m.N; ++r)
        for (int c = 0; c < m.N; ++c)
            for (int j = 0; j < tile; ++j) {
                const float f = m.a(r, k + j);
                if (c >= k + tile) m.a(r, c) = difference(m.a(r, c), product(f, m.a(k + j, c)));
                m.i(r, c) = difference(m.i(r, c), product(f, m.i(k + j, c)));
            }
}

// Between the sweeps: A keeps its upper triangle only.
inline void clearLowerTriangle(Matrices& m) {
    for (int r = 0; r < m.N; ++r)
        for (int c = 0; c < r; ++c) m.a(r, c) = 0.0f;
}

// Backward step at k, stage 1: the diagonal tile's multipliers above the
// diagonal, pivots in descending order.
inline void factorDiagonalTileBackward(Matrices& m, int k) {
    for (int p = tile - 1; p > 0; --p)
        for (int r = 0; r < p; ++r) {
            const float f = quotient(m.a(k + r, k + p), m.a(k + p, k + p));
            for (int c = 0; c < p; ++c) m.a(k + r, k + c) = difference(m.a(k + r, k + c), product(m.a(k + p, k + c), f));
            m.a(k + r, k + p) = f;
        }
}

// Stage 2: V^-1 applied to the pivot row band of I.
inline void adjustRowBandBackward(Matrices& m, int k) {
    for (int p = tile - 1; p > 0; --p)
        for (int r = 0; r < p; ++r) {
            const float f = m.a(k + r, k + p);
            for (int c = 0; c < m.N; ++c) m.i(k + r, c) = difference(m.i(k + r, c), product(f, m.i(k + p, c)));
        }
}

// Stage 3: every tile above the diagonal tile times W^-1.
inline void eliminateColumnBandBackward(Matrices& m, int k) {
    for (int r = 0; r < k; ++r)
        for (int p = tile - 1; p >= 0; --p) {
            const float f = quotient(m.a(r, k + p), m.a(k + p, k + p));
            for (int c = 0; c < p; ++c) m.a(r, k + c) = difference(m.a(r, k + c), product(m.a(k + p, k + c), f));
            m.a(r, k + p) = f;
        }
}

// Stage 4: every row above the band, in descending order of the products:
// in A left of the pivot column, in I across the whole width.
inline void updateTrailingBackward(Matrices& m, int k) {
    for (int r = 0; r < k; ++r)
        for (int c = 0; c < m.N; ++c)
            for (int j = tile - 1; j >= 0; --j) {
                const float f = m.a(r, k + j);
                if (c < k) m.a(r, c) = difference(m.a(r, c), product(f, m.a(k + j, c)));
                m.i(r, c) = difference(m.i(r, c), product(f, m.i(k + j, c)));
            }
}

// Every row of I divided by the diagonal element of A in its row.
inline void normalise(Matrices& m) {
    for (int r = 0; r < m.N; ++r)
        for (int c = 0; c < m.N; ++c) m.i(r, c) = quotient(m.i(r, c), m.a(r, r));
}

}  // namespace blocked

// The n x n result of the blocked inversion of the n x n matrix `input`
// (n > 0), as every device back-end must give it.
inline std::vector<float> blockedInverse(const std::vector<float>& input, int n) {
    using namespace blocked;
    Matrices m = setUp(input, n);
    for (int k = 0; k < m.N; k += tile) {
        factorDiagonalTileForward(m, k);
        adjustRowBandForward(m, k);
        eliminateColumnBandForward(m, k);
        updateTrailingForward(m, k);
    }
    clearLowerTriangle(m);
    for (int k = m.N - tile; k >= 0; k -= tile) {
        factorDiagonalTileBackward(m, k);
        adjustRowBandBackward(m, k);
        eliminateColumnBandBackward(m, k);
        updateTrailingBackward(m, k);
    }
    normalise(m);
    std::vector<float> x(std::size_t(n) * n);
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) x[std::size_t(r) * n + c] = m.i(r, c);
    return x;
}

}  // namespace kvtest
