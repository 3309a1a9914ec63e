#include "runtime.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>

namespace kv::cpu {

namespace {

// A cache line: a tile row is 64 bytes.
constexpr std::align_val_t kAlignment{64};

// A copy or a clear as large as this is shared out over the team: the
// first touch of fresh pages costs more than the bytes do.
constexpr std::size_t kSharedBytes = std::size_t{1} << 20;
constexpr std::size_t kPage = 4096;
constexpr unsigned kPieces = 64;

// part(begin, end) over [0, count) units of `bytes` in all, in pieces on
// the team when there is one and the bytes are many.
template <class Part>
void inPieces(Team* team, std::size_t count, std::size_t bytes, const Part& part) {
    if (!team || bytes < kSharedBytes) return part(0, count);
    const auto pieces = unsigned(std::min<std::size_t>(count, kPieces));
    const auto piece = [&](Block b) { part(count * b.x / pieces, count * (b.x + 1) / pieces); };
    team->run({pieces, 1}, std::cref(piece));  // a reference: no allocation
}

void copy(Team* team, void* to, std::size_t toPitch, const void* from, std::size_t fromPitch, std::size_t width,
          std::size_t height) {
    const auto into = static_cast<char*>(to);
    const auto out = static_cast<const char*>(from);
    const std::size_t bytes = width * height;
    if (width == toPitch && width == fromPitch) {
        inPieces(team, (bytes + kPage - 1) / kPage, bytes, [&](std::size_t begin, std::size_t end) {
            std::memcpy(into + begin * kPage, out + begin * kPage, std::min(bytes, end * kPage) - begin * kPage);
        });
        return;
    }
    inPieces(team, height, bytes, [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) std::memcpy(into + row * toPitch, out + row * fromPitch, width);
    });
}

}  // namespace

bool Runtime::allocate(float*& address, std::size_t bytes) {
    address = static_cast<float*>(::operator new(bytes, kAlignment, std::nothrow));
    return address != nullptr;
}

void Runtime::release(float* address) { ::operator delete(address, kAlignment); }

bool Runtime::clear(float* address, std::size_t bytes) {
    const auto into = reinterpret_cast<char*>(address);
    inPieces(team_, (bytes + kPage - 1) / kPage, bytes, [&](std::size_t begin, std::size_t end) {
        std::memset(into + begin * kPage, 0, std::min(bytes, end * kPage) - begin * kPage);
    });
    return true;
}

bool Runtime::copyToDevice(float* to, std::size_t toPitch, const float* from, std::size_t fromPitch,
                           std::size_t width, std::size_t height) {
    copy(team_, to, toPitch, from, fromPitch, width, height);
    return true;
}

bool Runtime::copyToHost(float* to, std::size_t toPitch, const float* from, std::size_t fromPitch,
                         std::size_t width, std::size_t height) {
    copy(team_, to, toPitch, from, fromPitch, width, height);
    return true;
}

}  // namespace kv::cpu
