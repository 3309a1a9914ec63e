// The blocked inversion driver, written once over the runtime it runs on:
// copies the matrix to the device, runs the ten kernels as a fixed sequence
// of launches with a wait after each, and copies the inverse back.
//
// An order that is not a multiple of 16 is padded to one: the matrix is
// placed in the top-left corner of [[A, 0], [0, I]], whose inverse holds
// the inverse of A in the same corner.
//
// A Runtime provides, each call reporting success:
//   Address                        a device address; + moves it by floats
//   allocate(Address&, bytes)      release(Address)
//   clear(Address, bytes)          bytes set to zero
//   copyToDevice(Address, pitch, const float*, pitch, width, height)
//   copyToHost(float*, pitch, Address, pitch, width, height)
//                                  2-D copies, pitches and width in bytes
//   launch<Kernel>(grid, block, arguments...)    wait()
#pragma once

#include "korvane.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace kv {

constexpr int TILE_EDGE = 16;  // tile edge, thread-block edge, sweep step

// The ten kernels, by the role they play in the sequence.
enum class Kernel {
    setIdentity,
    eliminateBlockL,
    adjustRowL,
    eliminateColL,
    eliminateRestL,
    eliminateBlockU,
    adjustRowU,
    eliminateColU,
    eliminateRestU,
    normalizeDiag,
};
constexpr std::size_t kKernelCount = std::size_t(Kernel::normalizeDiag) + 1;

// A grid in blocks or a block in threads.
struct Extent {
    unsigned x, y;
};

namespace driver {

// The working matrices of one call, freed when it ends.
template <class Runtime>
struct DeviceMatrices {
    using Address = typename Runtime::Address;
    Runtime& runtime;
    Address dA{};
    Address dI{};
    bool allocated = false;
    DeviceMatrices(Runtime& r, std::size_t bytes) : runtime(r) {
        allocated = runtime.allocate(dA, bytes) && runtime.allocate(dI, bytes);
    }
    ~DeviceMatrices() {
        runtime.release(dA);
        runtime.release(dI);
    }
};

// One launch, then a wait for the device, also after a failed launch: the
// wait takes the failure, which would otherwise meet the next call.
template <Kernel K, class Runtime, class... Args>
bool launch(Runtime& runtime, Extent grid, Extent block, Args... args) {
    const bool launched = runtime.template launch<K>(grid, block, args...);
    return runtime.wait() && launched;
}

// dA = the padded matrix, dI = 0. The rows of A go in by one strided copy
// and the ones of the padding by another, whose destination steps along the
// diagonal.
template <class M>
bool copyIn(M& m, const float* input, int n, int N) {
    const std::size_t bytes = std::size_t{4} * N * N;
    const std::size_t row = std::size_t{4} * n;
    const std::size_t pitch = std::size_t{4} * N;
    if (!m.runtime.clear(m.dI, bytes)) return false;
    if (n == N) return m.runtime.copyToDevice(m.dA, pitch, input, row, row, std::size_t(n));
    static constexpr float ones[TILE_EDGE - 1] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    return m.runtime.clear(m.dA, bytes) && m.runtime.copyToDevice(m.dA, pitch, input, row, row, std::size_t(n)) &&
           m.runtime.copyToDevice(m.dA + std::size_t(n) * N + n, pitch + 4, ones, 4, 4, std::size_t(N - n));
}

template <class M>
bool forwardSweep(M& m, int N) {
    const unsigned nb = N / TILE_EDGE;
    const Extent tile{TILE_EDGE, TILE_EDGE};
    for (int k = 0; k < N; k += TILE_EDGE) {
        const auto diag = m.dA + std::size_t(k) * N + k;
        const auto rowA = m.dA + std::size_t(k) * N;
        const auto rowI = m.dI + std::size_t(k) * N;
        if (!launch<Kernel::eliminateBlockL>(m.runtime, {1, 1}, tile, diag, N) ||
            !launch<Kernel::adjustRowL>(m.runtime, {nb, 1}, tile, rowA, diag, rowI, N, k) ||
            !launch<Kernel::eliminateColL>(m.runtime, {nb, 1}, tile, m.dA + k, N, k) ||
            !launch<Kernel::eliminateRestL>(m.runtime, {nb, nb}, tile, m.dA, m.dI, N, k))
            return false;
    }
    return true;
}

// The forward sweep leaves its multipliers below the diagonal; the backward
// sweep starts from the upper triangle alone.
template <class M>
bool clearLowerTriangle(M& m, int N) {
    for (std::size_t i = 1; i < std::size_t(N); ++i)
        if (!m.runtime.clear(m.dA + i * N, 4 * i)) return false;
    return m.runtime.wait();
}

template <class M>
bool backwardSweep(M& m, int N) {
    const unsigned nb = N / TILE_EDGE;
    const Extent tile{TILE_EDGE, TILE_EDGE};
    for (int k = N - TILE_EDGE; k >= 0; k -= TILE_EDGE) {
        const auto diag = m.dA + std::size_t(k) * N + k;
        const auto rowI = m.dI + std::size_t(k) * N;
        if (!launch<Kernel::eliminateBlockU>(m.runtime, {1, 1}, tile, diag, N) ||
            !launch<Kernel::adjustRowU>(m.runtime, {nb, 1}, tile, diag, rowI, N, k) ||
            !launch<Kernel::eliminateColU>(m.runtime, {nb, 1}, tile, m.dA + k, N, k) ||
            !launch<Kernel::eliminateRestU>(m.runtime, {nb, nb}, tile, m.dA, m.dI, N, k))
            return false;
    }
    return true;
}

template <class M>
bool normalize(M& m, int N) {
    const unsigned nb = N / TILE_EDGE;
    for (int k = 0; k < N; k += TILE_EDGE)
        if (!launch<Kernel::normalizeDiag>(m.runtime, {nb, 1}, {TILE_EDGE, TILE_EDGE}, m.dA + std::size_t(k) * N,
                                           m.dI + std::size_t(k) * N, N, k))
            return false;
    return true;
}

// The top-left n x n of dI.
template <class M>
bool copyOut(M& m, float* result, int n, int N) {
    const std::size_t row = std::size_t{4} * n;
    return m.runtime.copyToHost(result, row, m.dI, std::size_t{4} * N, row, std::size_t(n));
}

}  // namespace driver

