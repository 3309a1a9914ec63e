// The kernels one launch at a time, on the emulator: what each writes, and
// that it writes nothing else.
#include "blocked_inverter.h"
#include "device.h"
#include "matrices.h"

#include "GPU/GPUGausSeidel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using namespace kv::emu;
using DeviceBuffer = kvtest::DeviceBuffer<float>;
using kvtest::EmulatorTest;
using kvtest::launch;
using kvtest::blocked::quotient;

// Most launches below run blocks of 16 by 16 threads, matching the 16 by 16 tiles into which a
// matrix of order n divides; n is therefore a multiple of 16 in every test.
const dim3 kTile(16, 16);

// Row-major lookup with n as the row length. Indices are not checked, so r and c must both stay
// below n.
float at(const std::vector<float>& m, int n, int r, int c) { return m[r * n + c]; }

std::vector<float> identity(int n) {
    std::vector<float> m(n * n, 0.0f);
    for (int i = 0; i < n; ++i) m[i * n + i] = 1.0f;
    return m;
}

TEST_F(EmulatorTest, IdentitySetsTheDiagonalOnly) {
    for (int n : {16, 32}) {
        DeviceBuffer I(std::vector<float>(n * n, 0.0f));
        // Here a block is a line of 16 threads, so n / 16 blocks make n threads in all, as many as
        // the diagonal has elements.
        ASSERT_EQ(launch(GPUsetIdentity, dim3(n / 16), dim3(16), I.data(), n), cudaSuccess);
        EXPECT_EQ(I.read(), identity(n)) << "n " << n;
    }
}

TEST_F(EmulatorTest, NormalisationDividesOneBandByTheDiagonal) {
    const int n = 32;
    const int k = 16;
    std::vector<float> a = kvtest::diagonallyDominant(n, 1);
    a[(k + 3) * n + k + 3] = 0.0f;          // a zero pivot in row k + 3
    a[(k + 5) * n + k + 5] = 0x1p127f;      // a huge one in row k + 5
    std::vector<float> i = kvtest::diagonallyDominant(n, 2);
    // Zero over the zero pivot of row 19 must give NaN, while the other elements of that row go to
    // infinity.
    i[(k + 3) * n + 7] = 0.0f;
    // Dividing 2^127 by itself gives exactly 1. Going through a reciprocal would pass 2^-127,
    // which is below the normal float range, so this element is sensitive to how the division is
    // done.
    i[(k + 5) * n + 9] = 0x1p127f;
    DeviceBuffer A(a), I(i);
    // Both pointers start at row k, the first of the band. The pivot of band row j lies in column
    // k + j, which the row offset alone does not give, so k is passed as well.
    ASSERT_EQ(launch(normalizeDiag_kernel, dim3(n / 16), kTile, A.data() + k * n, I.data() + k * n, n, k), cudaSuccess);

    EXPECT_EQ(A.read(), a);
    const std::vector<float> out = I.read();
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) {
            const float before = at(i, n, r, c);
            // With k = 16, rows 16 to 31 are divided by their own diagonal element of A and rows 0
            // to 15 must come back as they were. The comparison has to accept NaN against NaN,
            // because row 19 holds one.
            const float expected = r >= k && r < k + 16 ? quotient(before, at(a, n, r, r)) : before;
            ASSERT_TRUE(kvtest::sameValue(at(out, n, r, c), expected)) << r << ", " << c;
        }
    EXPECT_TRUE(std::isinf(at(out, n, k + 3, 0)));
    EXPECT_TRUE(std::isnan(at(out, n, k + 3, 7)));
    EXPECT_EQ(at(out, n, k + 5, 9), 1.0f);  // 2^127 / 2^127
}

// In an identity tile all multipliers are zero and all pivots one, so either sweep must reproduce
// it exactly.
TEST_F(EmulatorTest, DiagonalTileKernelsLeaveTheIdentity) {
    for (auto kernel : {eliminateBlockL_kernel, eliminateBlockU_kernel}) {
        DeviceBuffer A(identity(16));
        ASSERT_EQ(launch(kernel, dim3(1), kTile, A.data(), 16), cudaSuccess);
        EXPECT_EQ(A.read(), identity(16));
    }
}

TEST_F(EmulatorTest, ForwardDiagonalTileFactorsReproduceTheTile) {
    const int n = 32;
    const int k = 16;
    const std::vector<float> a = kvtest::diagonallyDominant(n, 3);
    DeviceBuffer A(a);
    ASSERT_EQ(launch(eliminateBlockL_kernel, dim3(1), kTile, A.data() + k * n + k, n), cudaSuccess);
    const std::vector<float> out = A.read();
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) {
            if (r >= k && c >= k) {
                double product = 0.0;  // (L U)(r, c) from the stored factors
                // L has a unit diagonal that is not stored, hence the 1.0 at j == r; U occupies
                // the diagonal and above. Terms past min(r, c) are zero in one factor or the
                // other. For (18, 17) the sum is L(18,16) U(16,17) + L(18,17) U(17,17).
                for (int j = k; j <= std::min(r, c); ++j)
                    product += (j == r ? 1.0 : double(at(out, n, r, j))) * double(at(out, n, j, c));
                // The product is summed in double, so the tolerance, 3.2e-4 for n = 32, is there
                // for the rounding of the kernel's float steps.
                EXPECT_NEAR(product, at(a, n, r, c), 1e-5 * n) << r << ", " << c;
            } else {
                EXPECT_EQ(at(out, n, r, c), at(a, n, r, c)) << "outside the tile: " << r << ", " << c;
            }
        }
}

