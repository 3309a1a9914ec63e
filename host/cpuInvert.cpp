#include "cpuInvert.h"

#include "rowKernels.h"
#include "splitGuard.h"
#include "threads.h"

#include "korvane.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <thread>
#include <utility>

namespace kv {

namespace {

// Columns per block when the panel's own rows are finished.
constexpr std::size_t panelColumns = 64;
// Rows taken together through the column blocks: their multipliers stay in
// the cache.
constexpr std::size_t rowGroup = 128;
// Up to this order a part holding the whole matrix goes pivot by pivot,
// its halves together: measured faster than panels of 64 on one thread
// (0.55 of their time at n = 65, 0.73-0.82 at 128 to 191, on Zen 5), and
// from the next order on a call shares its rows out to threads.
constexpr std::size_t pivotByPivotOrder = 191;

// Multiplier that eliminates `numerator` against `pivot`: a pivot equal to
// zero (either sign) leaves the column alone.
double multiplier(float numerator, float pivot) {
    if (pivot == 0.0f) return 0.0;
    return static_cast<float>(static_cast<double>(numerator) / static_cast<double>(pivot));
}

void widen(const float* row, double* out, std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j) out[j] = row[j];
}

// Up to two ranges of columns [lo, up).
struct Ranges {
    struct Range {
        std::size_t lo, up;
        bool operator==(const Range&) const = default;
    } first, second;
    bool operator==(const Ranges&) const = default;
    const Range* begin() const { return &first; }
    const Range* end() const { return &second + 1; }
};

// Piece p of `parts` of [begin, end), in whole units.
std::pair<std::size_t, std::size_t> piece(std::size_t begin, std::size_t end, std::size_t unit, unsigned parts,
                                          unsigned p) {
    const std::size_t units = (end - begin + unit - 1) / unit;
    return {begin + units * p / parts * unit, std::min(end, begin + units * (p + 1) / parts * unit)};
}

// How many pieces of `unit` to cut [begin, end) into for `threads`.
unsigned piecesFor(std::size_t begin, std::size_t end, std::size_t unit, unsigned threads) {
    const std::size_t units = (end - begin + unit - 1) / unit;
    return static_cast<unsigned>(std::min<std::size_t>(units, std::size_t{4} * threads));
}

// Runs part(lo, up) over [begin, end) cut into pieces of whole units,
// shared out to `threads`.
template <class Part>
void share(std::size_t begin, std::size_t end, std::size_t unit, unsigned threads, const Part& part) {
    if (begin >= end) return;
    if (threads <= 1) return part(begin, end);
    const unsigned parts = piecesFor(begin, end, unit, threads);
    runParts(threads, parts, [&](unsigned p) {
        const auto [lo, up] = piece(begin, end, unit, parts, p);
        part(lo, up);
    });
}

// The column blocks a row is updated in: from the start of each half, so
// that none straddles the two and leaves narrow pieces on both sides.
struct ColumnBlocks {
    std::size_t n, w, width;
    std::size_t inLeft() const { return (n + width - 1) / width; }
    std::size_t count() const { return inLeft() + (w - n + width - 1) / width; }
    std::size_t start(std::size_t i) const { return i < inLeft() ? i * width : n + (i - inLeft()) * width; }
    std::size_t end(std::size_t i) const { return std::min(i < inLeft() ? n : w, start(i) + width); }
};

// Rows [begin, end) in groups of rowGroup rows from the end, each group cut
// into its column blocks, handed out in shrinking runs of tiles (a group's
// blocks in order, then the group above) to whichever thread asks. Below
// the diagonal the last rows reach furthest right and cost the most, so
// they go first, and the last runs are a few tiles, so that the threads end
// the round together. A tile is a whole group of rows: each pivot row's
// block, read once from the cache, serves them all, where a run of a few
// whole rows would read the whole panel for them. Every element is updated
// alone, so the bits do not depend on who takes which.
class Tiles {
public:
    Tiles(std::pair<std::size_t, std::size_t> rows, std::size_t blocks, unsigned threads)
        : begin_(rows.first), end_(rows.second), blocks_(blocks), threads_(threads),
          tiles_(groups() * blocks) {}
    std::size_t groups() const { return (end_ - begin_ + rowGroup - 1) / rowGroup; }
    // Group g's rows [lo, up), counted from the end.
    std::pair<std::size_t, std::size_t> group(std::size_t g) const {
        const std::size_t up = end_ - g * rowGroup;
        return {up - std::min(up - begin_, rowGroup), up};
    }
    // Calls update(lo, up, b0, b1) for the blocks [b0, b1) of a group's
    // rows [lo, up), for the runs this thread takes until none is left.
    template <class Update>
    void take(const Update& update) {
        for (std::size_t i = next_.load(std::memory_order_relaxed), size; i < tiles_;) {
            size = std::min(tiles_ - i, std::max(fewestTiles, (tiles_ - i) / (2 * std::size_t{threads_})));
            if (!next_.compare_exchange_weak(i, i + size, std::memory_order_relaxed)) continue;
            for (const std::size_t last = i + size; i < last;) {
                const std::size_t b0 = i % blocks_, b1 = std::min(blocks_, b0 + (last - i));
                const auto [lo, up] = group(i / blocks_);
                update(lo, up, b0, b1);
                i += b1 - b0;
            }
            i = next_.load(std::memory_order_relaxed);
        }
    }

private:
    // The last runs, 128 rows by two column blocks, are short next to a
    // round, so that the threads end it together.
    static constexpr std::size_t fewestTiles = 2;
    const std::size_t begin_, end_, blocks_;
    const unsigned threads_;
    const std::size_t tiles_;
    std::atomic<std::size_t> next_{0};
};

// Calls rows(lo, up) for [begin, end) in groups of rowGroup rows.
template <class Rows>
void inGroups(std::size_t begin, std::size_t end, const Rows& rows) {
    for (std::size_t lo = begin; lo < end; lo += rowGroup) rows(lo, std::min(end, lo + rowGroup));
}

// One round of the threads per panel, with no step of its own on the
// calling thread. multiply(lo, up) finds the multipliers of a group of
// trailing rows, update(lo, up, b0, b1) applies the panel to their column
// blocks [b0, b1) of `blocks`. The rows of the next panel go first; when
// those are done, ahead() reduces the next panel and finish(lo, up)
// finishes its rows in pieces of columns [0, w), while the other threads
// still apply the current panel. Every group gets its multipliers before
// any of its tiles is updated. A round with w == 0 finishes nothing.
template <class Multiply, class Update, class Ahead, class Finish>
void panelRound(std::pair<std::size_t, std::size_t> first, std::pair<std::size_t, std::size_t> rest, std::size_t w,
                std::size_t blocks, unsigned threads, const Multiply& multiply, const Update& update,
                const Ahead& ahead, const Finish& finish) {
    const auto rows = [&](std::size_t lo, std::size_t up) {
        inGroups(lo, up, [&](std::size_t r0, std::size_t r1) {
            multiply(r0, r1);
            update(r0, r1, std::size_t{0}, blocks);
        });
    };
    if (threads <= 1) {
        if (first.first < first.second) rows(first.first, first.second);
        ahead();
        if (w > 0) finish(0, w);
        if (rest.first < rest.second) rows(rest.first, rest.second);
        return;
    }
    // The parts, in the order the threads take them: the multipliers of the
    // next panel's rows, then those of the other groups; the next panel's
    // rows in pieces of their column blocks, so that they are done soon, the
    // last piece to end reducing the panel; the other groups' tiles; the
    // finishing of the next panel. A part waits only for parts taken before
    // it, so the calling thread alone, taking them in order, never waits.
    const bool hasFirst = first.first < first.second;
    const unsigned aheadParts = hasFirst ? piecesFor(0, blocks, 1, threads) : 0;
    Tiles tiles(rest, blocks, threads);
    const auto groupParts = static_cast<unsigned>(tiles.groups());
    const unsigned multiplyParts = (hasFirst ? 1 : 0) + groupParts;
    const unsigned tileParts = groupParts > 0 ? threads : 0;
    const unsigned finishParts = w > 0 ? piecesFor(0, w, panelColumns, threads) : 0;
    std::atomic<unsigned> aheadDone{0}, multiplied{0};
    std::atomic<bool> firstMultiplied{false}, ready{false};
    auto reduce = [&] {
        ahead();
        ready.store(true, std::memory_order_release);
    };
    // Short waits: a group's multipliers take a small part of its work.
    auto await = [](const auto& done) {
        while (!done()) std::this_thread::yield();
    };
    if (!hasFirst) reduce();
    runParts(threads, multiplyParts + aheadParts + tileParts + finishParts, [&](unsigned p) {
        if (p < multiplyParts) {
            if (hasFirst && p == 0) {
                multiply(first.first, first.second);
                firstMultiplied.store(true, std::memory_order_release);
                return;
            }
            const auto [lo, up] = tiles.group(p - (hasFirst ? 1 : 0));
            multiply(lo, up);
            multiplied.fetch_add(1, std::memory_order_release);
        } else if ((p -= multiplyParts) < aheadParts) {
            await([&] { return firstMultiplied.load(std::memory_order_acquire); });
            const auto [b0, b1] = piece(0, blocks, 1, aheadParts, p);
            update(first.first, first.second, b0, b1);
            if (aheadDone.fetch_add(1, std::memory_order_acq_rel) + 1 == aheadParts) reduce();
        } else if ((p -= aheadParts) < tileParts) {
            await([&] { return multiplied.load(std::memory_order_acquire) == groupParts; });
            tiles.take(update);
        } else {
            // The other threads are in the tiles before this part.
            await([&] { return ready.load(std::memory_order_acquire); });
            const auto [lo, up] = piece(0, w, panelColumns, finishParts, p - tileParts);
            finish(lo, up);
        }
    });
}

// The ranges cut to [lo, up); a range outside it becomes empty.
Ranges clip(Ranges ranges, std::size_t lo, std::size_t up) {
    for (Ranges::Range* r : {&ranges.first, &ranges.second}) {
        r->lo = std::max(r->lo, lo);
        r->up = std::max(r->lo, std::min(r->up, up));
    }
    return ranges;
}

// Calls update(lo, up) for each of a row's ranges clipped to [lo, up).
template <class Update>
void clipped(const Ranges& ranges, std::size_t lo, std::size_t up, const Update& update) {
    for (auto [a, b] : ranges) {
        a = std::max(a, lo);
        b = std::min(b, up);
        if (a < b) update(a, b);
    }
}

const double* multipliersOf(const Workspace& ws, std::size_t r) { return ws.multipliers + r * panelRows; }

// Calls step(row, shift, a, b) for the piece of columns [a, b) of row r in
// each half: column j of the piece is row[j - shift], shift being 0 in the
// left half and n in the right. A pivot slot's column j is then at
// pivot + shift, [j - shift].
template <class Step>
void inHalves(const Halves& B, std::size_t r, std::size_t a, std::size_t b, const Step& step) {
    const std::size_t n = B.n;
    if (a < std::min(b, n)) step(B.leftRow(r), std::size_t{0}, a, std::min(b, n));
    if (std::max(a, n) < b) step(B.rightRow(r), n, std::max(a, n) - n, b - n);
}

// Columns [a, b) of row i of the pivot rows, both halves together,
// widened into `out`, whose first value is column c's.
void widenPivotRow(const PivotRows& rows, std::size_t n, std::size_t i, double* out, std::size_t c, std::size_t a,
                   std::size_t b) {
    if (a < std::min(b, n)) widen(rows.left + i * rows.leftStride + a, out + (a - c), 0, std::min(b, n) - a);
    if (const std::size_t lo = std::max(a, n); lo < b)
        widen(rows.right + i * rows.rightStride + (lo - n), out + (lo - c), 0, b - lo);
}

// A block of scratch memory from the workspace, taken for as long as the
// object lives. At most ws.threads parts run at once, so one is free
// whenever a part asks.
class Scratch {
public:
    explicit Scratch(const Workspace& ws) : ws_(ws) {
        for (;;)
            for (block_ = 0; block_ < ws.threads; ++block_)
                if (!ws.scratchTaken[block_].exchange(true, std::memory_order_acquire)) return;
    }
    ~Scratch() { ws_.scratchTaken[block_].store(false, std::memory_order_release); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    // panelRows rows of ws.tileColumns pivot values.
    double* tile() const { return ws_.scratch + block_ * ws_.scratchDoubles; }
    // rowGroup rows of panelRows multipliers.
    double* multipliers() const { return tile() + panelRows * ws_.tileColumns; }

private:
    const Workspace& ws_;
    unsigned block_ = 0;
};

// The magnitudes of row r's columns [a, b), both halves together.
Magnitudes rowMagnitudes(const RowKernels& kernels, const Halves& B, std::size_t r, std::size_t a, std::size_t b) {
    Magnitudes m{0.0f, std::numeric_limits<float>::infinity()};
    inHalves(B, r, a, b, [&](const float* row, std::size_t, std::size_t lo, std::size_t up) {
        m = merge(m, kernels.magnitudes(row, lo, up));
    });
    return m;
}

// Step one, on the calling thread: the multipliers among the panel's own
// rows, with their panel columns brought up to date in pivot order and
// widened into the diagonal block. The holder's rows are the pivot rows.
void reducePanel(const Halves& B, const Panel& panel, const Workspace& ws) {
    const RowKernels& kernels = rowKernels();
    PanelView& view = *ws.current;
    view.rows = {B.leftRow(panel.first), B.leftStride, B.rightRow(panel.first), B.rightStride};
    for (std::size_t s = 0; s < panel.size(); ++s) {
        const std::size_t p = panel.pivot(s);
        const float* pivotRow = B.leftRow(panel.local(s));
        double* pivot = view.diagonal + s * panelRows;
        widen(pivotRow + panel.k, pivot, 0, panel.size());
        for (std::size_t t = s + 1; t < panel.size(); ++t) {
            float* row = B.leftRow(panel.local(t));
            double& f = ws.panelMultipliers[t * panelRows + s];
            f = multiplier(row[p], pivotRow[p]);
            kernels.subtractRow(row + panel.k, pivot, f, 0, panel.size());
        }
    }
}

// row[j] = float(row[j] - f[i] * pivots[i * stride + j]) for i < count and j in
// [a, b), rounded by splitting where the guard proves that exact: y and
// fBounds bound the pivots' values in these columns and the multipliers.
void subtractPivots(const RowKernels& kernels, float* row, const double* pivots, std::size_t stride, const double* f,
                    std::size_t count, std::size_t a, std::size_t b, const Magnitudes& y,
                    const MultiplierBounds& fBounds) {
    const bool split = kernels.subtractRowsSplit && splitIsExact(kernels.magnitudes(row, a, b), y, fBounds);
    (split ? kernels.subtractRowsSplit : kernels.subtractRows)(row, pivots, stride, f, count, a, b);
}

// The same for row r's columns [a, b) of [A | I], in each half, with the
// pivot values in a tile of rows tileColumns apart whose first column is
// column c.
void subtractPivots(const RowKernels& kernels, const Halves& B, std::size_t r, const double* tile,
                    std::size_t tileColumns, std::size_t c, const double* f, std::size_t count, std::size_t a,
                    std::size_t b, const Magnitudes& y, const MultiplierBounds& fBounds) {
    inHalves(B, r, a, b, [&](float* row, std::size_t shift, std::size_t lo, std::size_t up) {
        subtractPivots(kernels, row + lo, tile + (lo + shift - c), tileColumns, f, count, 0, up - lo, y, fBounds);
    });
}

// Step two, for the columns [lo, up) outside the panel, a block of
// panelColumns at a time: each of the panel's rows in pivot order receives
// the pivots before it, from a tile of the rows before it in the block,
// and is then widened into the tile.
template <class Columns>
void finishPanel(const Halves& B, std::size_t w, const Panel& panel, std::size_t lo, std::size_t up,
                 const Workspace& ws, const Columns& columns) {
    const RowKernels& kernels = rowKernels();
    const PanelView& view = *ws.current;
    const Scratch scratch(ws);
    double* tile = scratch.tile();
    clipped(Ranges{{0, panel.k}, {panel.top, w}}, lo, up, [&](std::size_t from, std::size_t to) {
        for (std::size_t c = from, cEnd; c < to; c = cEnd) {
            cEnd = std::min(to, (c / panelColumns + 1) * panelColumns);
            Magnitudes y{0.0f, std::numeric_limits<float>::infinity()};
            for (std::size_t s = 0; s < panel.size(); ++s) {
                const std::size_t p = panel.local(s);
                const double* f = ws.panelMultipliers + s * panelRows;
                const MultiplierBounds fBounds = kernels.subtractRowsSplit ? multiplierBounds(f, s) : MultiplierBounds{};
                clipped(columns(p), c, cEnd, [&](std::size_t a, std::size_t b) {
                    subtractPivots(kernels, B, p, tile, ws.tileColumns, c, f, s, a, b, y, fBounds);
                });
                widenPivotRow(view.rows, B.n, panel.pivot(s) - panel.k, tile + s * ws.tileColumns, c, c, cEnd);
                if (kernels.subtractRowsSplit) y = merge(y, rowMagnitudes(kernels, B, p, c, cEnd));
            }
            view.bounds[c / panelColumns] = y;
        }
    });
}

// Step three, for the rows [r0, r1) outside the panel: their multipliers
// into f, row r's at (r - r0) * panelRows, pivot by pivot across the rows
// so that each row's chain of divisions overlaps the others', with their
// panel columns kept up to date from the diagonal block.
void multiplyRows(const Halves& B, const Panel& panel, std::size_t r0, std::size_t r1, const Workspace& ws,
                  double* f) {
    const RowKernels& kernels = rowKernels();
    for (std::size_t s = 0; s < panel.size(); ++s) {
        const double* pivot = ws.current->diagonal + s * panelRows;
        const auto pivotValue = static_cast<float>(pivot[panel.pivot(s) - panel.k]);
        for (std::size_t r = r0; r < r1; ++r) {
            double& m = f[(r - r0) * panelRows + s];
            float* row = B.leftRow(r);
            m = multiplier(row[panel.pivot(s)], pivotValue);
            kernels.subtractRow(row + panel.k, pivot, m, 0, panel.size());
        }
    }
}

// Asks for a row's columns [lo, up) while the row before is updated: the
// rows come from memory, and the updates of one row hide the fetch of the
// next.
void prefetch(const float* row, std::size_t lo, std::size_t up) {
    constexpr std::size_t lineFloats = 16;
    for (std::size_t j = lo; j < up; j += lineFloats) __builtin_prefetch(row + j, 1);
}

// The magnitudes of the panel's pivot rows in the columns [lo, up), from
// what finishPanel kept.
Magnitudes pivotMagnitudes(const Workspace& ws, std::size_t lo, std::size_t up) {
    const Magnitudes* bounds = ws.current->bounds;
    Magnitudes y = bounds[lo / panelColumns];
    for (std::size_t c = lo / panelColumns + 1; c * panelColumns < up; ++c) y = merge(y, bounds[c]);
    return y;
}

// The pivot values of a panel's slots in columns [a, b), widened into
// the rows of a tile, tileColumns apart, whose first column is column c.
// Then asks for the next columns [b, next) of the pivot rows, which the
// rows' updates meanwhile leave time to fetch.
void packPivots(const RowKernels& kernels, const Workspace& ws, const Panel& panel, std::size_t n, std::size_t c,
                std::size_t a, std::size_t b, std::size_t next, double* tile) {
    const PivotRows& rows = ws.current->rows;
    // [a, b) lies in one half, where slot after slot is a row further on,
    // or back.
    const bool left = a < n;
    const std::size_t first = panel.pivot(0) - panel.k, stride = left ? rows.leftStride : rows.rightStride;
    const float* slot0 = left ? rows.left + first * stride + a : rows.right + first * stride + (a - n);
    const auto step = static_cast<std::ptrdiff_t>(stride);
    kernels.widenRows(slot0, panel.ascending ? step : -step, panel.size(), tile + (a - c), ws.tileColumns, b - a);
    constexpr std::size_t lineFloats = 16;
    for (std::size_t i = 0; i < panel.size(); ++i)
        for (std::size_t j = b; j < next; j += lineFloats)
            __builtin_prefetch(j < n ? rows.left + i * rows.leftStride + j : rows.right + i * rows.rightStride + (j - n),
                               0, 2);
}

// The column blocks of rows of w columns, for the kernels in use (the
// scratch tile holds one).
ColumnBlocks columnBlocks(std::size_t n, std::size_t w) { return {n, w, rowKernels().blockColumns}; }

// Step four, for the same rows, with their multipliers in f as
// multiplyRows leaves them: the panel's pivots applied to the rest of each
// row in the column blocks [b0, b1), each block's pivot values first
// widened into the scratch tile, where they stay in the cache for all the
// rows; a segment rounds by splitting where the guard proves it exact. Two
// rows with the same segments go through together.
template <class Columns>
void updateRows(const Halves& B, std::size_t w, const Panel& panel, std::size_t r0, std::size_t r1, std::size_t b0,
                std::size_t b1, const Workspace& ws, const Columns& columns, const double* f, double* tile) {
    const RowKernels& kernels = rowKernels();
    const std::size_t count = panel.size(), tileColumns = ws.tileColumns;
    auto multipliersOfRow = [&](std::size_t r) { return f + (r - r0) * panelRows; };
    MultiplierBounds fBounds[rowGroup];
    if (kernels.subtractRowsSplit)
        for (std::size_t r = r0; r < r1; ++r) fBounds[r - r0] = multiplierBounds(multipliersOfRow(r), count);
    const ColumnBlocks blocks = columnBlocks(B.n, w);
    for (std::size_t block = b0; block < b1; ++block) {
        const std::size_t c = blocks.start(block), cEnd = blocks.end(block);
        std::size_t packLo = cEnd, packUp = c;
        for (std::size_t r = r0; r < r1; ++r)
            for (auto [a, b] : clip(columns(r), c, cEnd))
                if (a < b) packLo = std::min(packLo, a), packUp = std::max(packUp, b);
        if (packLo >= packUp) continue;
        packPivots(kernels, ws, panel, B.n, c, packLo, packUp, std::min(w, packUp + (cEnd - c)), tile);
        for (std::size_t r = r0; r < r1;) {
            const Ranges segments = clip(columns(r), c, cEnd);
            const bool pair = kernels.subtractRowPairSplit && r + 1 < r1 && clip(columns(r + 1), c, cEnd) == segments;
            const std::size_t rows = pair ? 2 : 1;
            for (std::size_t next = r + rows; next < std::min(r1, r + 2 * rows); ++next)
                inHalves(B, next, c, cEnd, [](const float* row, std::size_t, std::size_t lo, std::size_t up) {
                    prefetch(row, lo, up);
                });
            for (auto [a, b] : segments) {
                if (a >= b) continue;
                const Magnitudes y = kernels.subtractRowsSplit ? pivotMagnitudes(ws, a, b) : Magnitudes{};
                const std::optional<std::uint32_t> largest0 = pair ? largestSplitBits(y, fBounds[r - r0]) : std::nullopt;
                const std::optional<std::uint32_t> largest1 =
                    pair ? largestSplitBits(y, fBounds[r + 1 - r0]) : std::nullopt;
                inHalves(B, r, a, b, [&](float* row, std::size_t shift, std::size_t lo, std::size_t up) {
                    // From here on the columns count from lo.
                    row += lo;
                    float* second = pair ? (shift == 0 ? B.leftRow(r + 1) : B.rightRow(r + 1)) + lo : nullptr;
                    const double* pivots = tile + (lo + shift - c);
                    const std::size_t end = up - lo;
                    std::size_t done = 0;
                    // The pair kernel stops where the guard fails or a
                    // chunk's end would pass end; each row takes the rest.
                    if (largest0 && largest1)
                        done = kernels.subtractRowPairSplit(row, second, pivots, tileColumns, multipliersOfRow(r),
                                                            multipliersOfRow(r + 1), count, 0, end, *largest0,
                                                            *largest1);
                    if (done == end) return;
                    subtractPivots(kernels, row, pivots, tileColumns, multipliersOfRow(r), count, done, end, y,
                                   fBounds[r - r0]);
                    if (pair)
                        subtractPivots(kernels, second, pivots, tileColumns, multipliersOfRow(r + 1), count, done, end,
                                       y, fBounds[r + 1 - r0]);
                });
            }
            r += rows;
        }
    }
}

// The first `count` multipliers of the rows [r0, r1), each a float, kept
// from f (row r's at (r - r0) * panelRows) for the threads that take the
// rows' column blocks, and brought back into f.
void keepMultipliers(const Workspace& ws, std::size_t r0, std::size_t r1, std::size_t count, const double* f) {
    for (std::size_t r = r0; r < r1; ++r)
        for (std::size_t s = 0; s < count; ++s)
            ws.rowMultipliers[r * panelRows + s] = static_cast<float>(f[(r - r0) * panelRows + s]);
}

double* keptMultipliers(const Workspace& ws, std::size_t r0, std::size_t r1, std::size_t count, double* f) {
    for (std::size_t r = r0; r < r1; ++r)
        for (std::size_t s = 0; s < count; ++s) f[(r - r0) * panelRows + s] = ws.rowMultipliers[r * panelRows + s];
    return f;
}

// Step four for the column blocks [b0, b1) of a group of rows whose
// multipliers step three kept.
template <class Columns>
void updateGroup(const Halves& B, std::size_t w, const Panel& panel, std::size_t r0, std::size_t r1, std::size_t b0,
                 std::size_t b1, const Workspace& ws, const Columns& columns) {
    const Scratch scratch(ws);
    const double* f = keptMultipliers(ws, r0, r1, panel.size(), scratch.multipliers());
    updateRows(B, w, panel, r0, r1, b0, b1, ws, columns, f, scratch.tile());
}

template <class Columns>
void finishPanelShared(const Halves& B, std::size_t w, const Panel& panel, const Workspace& ws, const Columns& columns) {
    share(0, w, panelColumns, ws.threads,
          [&](std::size_t lo, std::size_t up) { finishPanel(B, w, panel, lo, up, ws, columns); });
}

// Below the diagonal, a +0 that meets +0 in every pivot row stays +0 under
// a finite multiplier. So each row is updated only up to its end, where it
// and all its pivot rows turn to +0 for good; a row with a multiplier that
// is not finite is updated in full.
void extendEnd(std::size_t& end, const double* f, std::size_t w, std::size_t count, std::size_t pivotsEnd) {
    const bool finite = std::all_of(f, f + count, [](double m) { return std::isfinite(m); });
    end = finite ? std::max(end, pivotsEnd) : w;
}

// A small matrix, one part holding all of it, both halves together in
// rows of w, goes as the plain algorithm goes, the skips aside. Each pass
// over a row is rounded up to whole vectors, so that no column takes the
// kernels' scalar tail but at the end of a row: below the diagonal, past a
// row's end both it and the pivot rows hold +0, which a finite multiplier
// leaves +0; above it, the columns from the pivot's to the right half are
// never read again.
std::size_t wholeVectors(std::size_t j, std::size_t limit) {
    constexpr std::size_t vector = 8;
    return std::min(limit, (j + vector - 1) / vector * vector);
}

// Pivot p, widened at `pivot`, applied to row r of a small matrix.
void eliminateRow(const RowKernels& kernels, float* B, std::size_t n, std::size_t w, bool below, std::size_t p,
                  std::size_t r, const double* pivot, const Workspace& ws) {
    float* row = B + r * w;
    const double f = multiplier(row[p], B[p * w + p]);
    if (below) {
        ws.ends[r] = std::isfinite(f) ? std::max(ws.ends[r], ws.ends[p]) : w;
        kernels.subtractRow(row, pivot, f, 0, wholeVectors(ws.ends[r], w));
    } else if (wholeVectors(p, n) == n) {
        kernels.subtractRow(row, pivot, f, 0, w);
    } else {
        kernels.subtractRow(row, pivot, f, 0, wholeVectors(p, n));
        kernels.subtractRow(row, pivot, f, n, w);
    }
}

// Pivot by pivot: every update of a row is a pass over independent
// columns, which suits small orders better than chains of updates.
void pivotByPivot(float* B, std::size_t n, std::size_t w, bool below, const Workspace& ws) {
    const RowKernels& kernels = rowKernels();
    const Panel panel{0, n, below, 0};
    for (std::size_t s = 0; s < n; ++s) {
        const std::size_t p = panel.pivot(s);
        widen(B + p * w, ws.pivot(0), 0, w);
        for (std::size_t t = s + 1; t < n; ++t) eliminateRow(kernels, B, n, w, below, p, panel.pivot(t), ws.pivot(0), ws);
    }
}

// The magnitudes of columns [a, b) of `rows` rows, w floats apart.
Magnitudes blockMagnitudes(const RowKernels& kernels, const float* row, std::size_t w, std::size_t rows,
                           std::size_t a, std::size_t b) {
    if (kernels.blockMagnitudes) return kernels.blockMagnitudes(row, w, rows, a, b);
    Magnitudes m{0.0f, std::numeric_limits<float>::infinity()};
    for (std::size_t r = 0; r < rows; ++r) m = merge(m, kernels.magnitudes(row + r * w, a, b));
    return m;
}

// A small panel's pivots applied to rows [r0, r1) in one pass over the
// segments, the rows together where the guard proves the split exact for
// each of them, their values bounded together; f holds the bounds of the
// rows' multipliers. Below the diagonal the segment reaches the end of the
// block's longest row: a shorter row and the pivot rows hold +0 past the
// shorter row's end, which a finite multiplier leaves +0.
void applyPanel(const RowKernels& kernels, float* B, std::size_t w, std::size_t r0, std::size_t r1, std::size_t count,
                const MultiplierBounds* f, const Magnitudes& y, const Workspace& ws, const Ranges& segments) {
    for (auto [a, b] : segments) {
        if (a >= b) continue;
        bool together = kernels.subtractRowBlockSplit != nullptr;
        if (together) {
            const Magnitudes x = kernels.blockMagnitudes(B + r0 * w, w, r1 - r0, a, b);
            for (std::size_t r = r0; together && r < r1; ++r) together = splitIsExact(x, y, f[r - r0]);
        }
        if (together) {
            kernels.subtractRowBlockSplit(B + r0 * w, w, r1 - r0, ws.panel, ws.stride, multipliersOf(ws, r0),
                                          panelRows, count, a, b);
            continue;
        }
        for (std::size_t r = r0; r < r1; ++r)
            subtractPivots(kernels, B + r * w, ws.panel, ws.stride, multipliersOf(ws, r), count, a, b, y, f[r - r0]);
    }
}

// With kernels that find the multipliers of several rows at once: panels
// of chainPivots pivots. The panel's own rows take its pivots one at a
// time; every other row takes all of them in one pass, with the
// multipliers from the kernels' chain, rounding by splitting where the
// guard proves it exact. A pass covers the columns of every pivot's:
// below the diagonal up to the row's end, which the multipliers extend as
// one pivot at a time would; above it, the columns left of the panel
// and the right half (the chain has read the panel's columns, and nothing
// reads them or those right of them again).
void panelByPanel(float* B, std::size_t n, std::size_t w, bool below, const Workspace& ws) {
    const RowKernels& kernels = rowKernels();
    for (std::size_t done = 0; done < n; done += chainPivots) {
        const std::size_t count = std::min(chainPivots, n - done);
        const std::size_t k = below ? done : n - done - count;
        const Panel panel{k, k + count, below, k};
        std::size_t columns[chainPivots];
        for (std::size_t s = 0; s < count; ++s) {
            const std::size_t p = panel.pivot(s);
            columns[s] = p;
            widen(B + p * w, ws.pivot(s), 0, w);
            for (std::size_t t = s + 1; t < count; ++t)
                eliminateRow(kernels, B, n, w, below, p, panel.pivot(t), ws.pivot(s), ws);
        }
        const std::size_t first = below ? panel.top : 0, last = below ? n : k;
        if (first == last) continue;
        MultiplierBounds f[pivotByPivotOrder];
        kernels.multipliers(B + first * w, w, last - first, ws.panel, ws.stride, columns, count,
                            ws.multipliers + first * panelRows, panelRows, f);
        std::size_t pivotsEnd = 0;
        for (std::size_t s = 0; s < count; ++s) pivotsEnd = std::max(pivotsEnd, ws.ends[panel.pivot(s)]);
        const std::size_t leftEnd = wholeVectors(k, n);
        const Ranges above = leftEnd == n ? Ranges{{0, w}, {w, w}} : Ranges{{0, leftEnd}, {n, w}};
        // The pivot rows are rows k .. k + count - 1.
        Magnitudes y{0.0f, std::numeric_limits<float>::infinity()};
        if (kernels.subtractRowsSplit)
            for (auto [a, b] : below ? Ranges{{0, wholeVectors(pivotsEnd, w)}, {w, w}} : above)
                if (a < b) y = merge(y, blockMagnitudes(kernels, B + k * w, w, count, a, b));
        for (std::size_t r0 = first; r0 < last; r0 += blockRows) {
            const std::size_t r1 = std::min(last, r0 + blockRows);
            std::size_t end = 0;
            // As extendEnd: the sum of the multipliers' magnitudes is finite
            // where they all are.
            if (below)
                for (std::size_t r = r0; r < r1; ++r) {
                    ws.ends[r] = std::isfinite(f[r - first].sum) ? std::max(ws.ends[r], pivotsEnd) : w;
                    end = std::max(end, wholeVectors(ws.ends[r], w));
                }
            applyPanel(kernels, B, w, r0, r1, count, f + (r0 - first), y, ws,
                       below ? Ranges{{0, end}, {w, w}} : above);
        }
    }
}

// A small matrix goes panel by panel where the kernels find the
// multipliers of several rows at once, from the order where that pays:
// measured on Zen 5 with AVX-512, 1.05-1.2 times pivotByPivot's time at
// n = 12 to 20, 0.95 at 24, 0.85 at 32 to 48.
void eliminateSmall(float* B, std::size_t n, std::size_t w, bool below, const Workspace& ws) {
    constexpr std::size_t panelsFrom = 24;
    (n >= panelsFrom && rowKernels().multipliers ? panelByPanel : pivotByPivot)(B, n, w, below, ws);
}

// The panel's multipliers among its own rows, and how far its rows reach:
// what the rows below need before the panel is applied to them.
std::size_t prepareBelow(const Halves& B, std::size_t w, const Panel& panel, const Workspace& ws) {
    reducePanel(B, panel, ws);
    std::size_t pivotsEnd = 0;
    for (std::size_t s = 0; s < panel.size(); ++s) {
        extendEnd(ws.ends[panel.local(s)], ws.panelMultipliers + s * panelRows, w, s, pivotsEnd);
        pivotsEnd = std::max(pivotsEnd, ws.ends[panel.local(s)]);
    }
    return pivotsEnd;
}

// The workspace with the panel buffers exchanged, for the next panel.
Workspace forNextPanel(const Workspace& ws) {
    Workspace next = ws;
    std::swap(next.current, next.next);
    return next;
}

// The part's rows with global rows in [from, to).
std::pair<std::size_t, std::size_t> heldRows(const Deal& deal, std::size_t from, std::size_t to) {
    return {deal.rowsBefore(from), deal.rowsBefore(to)};
}

// Makes the first panel ready everywhere: its holder prepares and finishes
// it with prepare(), which returns its reach, and sends it.
template <class Prepare>
bool startPanel(const Halves& B, const Panel& panel, const Workspace& ws, const Deal& deal,
                PanelExchange* exchange, std::size_t& reach, const Prepare& prepare) {
    const bool held = deal.holds(panel.k);
    if (held) reach = prepare();
    if (!exchange) return true;
    if (held ? !exchange->publish(panel, B.leftRow(panel.first), reach) : !exchange->expect(panel)) return false;
    return exchange->complete(panel, ws, reach);
}

// One panel's round, for both phases: multiply(lo, up) and then
// update(lo, up, b0, b1) apply the current panel to a group of the part's
// rows [lo, up) in the column blocks [b0, b1); the holder of the next
// panel applies it to that panel's rows first, then prepares (ahead) and
// finishes it.
// One process does it in one round of its threads. A part of a larger deal
// sends the next panel from the calling thread as soon as it is finished,
// then applies the current one to the rest of its rows, while the others
// receive it.
template <class Multiply, class Update, class Ahead, class Finish>
bool nextPanelRound(const Halves& B, std::size_t w, const Panel& next, std::pair<std::size_t, std::size_t> rest,
                    const Workspace& following, const Deal& deal, PanelExchange* exchange, std::size_t& reach,
                    const Multiply& multiply, const Update& update, const Ahead& ahead, const Finish& finish) {
    const std::size_t blocks = columnBlocks(B.n, w).count();
    const bool held = next.size() > 0 && deal.holds(next.k);
    const std::pair<std::size_t, std::size_t> first{next.first, held ? next.first + next.size() : next.first};
    const auto prepare = [&] {
        if (held) ahead();
    };
    const auto finishHeld = [&](std::size_t lo, std::size_t up) {
        if (held) finish(lo, up);
    };
    if (!exchange) {
        panelRound(first, rest, w, blocks, following.threads, multiply, update, prepare, finishHeld);
        return true;
    }
    if (held) {
        panelRound(first, {0, 0}, w, blocks, following.threads, multiply, update, ahead, finish);
        if (!exchange->publish(next, B.leftRow(next.first), reach)) return false;
    } else if (next.size() > 0 && !exchange->expect(next)) {
        return false;
    }
    // The calling thread lets the exchange move the panel on between its
    // tiles: MPI does its part of a message within its calls.
    const std::thread::id caller = std::this_thread::get_id();
    const auto updateMovingPanel = [&](std::size_t lo, std::size_t up, std::size_t b0, std::size_t b1) {
        update(lo, up, b0, b1);
        if (std::this_thread::get_id() == caller) exchange->progress();
    };
    panelRound({0, 0}, rest, 0, blocks, following.threads, multiply, updateMovingPanel, [] {}, finish);
    return next.size() == 0 || exchange->complete(next, following, reach);
}

}  // namespace

std::optional<std::size_t> workingBytes(int n) {
    constexpr std::size_t elementBytes = 2 * sizeof(float);  // A and I side by side
    const auto rows = static_cast<std::size_t>(n);
    if (rows != 0 && rows > std::numeric_limits<std::size_t>::max() / elementBytes / rows) return std::nullopt;
    return elementBytes * rows * rows;
}

std::size_t workingMatrixBytes(std::size_t n) {
    return (n <= pivotByPivotOrder ? 2 : 1) * n * n * sizeof(float);
}

namespace {

// The parts of a Working's one allocation beside the matrix, in doubles or
// in elements: a small matrix's pivot rows and multipliers, or a larger
// one's panels and scratch blocks.
struct Layout {
    Layout(std::size_t n, std::size_t rows, unsigned threads)
        : small(n <= pivotByPivotOrder && rows == n), threads(std::max(threads, 1u)), rows(rows),
          smallPanel(small ? std::min(panelRows, n) * pivotStride(2 * n) : 0),
          smallMultipliers(small ? rows * panelRows : 0),
          panelDoubles(small ? 0 : 3 * square + this->threads * scratchDoubles),
          rowMultipliers(small ? 0 : rows * panelRows),
          chunks(small ? 0 : 2 * n / panelColumns + 1), flags(small ? 0 : this->threads) {}
    std::size_t doubles() const { return smallPanel + smallMultipliers + panelDoubles; }
    // The doubles first, then the two panel views, the ends, the pivot
    // bounds and the rows' multipliers; from the next cache line on, the
    // matrix, then the scratch blocks' flags. The doubles and the matrix
    // start on cache lines: a vector load that straddles two lines costs
    // two loads (measured 6-9 % of a call on one thread at n = 1024, 11-13 %
    // on 8 threads).
    std::size_t head() const {
        const std::size_t bytes = doubles() * sizeof(double) + 2 * sizeof(PanelView) + rows * sizeof(std::size_t) +
                                  2 * chunks * sizeof(Magnitudes) + rowMultipliers * sizeof(float);
        return (bytes + cacheLine - 1) / cacheLine * cacheLine;
    }
    // With a line's room to start the doubles on one.
    std::size_t bytes() const { return cacheLine + head() + flags * sizeof(std::atomic<bool>); }

