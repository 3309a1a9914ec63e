#include "cpuInvert.h"

#include "rowKernels.h"
#include "threads.h"

#include "korvane.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace kv {

namespace {

// Columns per block of the panel updates: a block of the panel's pivot rows
// stays in the cache while every row passes through it.
constexpr std::size_t columnBlock = 128;

// Below this order the steps run on the calling thread alone.
constexpr int threadedOrder = 192;

// Multiplier that eliminates `numerator` against `pivot`: a pivot equal to
// zero (either sign) leaves the column alone.
double multiplier(float numerator, float pivot) {
    if (pivot == 0.0f) return 0.0;
    return static_cast<float>(static_cast<double>(numerator) / static_cast<double>(pivot));
}

void widen(const float* row, double* out, std::size_t w) {
    for (std::size_t j = 0; j < w; ++j) out[j] = row[j];
}

// Runs rows(begin', end') over [begin, end) in parts shared out to the
// workspace's threads.
template <class Rows>
void forRows(std::size_t begin, std::size_t end, unsigned threads, const Rows& rows) {
    if (begin >= end) return;
    const std::size_t count = end - begin;
    const auto parts = static_cast<unsigned>(std::min<std::size_t>(count, std::size_t{4} * threads));
    runParts(threads, parts, [&](unsigned p) { rows(begin + count * p / parts, begin + count * (p + 1) / parts); });
}

// Applies the panel's `count` pivots, in slot order, to the columns
// [lo, hi) of rows [r0, r1), block by block; `columns(r)` gives the row's
// two column ranges.
template <class Columns>
void applyPanel(float* B, std::size_t w, const Workspace& ws, std::size_t count, std::size_t r0, std::size_t r1,
                std::size_t hi, const Columns& columns) {
    const RowKernels& kernels = rowKernels();
    for (std::size_t c = 0; c < hi; c += columnBlock) {
        const std::size_t cEnd = c + columnBlock;
        for (std::size_t r = r0; r < r1; ++r) {
            const double* f = ws.multipliers + r * panelRows;
            for (auto [lo, up] : columns(r)) {
                lo = std::max(lo, c);
                up = std::min(up, cEnd);
                if (lo < up) kernels.subtractRows(B + r * w, ws.panel, w, f, count, lo, up);
            }
        }
    }
}

struct Range {
    std::size_t lo, up;
};
struct Ranges {
    Range first, second;
    const Range* begin() const { return &first; }
    const Range* end() const { return &second + 1; }
};

// Pivots [k, k + kb) among the panel's own rows; leaves the finished pivot
// rows, widened, in the panel's slots.
void reducePanelBelow(float* B, std::size_t w, std::size_t k, std::size_t kb, const Workspace& ws) {
    const RowKernels& kernels = rowKernels();
    for (std::size_t i = k; i < k + kb; ++i) {
        double* pivot = ws.pivot(i - k, w);
        widen(B + i * w, pivot, w);
        for (std::size_t r = i + 1; r < k + kb; ++r) {
            float* row = B + r * w;
            const double f = multiplier(row[i], B[i * w + i]);
            const std::size_t end = std::isfinite(f) ? std::max(ws.ends[r], ws.ends[i]) : w;
            kernels.subtractRow(row, pivot, f, 0, end);
            ws.ends[r] = end;
        }
    }
}

// The panel's pivots for rows [r0, r1) below it: first the multipliers, in
// order, with the panel columns kept up to date; then the rest of each row.
// A +0 that meets +0 in every pivot row stays +0 under a finite multiplier,
// so each row is updated only up to where it and the pivot rows turn to
// zeros for good.
void updateBelow(float* B, std::size_t w, std::size_t k, std::size_t kb, std::size_t r0, std::size_t r1,
                 const Workspace& ws) {
    const RowKernels& kernels = rowKernels();
    std::size_t hi = 0;
    for (std::size_t r = r0; r < r1; ++r) {
        float* row = B + r * w;
        double* f = ws.multipliers + r * panelRows;
        std::size_t end = ws.ends[r];
        bool finite = true;
        for (std::size_t i = 0; i < kb; ++i) {
            const std::size_t p = k + i;
            f[i] = multiplier(row[p], B[p * w + p]);
            finite = finite && std::isfinite(f[i]);
            end = std::max(end, ws.ends[p]);
            kernels.subtractRow(row, ws.pivot(i, w), f[i], k, k + kb);
        }
        ws.ends[r] = finite ? end : w;
        hi = std::max(hi, ws.ends[r]);
    }
    applyPanel(B, w, ws, kb, r0, r1, hi, [&](std::size_t r) { return Ranges{{0, k}, {k + kb, ws.ends[r]}}; });
}

// Pivots top - 1 down to k among the panel's own rows. A row's columns
// from the pivot's up to the right half are never read again, so only
// [0, p) and the right half are updated.
void reducePanelAbove(float* B, std::size_t n, std::size_t w, std::size_t k, std::size_t top, const Workspace& ws) {
    const RowKernels& kernels = rowKernels();
    for (std::size_t p = top; p-- > k;) {
        double* pivot = ws.pivot(top - 1 - p, w);
        widen(B + p * w, pivot, w);
        for (std::size_t r = k; r < p; ++r) {
            float* row = B + r * w;
            const double f = multiplier(row[p], B[p * w + p]);
            kernels.subtractRow(row, pivot, f, 0, p);
            kernels.subtractRow(row, pivot, f, n, w);
        }
    }
}

void updateAbove(float* B, std::size_t n, std::size_t w, std::size_t k, std::size_t top, std::size_t r0,
                 std::size_t r1, const Workspace& ws) {
    const RowKernels& kernels = rowKernels();
    const std::size_t kb = top - k;
    for (std::size_t r = r0; r < r1; ++r) {
        float* row = B + r * w;
        double* f = ws.multipliers + r * panelRows;
        for (std::size_t s = 0; s < kb; ++s) {
            const std::size_t p = top - 1 - s;
            f[s] = multiplier(row[p], B[p * w + p]);
            kernels.subtractRow(row, ws.pivot(s, w), f[s], k, top);
        }
    }
    applyPanel(B, w, ws, kb, r0, r1, w, [&](std::size_t) { return Ranges{{0, k}, {n, w}}; });
}

// Frees the working memory on every way out.
struct Allocation {
    void* memory = nullptr;
    explicit Allocation(std::size_t bytes) : memory(std::malloc(bytes)) {}
    ~Allocation() { std::free(memory); }
    Allocation(const Allocation&) = delete;
    Allocation& operator=(const Allocation&) = delete;
};

}  // namespace