// n rounded up to whole tiles, or 0 where the kernels' 32-bit indices
// cannot reach the padded matrix.
inline int paddedOrder(int n) {
    const std::int64_t N = (std::int64_t{n} + TILE_EDGE - 1) / TILE_EDGE * TILE_EDGE;
    if (N * N > INT_MAX || std::uint64_t(N * N) > SIZE_MAX / 4) return 0;
    return static_cast<int>(N);
}

// KORVANE_OK, KORVANE_EINVAL (no padded order) or KORVANE_EDEVICE (a
// failure of the device, or no host memory for the result on its way to
// output); output is written on KORVANE_OK alone.
template <class Runtime>
int blockedInversion(Runtime& runtime, const float* input, float* output, int n) {
    const int order = paddedOrder(n);
    if (order == 0) return KORVANE_EINVAL;

    driver::DeviceMatrices<Runtime> m(runtime, std::size_t{4} * order * order);
    if (!m.allocated) return KORVANE_EDEVICE;
    // A copy from the device that fails may have written part of its
    // destination: the result reaches output only once it is all here.
    const std::size_t count = std::size_t(n) * std::size_t(n);
    const std::unique_ptr<float[]> result(new (std::nothrow) float[count]);
    if (!result) return KORVANE_EDEVICE;
    const unsigned nb = order / TILE_EDGE;
    const bool done = driver::copyIn(m, input, n, order) &&
                      driver::launch<Kernel::setIdentity>(runtime, {nb, 1}, {TILE_EDGE, 1}, m.dI, order) &&
                      driver::forwardSweep(m, order) && driver::clearLowerTriangle(m, order) &&
                      driver::backwardSweep(m, order) && driver::normalize(m, order) &&
                      driver::copyOut(m, result.get(), n, order);
    if (!done) return KORVANE_EDEVICE;
    std::memcpy(output, result.get(), count * sizeof(float));
    return KORVANE_OK;
}

}  // namespace kv