    static constexpr std::size_t square = panelRows * panelRows;
    static constexpr std::size_t cacheLine = 64;
    bool small;
    unsigned threads;
    std::size_t rows;
    std::size_t tileColumns = std::max(panelColumns, rowKernels().blockColumns);
    std::size_t scratchDoubles = panelRows * tileColumns + rowGroup * panelRows;
    std::size_t smallPanel, smallMultipliers, panelDoubles, rowMultipliers, chunks, flags;
};

}  // namespace

std::size_t workspaceBytes(std::size_t n, std::size_t rows, unsigned threads) {
    return Layout(n, rows, threads).bytes();
}

Working::Working(std::size_t n, std::size_t rows, unsigned threads, bool bothHalves) {
    const std::size_t columns = bothHalves ? 2 * n : n;
    const Layout layout(n, rows, threads);
    const std::size_t extra = layout.bytes();
    // The matrix fits the address space, the matrix and the rest may not.
    if (rows != 0 && columns > (std::numeric_limits<std::size_t>::max() - extra) / sizeof(float) / rows) return;
    memory_ = std::malloc(extra + rows * columns * sizeof(float));
    if (!memory_) return;
    const std::uintptr_t start =
        (reinterpret_cast<std::uintptr_t>(memory_) + Layout::cacheLine - 1) / Layout::cacheLine * Layout::cacheLine;
    auto* panel = reinterpret_cast<double*>(start);
    // A small matrix has none of a larger one's panel blocks.
    double* panelMultipliers = layout.small ? nullptr : panel;
    double* diagonals = layout.small ? nullptr : panel + Layout::square;
    double* scratch = layout.small ? nullptr : panel + 3 * Layout::square;
    auto* views = reinterpret_cast<PanelView*>(panel + layout.doubles());
    auto* ends = reinterpret_cast<std::size_t*>(views + 2);
    auto* bounds = reinterpret_cast<Magnitudes*>(ends + rows);
    matrix = reinterpret_cast<float*>(start + layout.head());
    auto* taken = reinterpret_cast<std::atomic<bool>*>(matrix + rows * columns);
    for (std::size_t i = 0; i < layout.flags; ++i) new (taken + i) std::atomic<bool>(false);
    views[0] = PanelView{{}, diagonals, bounds};
    views[1] = PanelView{{}, diagonals ? diagonals + Layout::square : nullptr, bounds + layout.chunks};
    ws = Workspace{layout.small ? panel : nullptr,
                   pivotStride(2 * n),
                   layout.small ? panel + layout.smallPanel : nullptr,
                   views,
                   views + 1,
                   panelMultipliers,
                   layout.small ? nullptr : reinterpret_cast<float*>(bounds + 2 * layout.chunks),
                   scratch,
                   taken,
                   layout.scratchDoubles,
                   layout.tileColumns,
                   ends,
                   layout.threads};
}

Working::~Working() { std::free(memory_); }

// Shared out like the other steps: the first touch of the working memory
// and the copy are a serial part of a threaded call otherwise. The input
// may be the left half itself, its rows already in place. All of A is read
// before the right half is written, which may lie where A does.
void buildAugmented(const Halves& B, const float* input, std::size_t inputStride, std::size_t rows,
                    const Workspace& ws, const Deal& deal) {
    const std::size_t n = B.n;
    share(0, rows, 1, ws.threads, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t i = r0; i < r1; ++i)
            if (input + i * inputStride != B.leftRow(i))
                std::memcpy(B.leftRow(i), input + i * inputStride, n * sizeof(float));
    });
    share(0, rows, 1, ws.threads, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t i = r0; i < r1; ++i) {
            std::memset(B.rightRow(i), 0, n * sizeof(float));
            B.rightRow(i)[deal.global(i)] = 1.0f;
        }
    });
}