TEST_F(EmulatorTest, BackwardDiagonalTileOnAnUpperTriangle) {
    std::vector<float> t = kvtest::diagonallyDominant(16, 4);
    // With zeros below the diagonal, eliminating column c upwards subtracts only zeros from the
    // columns to its left. What remains of the sweep is one division for each element above the
    // diagonal, which can be predicted exactly.
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < r; ++c) t[r * 16 + c] = 0.0f;
    DeviceBuffer A(t);
    ASSERT_EQ(launch(eliminateBlockU_kernel, dim3(1), kTile, A.data(), 16), cudaSuccess);
    const std::vector<float> out = A.read();
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c) {
            // Element (2, 5) becomes t(2,5) / t(5,5), the multiplier stored in place; the diagonal
            // and the zeros below it stay.
            const float expected = r < c ? quotient(t[r * 16 + c], t[c * 16 + c]) : t[r * 16 + c];
            EXPECT_TRUE(kvtest::sameValue(out[r * 16 + c], expected)) << r << ", " << c;
        }
}

TEST_F(EmulatorTest, ZeroLeadingPivotSpoilsEveryRowBelow) {
    std::vector<float> t = kvtest::diagonallyDominant(16, 5);
    t[0] = 0.0f;
    DeviceBuffer A(t);
    ASSERT_EQ(launch(eliminateBlockL_kernel, dim3(1), kTile, A.data(), 16), cudaSuccess);
    const std::vector<float> out = A.read();
    // Row 0 is the pivot row of the first step and is never itself eliminated, so it survives.
    for (int c = 0; c < 16; ++c) EXPECT_EQ(out[c], t[c]);
    // Index 16 is the first element of row 1. Dividing by the zero pivot makes the multipliers
    // non-finite, which spreads along each row, and no later subtraction can make such a value
    // finite again.
    for (int i = 16; i < 256; ++i) EXPECT_FALSE(std::isfinite(out[i])) << i;
}

TEST_F(EmulatorTest, ForwardRowAdjustmentOfTwoTiles) {
    const int n = 32;
    const std::vector<float> a = kvtest::diagonallyDominant(n, 6);
    const std::vector<float> i = kvtest::diagonallyDominant(n, 7);
    DeviceBuffer A(a), I(i);
    ASSERT_EQ(launch(adjustRowL_kernel, dim3(2), kTile, A.data(), A.data(), I.data(), n, 0), cudaSuccess);
    const std::vector<float> outA = A.read();
    const std::vector<float> outI = I.read();
    // Row 0 of the band is final already; rows below 16 are not touched; the
    // diagonal tile of A keeps its factors; A right of it and all of I change.
    for (int c = 0; c < n; ++c) {
        EXPECT_EQ(at(outA, n, 0, c), at(a, n, 0, c));
        EXPECT_EQ(at(outI, n, 0, c), at(i, n, 0, c));
    }
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) {
            if (r >= 16 || c < 16) {
                EXPECT_EQ(at(outA, n, r, c), at(a, n, r, c)) << r << ", " << c;
            }
            if (r >= 16) {
                EXPECT_EQ(at(outI, n, r, c), at(i, n, r, c)) << r << ", " << c;
            }
        }
    EXPECT_NE(at(outA, n, 5, 20), at(a, n, 5, 20));
    EXPECT_NE(at(outI, n, 5, 3), at(i, n, 5, 3));
}

TEST_F(EmulatorTest, ZeroMultipliersLeaveTheBandAlone) {
    const int n = 32;
    std::vector<float> a = kvtest::diagonallyDominant(n, 8);
    // Clearing both sides of the diagonal removes the multipliers of the forward and the backward
    // kernel alike, so one matrix serves both launches.
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c)
            if (r != c) a[r * n + c] = 0.0f;
    const std::vector<float> i = kvtest::diagonallyDominant(n, 9);
    DeviceBuffer A(a), I(i);
    ASSERT_EQ(launch(adjustRowL_kernel, dim3(2), kTile, A.data(), A.data(), I.data(), n, 0), cudaSuccess);
    ASSERT_EQ(launch(adjustRowU_kernel, dim3(2), kTile, A.data(), I.data(), n, 0), cudaSuccess);
    EXPECT_EQ(A.read(), a);
    EXPECT_EQ(I.read(), i);
}