std::optional<std::size_t> workingBytes(int n) {
    constexpr std::size_t elementBytes = 2 * sizeof(float);  // A and I side by side
    const auto rows = static_cast<std::size_t>(n);
    if (rows != 0 && rows > std::numeric_limits<std::size_t>::max() / elementBytes / rows) return std::nullopt;
    return elementBytes * rows * rows;
}

void buildAugmented(float* B, const float* input, int n, std::size_t w) {
    const auto un = static_cast<std::size_t>(n);
    for (std::size_t i = 0; i < un; ++i) {
        float* row = B + i * w;
        std::memcpy(row, input + i * un, un * sizeof(float));
        std::memset(row + un, 0, un * sizeof(float));
        row[un + i] = 1.0f;
    }
}

void eliminateBelow(float* B, int n, std::size_t w, const Workspace& ws) {
    const auto un = static_cast<std::size_t>(n);
    for (std::size_t r = 0; r < un; ++r) ws.ends[r] = un + r + 1;
    for (std::size_t k = 0; k < un; k += panelRows) {
        const std::size_t kb = std::min(panelRows, un - k);
        reducePanelBelow(B, w, k, kb, ws);
        forRows(k + kb, un, ws.threads,
                [&](std::size_t r0, std::size_t r1) { updateBelow(B, w, k, kb, r0, r1, ws); });
    }
}

void eliminateAbove(float* B, int n, std::size_t w, const Workspace& ws) {
    const auto un = static_cast<std::size_t>(n);
    for (std::size_t top = un; top > 0;) {
        const std::size_t k = top > panelRows ? top - panelRows : 0;
        reducePanelAbove(B, un, w, k, top, ws);
        forRows(0, k, ws.threads, [&](std::size_t r0, std::size_t r1) { updateAbove(B, un, w, k, top, r0, r1, ws); });
        top = k;
    }
}

// Only the right half is read after this step; the left half is left alone.
void normalizeRows(float* B, int n, std::size_t w, const Workspace& ws) {
    const auto un = static_cast<std::size_t>(n);
    const RowKernels& kernels = rowKernels();
    forRows(0, un, ws.threads, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t i = r0; i < r1; ++i) kernels.divideRow(B + i * w, B[i * w + i], un, w);
    });
}

int cpuInvert(const float* input, float* output, int n) {
    const std::optional<std::size_t> bytes = workingBytes(n);
    if (!bytes) return KORVANE_EINVAL;
    const auto un = static_cast<std::size_t>(n);
    const std::size_t w = 2 * un;
    const std::size_t panelDoubles = std::min(panelRows, un) * w;
    Allocation matrix(*bytes);
    Allocation panel(panelDoubles * sizeof(double));
    Allocation multipliers(un * panelRows * sizeof(double));
    Allocation ends(un * sizeof(std::size_t));
    if (!matrix.memory || !panel.memory || !multipliers.memory || !ends.memory) return KORVANE_ENOMEM;

    auto* B = static_cast<float*>(matrix.memory);
    const Workspace ws{static_cast<double*>(panel.memory), static_cast<double*>(multipliers.memory),
                       static_cast<std::size_t*>(ends.memory), n >= threadedOrder ? requestedThreads() : 1};
    buildAugmented(B, input, n, w);
    eliminateBelow(B, n, w, ws);
    eliminateAbove(B, n, w, ws);
    normalizeRows(B, n, w, ws);
    for (std::size_t i = 0; i < un; ++i) std::memcpy(output + i * un, B + i * w + un, un * sizeof(float));
    return KORVANE_OK;
}

}  // namespace kv