void loadPanel(const float* rows, const Panel& panel, std::size_t w, const Workspace& ws) {
    const RowKernels& kernels = rowKernels();
    PanelView& view = *ws.current;
    view.rows = {rows, w, rows + w / 2, w};
    auto rowOf = [&](std::size_t s) { return rows + (panel.pivot(s) - panel.k) * w; };
    for (std::size_t s = 0; s < panel.size(); ++s)
        widen(rowOf(s) + panel.k, view.diagonal + s * panelRows, 0, panel.size());
    if (!kernels.subtractRowsSplit) return;
    clipped(Ranges{{0, panel.k}, {panel.top, w}}, 0, w, [&](std::size_t from, std::size_t to) {
        for (std::size_t c = from, cEnd; c < to; c = cEnd) {
            cEnd = std::min(to, (c / panelColumns + 1) * panelColumns);
            Magnitudes y{0.0f, std::numeric_limits<float>::infinity()};
            for (std::size_t s = 0; s < panel.size(); ++s) y = merge(y, kernels.magnitudes(rowOf(s), c, cEnd));
            view.bounds[c / panelColumns] = y;
        }
    });
}

bool eliminateBelow(const Halves& B, std::size_t n, std::size_t w, const Workspace& ws, const Deal& deal,
                    PanelExchange* exchange) {
    const std::size_t rows = deal.rowsBefore(n);
    for (std::size_t r = 0; r < rows; ++r) ws.ends[r] = n + deal.global(r) + 1;
    if (n <= pivotByPivotOrder && rows == n) {
        eliminateSmall(B.left, n, w, true, ws);
        return true;
    }
    if (n <= panelRows) return true;
    auto panelAt = [&](std::size_t k) { return Panel{k, std::min(k + panelRows, n), true, deal.rowsBefore(k)}; };
    auto columnsOf = [&](const Panel& panel) {
        return [&ws, panel](std::size_t r) { return Ranges{{0, panel.k}, {panel.top, ws.ends[r]}}; };
    };
    Workspace current = ws;
    std::size_t pivotsEnd = 0;
    if (!startPanel(B, panelAt(0), current, deal, exchange, pivotsEnd, [&] {
            const std::size_t reach = prepareBelow(B, w, panelAt(0), current);
            finishPanelShared(B, w, panelAt(0), current, columnsOf(panelAt(0)));
            return reach;
        }))
        return false;
    for (std::size_t k = 0; k < n; k += panelRows) {
        const Panel panel = panelAt(k);
        const Panel next = panelAt(panel.top);
        const Workspace following = forNextPanel(current);
        std::size_t nextEnd = 0;
        const bool ok = nextPanelRound(
            B, w, next, heldRows(deal, next.top, n), following, deal, exchange, nextEnd,
            [&](std::size_t r0, std::size_t r1) {
                const Scratch scratch(current);
                double* f = scratch.multipliers();
                multiplyRows(B, panel, r0, r1, current, f);
                for (std::size_t r = r0; r < r1; ++r)
                    extendEnd(current.ends[r], f + (r - r0) * panelRows, w, panel.size(), pivotsEnd);
                keepMultipliers(current, r0, r1, panel.size(), f);
            },
            [&](std::size_t r0, std::size_t r1, std::size_t b0, std::size_t b1) {
                updateGroup(B, w, panel, r0, r1, b0, b1, current, columnsOf(panel));
            },
            [&] { nextEnd = prepareBelow(B, w, next, following); },
            [&](std::size_t lo, std::size_t up) { finishPanel(B, w, next, lo, up, following, columnsOf(next)); });
        if (!ok) return false;
        current = following;
        pivotsEnd = nextEnd;
    }
    return true;
}