// At the end of each sweep there is no tile beyond the diagonal: every
// block of the column and trailing kernels returns at once.
TEST_F(EmulatorTest, LastStepsOfTheSweepsWriteNothing) {
    for (int n : {16, 32}) {
        const std::vector<float> a = kvtest::diagonallyDominant(n, 10);
        const std::vector<float> i = kvtest::diagonallyDominant(n, 11);
        DeviceBuffer A(a), I(i);
        const unsigned nb = n / 16;
        // The forward sweep ends at the last tile and the backward one at tile 0, so the L kernels
        // get k = n - 16 and the U kernels k = 0. For n = 16 the two coincide.
        const int last = n - 16;
        ASSERT_EQ(launch(eliminateColL_kernel, dim3(nb), kTile, A.data() + last, n, last), cudaSuccess);
        ASSERT_EQ(launch(eliminateRestL_kernel, dim3(nb, nb), kTile, A.data(), I.data(), n, last), cudaSuccess);
        ASSERT_EQ(launch(eliminateColU_kernel, dim3(nb), kTile, A.data(), n, 0), cudaSuccess);
        ASSERT_EQ(launch(eliminateRestU_kernel, dim3(nb, nb), kTile, A.data(), I.data(), n, 0), cudaSuccess);
        // All four launches share these buffers, so a stray change by any of them shows here.
        EXPECT_EQ(A.read(), a) << "n " << n;
        EXPECT_EQ(I.read(), i) << "n " << n;
    }
}

TEST_F(EmulatorTest, ColumnEliminationWithAnIdentityFactorKeepsTheTile) {
    const int n = 32;
    std::vector<float> a = kvtest::diagonallyDominant(n, 12);
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c) a[r * n + c] = r == c ? 1.0f : (r > c ? 5.0f : 0.0f);  // U = I
    DeviceBuffer A(a);
    ASSERT_EQ(launch(eliminateColL_kernel, dim3(2), kTile, A.data(), n, 0), cudaSuccess);
    EXPECT_EQ(A.read(), a);
}

// The role maps of the trailing update for two tiles: which blocks update
// both matrices, which dI alone, and which nothing.
TEST_F(EmulatorTest, TrailingUpdateRolesForTwoTiles) {
    constexpr int n = 32;
    // One differing element marks a tile as changed, so a false result vouches for all 256 of its
    // elements.
    const auto tileChanged = [](const std::vector<float>& before, const std::vector<float>& after, int R, int C) {
        for (int r = 16 * R; r < 16 * R + 16; ++r)
            for (int c = 16 * C; c < 16 * C + 16; ++c)
                if (!kvtest::sameValue(before[r * n + c], after[r * n + c])) return true;
        return false;
    };
    const struct {
        void (*kernel)(float*, float*, int, int);
        int k;
        bool aChanges[2][2];  // [R][C]
        bool iChanges[2][2];
    } cases[] = {
        {eliminateRestL_kernel, 0, {{false, false}, {false, true}}, {{false, false}, {true, true}}},
        {eliminateRestU_kernel, 16, {{true, false}, {false, false}}, {{true, true}, {false, false}}},
    };
    for (const auto& c : cases) {
        const std::vector<float> a = kvtest::diagonallyDominant(n, 13);
        const std::vector<float> i = kvtest::diagonallyDominant(n, 14);
        DeviceBuffer A(a), I(i);
        ASSERT_EQ(launch(c.kernel, dim3(2, 2), kTile, A.data(), I.data(), n, c.k), cudaSuccess);
        const std::vector<float> outA = A.read();
        const std::vector<float> outI = I.read();
        for (int R = 0; R < 2; ++R)
            for (int C = 0; C < 2; ++C) {
                EXPECT_EQ(tileChanged(a, outA, R, C), c.aChanges[R][C]) << "k " << c.k << " A(" << R << ", " << C << ")";
                EXPECT_EQ(tileChanged(i, outI, R, C), c.iChanges[R][C]) << "k " << c.k << " I(" << R << ", " << C << ")";
            }
    }
}

// The trailing update subtracts its 16 products one at a time, in ascending
// order forward and descending backward, rounding after each.
TEST_F(EmulatorTest, TrailingUpdateRoundsEveryStepInItsOrder) {
    const int n = 32;
    const std::vector<float> a = kvtest::diagonallyDominant(n, 15);
    const std::vector<float> i = kvtest::diagonallyDominant(n, 16);
    DeviceBuffer A(a), I(i);
    ASSERT_EQ(launch(eliminateRestL_kernel, dim3(2, 2), kTile, A.data(), I.data(), n, 0), cudaSuccess);
    const std::vector<float> outA = A.read();
    // Tile (1, 1) is the one tile of A that this step changes. Its inputs, tiles (1, 0) and (0,
    // 1), are not written, so the expected values can be computed from the original a.
    for (int r = 16; r < 32; ++r)
        for (int c = 16; c < 32; ++c) {
            float expected = a[r * n + c];
            // Float subtraction is not associative: summing the 16 products first, or taking them
            // in another order, can change the last bits. That is why the result is compared for
            // equality and not within a tolerance.
            for (int j = 0; j < 16; ++j) expected = expected - a[r * n + j] * a[j * n + c];
            ASSERT_EQ(outA[r * n + c], expected) << r << ", " << c;
        }
}

}  // namespace
