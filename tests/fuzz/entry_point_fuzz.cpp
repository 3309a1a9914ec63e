// Any matrix through korvane(): the first byte chooses the order (1 to 40)
// and the path, the second whether to work in place, the rest are the
// floats. Each result code must hold what it promises: OK a finite inverse
// that the accuracy check accepts, EINACCURATE a finite one it refuses,
// EBREAKDOWN a non-finite value, every other code an untouched output.
#include "host/accuracy.h"
#include "korvane.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool allFinite(const std::vector<float>& values) {
    for (const float v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const int n = data[0] % 40 + 1;
    const int useGpu = data[0] >= 128;
    const bool inPlace = data[1] & 1;
    const auto count = static_cast<std::size_t>(n) * n;
    std::vector<float> a(count, 0.0f);
    std::memcpy(a.data(), data + 2, std::min((size - 2) / 4, count) * 4);
    for (std::size_t i = (size - 2) / 4; i < count; ++i) a[i] = i % (n + 1) == 0 ? 1.0f : 0.0f;  // identity

    const float untouched = -0x1p-140f;
    std::vector<float> out = inPlace ? a : std::vector<float>(count, untouched);
    const std::vector<float> before = out;
    const int result = korvane(a.data(), inPlace ? a.data() : out.data(), n, useGpu);
    if (inPlace) out = a;

    kv::AccuracyCheck check;
    if (!check.allocate(static_cast<std::size_t>(n))) return 0;
    switch (result) {
    case KORVANE_OK:
    case KORVANE_EINACCURATE: {
        if (!allFinite(out)) std::abort();
        std::vector<float> input = inPlace ? std::vector<float>(before) : a;
        check.takeImage(input.data());
        if (check.passes(out.data()) != (result == KORVANE_OK)) std::abort();
        break;
    }
    case KORVANE_EBREAKDOWN:
        if (allFinite(out)) std::abort();
        break;
    case KORVANE_ENOMEM:
    case KORVANE_EDEVICE:
        if (std::memcmp(out.data(), before.data(), count * sizeof(float)) != 0) std::abort();
        break;
    default: std::abort();
    }
    return 0;
}