// Above the diagonal a row's columns from the pivot's up to the right half
// are never read again: only [0, k) and the right half are updated. The
// panels are the blocks of the deal, the last one short.
bool eliminateAbove(const Halves& B, std::size_t n, std::size_t w, const Workspace& ws, const Deal& deal,
                    PanelExchange* exchange) {
    if (n <= pivotByPivotOrder && deal.rowsBefore(n) == n) {
        eliminateSmall(B.left, n, w, false, ws);
        return true;
    }
    if (n <= panelRows) return true;
    auto panelBelow = [&](std::size_t top) {
        const std::size_t k = top == 0 ? 0 : (top - 1) / panelRows * panelRows;
        return Panel{k, top, false, deal.rowsBefore(k)};
    };
    auto columnsOf = [&](const Panel& panel) {
        return [&, k = panel.k](std::size_t) { return Ranges{{0, k}, {n, w}}; };
    };
    Workspace current = ws;
    std::size_t reach = w;
    if (!startPanel(B, panelBelow(n), current, deal, exchange, reach, [&] {
            reducePanel(B, panelBelow(n), current);
            finishPanelShared(B, w, panelBelow(n), current, columnsOf(panelBelow(n)));
            return w;
        }))
        return false;
    for (std::size_t top = n; top > 0;) {
        const Panel panel = panelBelow(top);
        const Panel next = panelBelow(panel.k);
        const Workspace following = forNextPanel(current);
        const bool ok = nextPanelRound(
            B, w, next, heldRows(deal, 0, next.k), following, deal, exchange, reach,
            [&](std::size_t r0, std::size_t r1) {
                const Scratch scratch(current);
                multiplyRows(B, panel, r0, r1, current, scratch.multipliers());
                keepMultipliers(current, r0, r1, panel.size(), scratch.multipliers());
            },
            [&](std::size_t r0, std::size_t r1, std::size_t b0, std::size_t b1) {
                updateGroup(B, w, panel, r0, r1, b0, b1, current, columnsOf(panel));
            },
            [&] { reducePanel(B, next, following); },
            [&](std::size_t lo, std::size_t up) { finishPanel(B, w, next, lo, up, following, columnsOf(next)); });
        if (!ok) return false;
        current = following;
        top = panel.k;
    }
    return true;
}

