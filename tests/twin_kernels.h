// Kernels of another back-end tied to their CUDA twins, which run on the
// emulator: each kernel launched as the driver launches it, at every step of
// a three-tile matrix, on ordinary operands and on huge, subnormal, zero and
// infinite ones, must leave the same bits in A and I.
#pragma once

#include "matrix_kinds.h"

#include "GPU/blockedInversion.h"
#include "GPU/cudaRuntime.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace kvtest {

inline void expectSameValues(const std::vector<float>& got, const std::vector<float>& expected, const std::string& what) {
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t e = 0; e < got.size(); ++e)
        ASSERT_TRUE(sameValue(got[e], expected[e])) << what << ", element " << e << ": " << got[e] << " against "
                                                    << expected[e];
}

// One kernel launched as the driver launches it at step k.
template <class Runtime, class Address>
bool launchAtStep(Runtime& r, kv::Kernel kernel, Address A, Address I, int n, int k) {
    using kv::Kernel;
    const unsigned nb = n / 16;
    const kv::Extent tile{16, 16};
    const Address diag = A + std::size_t(k) * n + k;
    const Address rowA = A + std::size_t(k) * n;
    const Address rowI = I + std::size_t(k) * n;
    switch (kernel) {
        case Kernel::setIdentity: return r.template launch<Kernel::setIdentity>({nb, 1}, {16, 1}, I, n);
        case Kernel::eliminateBlockL: return r.template launch<Kernel::eliminateBlockL>({1, 1}, tile, diag, n);
        case Kernel::adjustRowL:
            return r.template launch<Kernel::adjustRowL>({nb, 1}, tile, rowA, diag, rowI, n, k);
        case Kernel::eliminateColL: return r.template launch<Kernel::eliminateColL>({nb, 1}, tile, A + k, n, k);
        case Kernel::eliminateRestL: return r.template launch<Kernel::eliminateRestL>({nb, nb}, tile, A, I, n, k);
        case Kernel::eliminateBlockU: return r.template launch<Kernel::eliminateBlockU>({1, 1}, tile, diag, n);
        case Kernel::adjustRowU: return r.template launch<Kernel::adjustRowU>({nb, 1}, tile, diag, rowI, n, k);
        case Kernel::eliminateColU: return r.template launch<Kernel::eliminateColU>({nb, 1}, tile, A + k, n, k);
        case Kernel::eliminateRestU: return r.template launch<Kernel::eliminateRestU>({nb, nb}, tile, A, I, n, k);
        case Kernel::normalizeDiag: return r.template launch<Kernel::normalizeDiag>({nb, 1}, tile, rowA, rowI, n, k);
    }
    return false;
}

// A and I after one launch of the kernel on any runtime.
template <class Runtime>
std::pair<std::vector<float>, std::vector<float>> afterLaunch(Runtime& r, kv::Kernel kernel, std::vector<float> a,
                                                              std::vector<float> i, int n, int k) {
    typename Runtime::Address A{}, I{};
    const std::size_t bytes = a.size() * 4;
    EXPECT_TRUE(r.allocate(A, bytes) && r.allocate(I, bytes));
    EXPECT_TRUE(r.copyToDevice(A, bytes, a.data(), bytes, bytes, 1) && r.copyToDevice(I, bytes, i.data(), bytes, bytes, 1));
    EXPECT_TRUE(launchAtStep(r, kernel, A, I, n, k) && r.wait());
    EXPECT_TRUE(r.copyToHost(a.data(), bytes, A, bytes, bytes, 1) && r.copyToHost(i.data(), bytes, I, bytes, bytes, 1));
    r.release(A);
    r.release(I);
    return {a, i};
}

// Pairs (A, I) of order 48, each aimed at a way the arithmetic can differ.
inline std::vector<std::pair<std::vector<float>, std::vector<float>>> twinOperands() {
    constexpr int n = 48;
    // Divisors between 2^126 and 2^127 as well, whose reciprocals only the
    // scaling keeps normal.
    std::vector<float> halfHuge = matrix(Kind::huge, n);
    for (float& x : halfHuge) x *= 0.5f;
    return {
        {matrix(Kind::dominant, n), matrix(Kind::random, n)},
        {matrix(Kind::huge, n), matrix(Kind::tiny, n)},
        {halfHuge, matrix(Kind::huge, n)},
        {matrix(Kind::zeroPivots, n), matrix(Kind::negativeZeros, n)},
        {matrix(Kind::infinityMeetsZeros, n), matrix(Kind::infinity, n)},
    };
}

// Every kernel, at k = 0, 16 and 32, on every pair of operands.
template <class Runtime>
void expectTheBitsOfTheCudaKernels(Runtime& runtime) {
    constexpr int n = 48;
    const auto operands = twinOperands();
    kv::emu::CudaRuntime emulator;
    for (std::size_t kernel = 0; kernel < kv::kKernelCount; ++kernel)
        for (int k : {0, 16, 32})
            for (std::size_t o = 0; o < operands.size(); ++o) {
                const auto& [a, i] = operands[o];
                const auto expected = afterLaunch(emulator, kv::Kernel(kernel), a, i, n, k);
                const auto got = afterLaunch(runtime, kv::Kernel(kernel), a, i, n, k);
                const std::string what =
                    "kernel " + std::to_string(kernel) + ", k " + std::to_string(k) + ", operands " + std::to_string(o);
                expectSameValues(got.first, expected.first, what + ", A");
                expectSameValues(got.second, expected.second, what + ", I");
                if (::testing::Test::HasFatalFailure()) return;
            }
}

}  // namespace kvtest