// Only the right half is read after this step; the left half is left alone.
void normalizeRows(const Halves& B, std::size_t rows, const Workspace& ws, const Deal& deal) {
    const RowKernels& kernels = rowKernels();
    share(0, rows, 1, ws.threads, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t i = r0; i < r1; ++i) kernels.divideRow(B.rightRow(i), B.leftRow(i)[deal.global(i)], 0, B.n);
    });
}

// The left half in the working matrix, the right half built in output
// itself, where it becomes the inverse: output is first written once the
// memory is there, and after that nothing fails. A small matrix, which
// goes pivot by pivot, keeps both halves together and is copied out at the
// end.
int cpuInvert(const float* input, float* output, int n) {
    if (!workingBytes(n)) return KORVANE_EINVAL;
    const auto un = static_cast<std::size_t>(n);
    const std::size_t w = 2 * un;
    const bool small = un <= pivotByPivotOrder;
    const Working working(un, un, threadsFor(un), small);
    if (!working.matrix) return KORVANE_ENOMEM;
    const Halves B = small ? Halves::together(working.matrix, un) : Halves{working.matrix, un, output, un, un};
    const Workspace& ws = working.ws;
    const Deal whole;
    buildAugmented(B, input, un, un, ws, whole);
    eliminateBelow(B, un, w, ws, whole, nullptr);
    eliminateAbove(B, un, w, ws, whole, nullptr);
    normalizeRows(B, un, ws, whole);
    if (small)
        for (std::size_t i = 0; i < un; ++i) std::memcpy(output + i * un, B.rightRow(i), un * sizeof(float));
    return KORVANE_OK;
}

}  // namespace kv
