#include "cpuInvert.h"

#include "rowKernels.h"
#include "splitGuard.h"
#include "threads.h"

#include "korvane.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

namespace kv {

namespace {

// Columns per block when the panel's own rows are finished.
constexpr std::size_t panelColumns = 64;
// Rows taken together through the column blocks: their multipliers stay in
// the cache.
constexpr std::size_t rowGroup = 128;

// Below this order the steps run on the calling thread alone.
constexpr std::size_t threadedOrder = 192;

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

// One round of the threads per panel, with no step of its own on the
// calling thread: rows(lo, up) applies the panel to its trailing rows, the
// rows of the next panel first; when those are done, ahead() reduces the
// next panel and finish(lo, up) finishes its rows in pieces of columns
// [0, w), while the other threads still apply the current panel. A round
// with w == 0 finishes nothing.
template <class Rows, class Ahead, class Finish>
void panelRound(std::pair<std::size_t, std::size_t> first, std::pair<std::size_t, std::size_t> rest, std::size_t w,
                unsigned threads, const Rows& rows, const Ahead& ahead, const Finish& finish) {
    if (threads <= 1) {
        if (first.first < first.second) rows(first.first, first.second);
        ahead();
        if (w > 0) finish(0, w);
        if (rest.first < rest.second) rows(rest.first, rest.second);
        return;
    }
    // The next panel's rows in pieces of a few rows, so that they are done
    // soon; the last piece to end reduces the panel.
    constexpr std::size_t aheadRows = 8;
    const unsigned firstParts = first.first < first.second ? piecesFor(first.first, first.second, aheadRows, threads) : 0;
    const unsigned restParts = rest.first < rest.second ? piecesFor(rest.first, rest.second, 1, threads) : 0;
    const unsigned finishParts = w > 0 ? piecesFor(0, w, panelColumns, threads) : 0;
    std::atomic<unsigned> firstDone{0};
    std::atomic<bool> ready{false};
    auto reduce = [&] {
        ahead();
        ready.store(true, std::memory_order_release);
    };
    if (firstParts == 0) reduce();
    runParts(threads, firstParts + restParts + finishParts, [&](unsigned p) {
        if (p < firstParts) {
            const auto [lo, up] = piece(first.first, first.second, aheadRows, firstParts, p);
            rows(lo, up);
            if (firstDone.fetch_add(1, std::memory_order_acq_rel) + 1 == firstParts) reduce();
        } else if (p < firstParts + restParts) {
            const auto [lo, up] = piece(rest.first, rest.second, 1, restParts, p - firstParts);
            rows(lo, up);
        } else {
            // Short: the other threads are in the pieces before this one.
            while (!ready.load(std::memory_order_acquire)) std::this_thread::yield();
            const auto [lo, up] = piece(0, w, panelColumns, finishParts, p - firstParts - restParts);
            finish(lo, up);
        }
    });
}

// Calls rows(lo, up) for [begin, end) in groups of rowGroup rows.
template <class Rows>
void inGroups(std::size_t begin, std::size_t end, const Rows& rows) {
    for (std::size_t lo = begin; lo < end; lo += rowGroup) rows(lo, std::min(end, lo + rowGroup));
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

// Step one, on the calling thread: the multipliers among the panel's own
// rows, with their panel columns brought up to date in pivot order and
// widened into the slots.
void reducePanel(float* B, std::size_t w, const Panel& panel, const Workspace& ws) {
    const RowKernels& kernels = rowKernels();
    for (std::size_t s = 0; s < panel.size(); ++s) {
        const std::size_t p = panel.pivot(s);
        const float* pivotRow = B + panel.local(s) * w;
        double* pivot = ws.pivot(s);
        widen(pivotRow, pivot, panel.k, panel.top);
        for (std::size_t t = s + 1; t < panel.size(); ++t) {
            const std::size_t r = panel.local(t);
            double& f = ws.multipliers[r * panelRows + s];
            f = multiplier(B[r * w + p], pivotRow[p]);
            kernels.subtractRow(B + r * w, pivot, f, panel.k, panel.top);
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

// Step two, for the columns [lo, up) outside the panel: each of the
// panel's rows in pivot order receives the pivots before it and is then
// widened into its slot.
template <class Columns>
void finishPanel(float* B, std::size_t w, const Panel& panel, std::size_t lo, std::size_t up, const Workspace& ws,
                 const Columns& columns) {
    const RowKernels& kernels = rowKernels();
    clipped(Ranges{{0, panel.k}, {panel.top, w}}, lo, up, [&](std::size_t from, std::size_t to) {
        for (std::size_t c = from, cEnd; c < to; c = cEnd) {
            cEnd = std::min(to, (c / panelColumns + 1) * panelColumns);
            Magnitudes y{0.0f, std::numeric_limits<float>::infinity()};
            for (std::size_t s = 0; s < panel.size(); ++s) {
                const std::size_t p = panel.local(s);
                float* row = B + p * w;
                const double* f = multipliersOf(ws, p);
                const MultiplierBounds fBounds = kernels.subtractRowsSplit ? multiplierBounds(f, s) : MultiplierBounds{};
                clipped(columns(p), c, cEnd, [&](std::size_t a, std::size_t b) {
                    subtractPivots(kernels, row, ws.panel, ws.stride, f, s, a, b, y, fBounds);
                });
                widen(row, ws.pivot(s), c, cEnd);
                if (kernels.subtractRowsSplit) y = merge(y, kernels.magnitudes(row, c, cEnd));
            }
            ws.bounds[c / panelColumns] = y;
        }
    });
}

// Step three, for the rows [r0, r1) outside the panel: their multipliers,
// pivot by pivot across the rows so that each row's chain of divisions
// overlaps the others', with their panel columns kept up to date. The
// pivot value is the slot's: the pivot row may be held elsewhere.
void multiplyRows(float* B, std::size_t w, const Panel& panel, std::size_t r0, std::size_t r1, const Workspace& ws) {
    const RowKernels& kernels = rowKernels();
    for (std::size_t s = 0; s < panel.size(); ++s) {
        const std::size_t p = panel.pivot(s);
        const auto pivot = static_cast<float>(ws.pivot(s)[p]);
        for (std::size_t r = r0; r < r1; ++r) {
            double& f = ws.multipliers[r * panelRows + s];
            f = multiplier(B[r * w + p], pivot);
            kernels.subtractRow(B + r * w, ws.pivot(s), f, panel.k, panel.top);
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
    Magnitudes y = ws.bounds[lo / panelColumns];
    for (std::size_t c = lo / panelColumns + 1; c * panelColumns < up; ++c) y = merge(y, ws.bounds[c]);
    return y;
}

// Step four, for the same rows: the panel's pivots applied to the rest of
// each row, block by block; a segment rounds by splitting where the guard
// proves it exact. Two rows with the same segments go through together.
template <class Columns>
void updateRows(float* B, std::size_t w, const Panel& panel, std::size_t r0, std::size_t r1, const Workspace& ws,
                const Columns& columns) {
    const RowKernels& kernels = rowKernels();
    const std::size_t count = panel.size();
    MultiplierBounds f[rowGroup];
    if (kernels.subtractRowsSplit)
        for (std::size_t r = r0; r < r1; ++r) f[r - r0] = multiplierBounds(multipliersOf(ws, r), count);
    for (std::size_t c = 0; c < w; c += kernels.blockColumns) {
        const std::size_t cEnd = std::min(w, c + kernels.blockColumns);
        auto single = [&](std::size_t r, std::size_t a, std::size_t b, const Magnitudes& y) {
            subtractPivots(kernels, B + r * w, ws.panel, ws.stride, multipliersOf(ws, r), count, a, b, y, f[r - r0]);
        };
        for (std::size_t r = r0; r < r1;) {
            const Ranges segments = clip(columns(r), c, cEnd);
            const bool pair = kernels.subtractRowPairSplit && r + 1 < r1 && clip(columns(r + 1), c, cEnd) == segments;
            const std::size_t rows = pair ? 2 : 1;
            for (std::size_t next = r + rows; next < std::min(r1, r + 2 * rows); ++next) prefetch(B + next * w, c, cEnd);
            for (auto [a, b] : segments) {
                if (a >= b) continue;
                float* row = B + r * w;
                const Magnitudes y = kernels.subtractRowsSplit ? pivotMagnitudes(ws, a, b) : Magnitudes{};
                if (pair && splitIsExact(kernels.magnitudes(row, a, b), y, f[r - r0]) &&
                    splitIsExact(kernels.magnitudes(row + w, a, b), y, f[r + 1 - r0])) {
                    kernels.subtractRowPairSplit(row, row + w, ws.panel, ws.stride, multipliersOf(ws, r),
                                                 multipliersOf(ws, r + 1), count, a, b);
                } else {
                    for (std::size_t i = r; i < r + rows; ++i) single(i, a, b, y);
                }
            }
            r += rows;
        }
    }
}

template <class Columns>
void finishPanelShared(float* B, std::size_t w, const Panel& panel, const Workspace& ws, const Columns& columns) {
    share(0, w, panelColumns, ws.threads,
          [&](std::size_t lo, std::size_t up) { finishPanel(B, w, panel, lo, up, ws, columns); });
}

// Below the diagonal, a +0 that meets +0 in every pivot row stays +0 under
// a finite multiplier. So each row is updated only up to its end, where it
// and all its pivot rows turn to +0 for good; a row with a multiplier that
// is not finite is updated in full.
void extendEnd(const Workspace& ws, std::size_t w, std::size_t r, std::size_t count, std::size_t pivotsEnd) {
    const double* f = multipliersOf(ws, r);
    const bool finite = std::all_of(f, f + count, [](double m) { return std::isfinite(m); });
    ws.ends[r] = finite ? std::max(ws.ends[r], pivotsEnd) : w;
}

// A matrix no larger than a panel, one part holding all of it, pivot by
// pivot as the plain algorithm goes, the skips aside: every update of a
// row is a pass over independent columns, which suits small orders better
// than chains of updates.
void pivotByPivot(float* B, std::size_t n, std::size_t w, bool below, const Workspace& ws) {
    const RowKernels& kernels = rowKernels();
    const Panel panel{0, n, below, 0};
    for (std::size_t s = 0; s < n; ++s) {
        const std::size_t p = panel.pivot(s);
        double* pivot = ws.pivot(0);
        widen(B + p * w, pivot, 0, w);
        for (std::size_t t = s + 1; t < n; ++t) {
            const std::size_t r = panel.pivot(t);
            float* row = B + r * w;
            const double f = multiplier(row[p], B[p * w + p]);
            if (below) {
                ws.ends[r] = std::isfinite(f) ? std::max(ws.ends[r], ws.ends[p]) : w;
                kernels.subtractRow(row, pivot, f, 0, ws.ends[r]);
            } else {
                kernels.subtractRow(row, pivot, f, 0, p);
                kernels.subtractRow(row, pivot, f, n, w);
            }
        }
    }
}

// The panel's multipliers among its own rows, and how far its rows reach:
// what the rows below need before the panel is applied to them.
std::size_t prepareBelow(float* B, std::size_t w, const Panel& panel, const Workspace& ws) {
    reducePanel(B, w, panel, ws);
    std::size_t pivotsEnd = 0;
    for (std::size_t s = 0; s < panel.size(); ++s) {
        extendEnd(ws, w, panel.local(s), s, pivotsEnd);
        pivotsEnd = std::max(pivotsEnd, ws.ends[panel.local(s)]);
    }
    return pivotsEnd;
}

// The workspace with the panel buffers exchanged, for the next panel.
Workspace forNextPanel(const Workspace& ws) {
    Workspace next = ws;
    std::swap(next.panel, next.nextPanel);
    std::swap(next.bounds, next.nextBounds);
    return next;
}

// The part's rows with global rows in [from, to).
std::pair<std::size_t, std::size_t> heldRows(const Deal& deal, std::size_t from, std::size_t to) {
    return {deal.rowsBefore(from), deal.rowsBefore(to)};
}

// Makes the first panel ready everywhere: its holder prepares and finishes
// it with prepare(), which returns its reach, and sends it.
template <class Prepare>
bool startPanel(float* B, std::size_t w, const Panel& panel, const Workspace& ws, const Deal& deal,
                PanelExchange* exchange, std::size_t& reach, const Prepare& prepare) {
    const bool held = deal.holds(panel.k);
    if (held) reach = prepare();
    if (!exchange) return true;
    if (held ? !exchange->publish(panel, B + panel.first * w, reach) : !exchange->expect(panel)) return false;
    return exchange->complete(panel, ws, reach);
}

// One panel's round, for both phases: rows(lo, up) applies the current
// panel to the part's rows [lo, up); the holder of the next panel applies
// it to that panel's rows first, then prepares (ahead) and finishes it.
// One process does it in one round of its threads. A part of a larger deal
// sends the next panel from the calling thread as soon as it is finished,
// then applies the current one to the rest of its rows, while the others
// receive it.
template <class Rows, class Ahead, class Finish>
bool nextPanelRound(float* B, std::size_t w, const Panel& next, std::pair<std::size_t, std::size_t> rest,
                    const Workspace& following, const Deal& deal, PanelExchange* exchange, std::size_t& reach,
                    const Rows& rows, const Ahead& ahead, const Finish& finish) {
    const bool held = next.size() > 0 && deal.holds(next.k);
    const std::pair<std::size_t, std::size_t> first{next.first, held ? next.first + next.size() : next.first};
    const auto prepare = [&] {
        if (held) ahead();
    };
    const auto finishHeld = [&](std::size_t lo, std::size_t up) {
        if (held) finish(lo, up);
    };
    if (!exchange) {
        panelRound(first, rest, w, following.threads, rows, prepare, finishHeld);
        return true;
    }
    if (held) {
        panelRound(first, {0, 0}, w, following.threads, rows, ahead, finish);
        if (!exchange->publish(next, B + next.first * w, reach)) return false;
    } else if (next.size() > 0 && !exchange->expect(next)) {
        return false;
    }
    // The calling thread lets the exchange move the panel on between its
    // groups of rows: MPI does its part of a message within its calls.
    const std::thread::id caller = std::this_thread::get_id();
    const auto rowsMovingPanel = [&](std::size_t lo, std::size_t up) {
        for (std::size_t r = lo; r < up; r += rowGroup) {
            rows(r, std::min(up, r + rowGroup));
            if (std::this_thread::get_id() == caller) exchange->progress();
        }
    };
    panelRound({0, 0}, rest, 0, following.threads, rowsMovingPanel, [] {}, finish);
    return next.size() == 0 || exchange->complete(next, following, reach);
}

}  // namespace

unsigned threadsFor(std::size_t n) { return n >= threadedOrder ? requestedThreads() : 1; }

std::optional<std::size_t> workingBytes(int n) {
    constexpr std::size_t elementBytes = 2 * sizeof(float);  // A and I side by side
    const auto rows = static_cast<std::size_t>(n);
    if (rows != 0 && rows > std::numeric_limits<std::size_t>::max() / elementBytes / rows) return std::nullopt;
    return elementBytes * rows * rows;
}

Working::Working(std::size_t n, std::size_t rows, unsigned threads) {
    const std::size_t w = 2 * n;
    // One allocation: the two panels' doubles first, then the multipliers,
    // the pivot bounds, the ends and the matrix.
    const std::size_t stride = pivotStride(w);
    const std::size_t panelSize = std::min(panelRows, n) * stride;
    const std::size_t panelDoubles = 2 * panelSize + rows * panelRows;
    const std::size_t chunks = w / panelColumns + 1;
    const std::size_t extra =
        panelDoubles * sizeof(double) + 2 * chunks * sizeof(Magnitudes) + rows * sizeof(std::size_t);
    // The matrix fits the address space, the matrix and the rest may not.
    if (rows != 0 && w > (std::numeric_limits<std::size_t>::max() - extra) / sizeof(float) / rows) return;
    memory_ = std::malloc(extra + rows * w * sizeof(float));
    if (!memory_) return;
    auto* panel = static_cast<double*>(memory_);
    auto* bounds = reinterpret_cast<Magnitudes*>(panel + panelDoubles);
    auto* ends = reinterpret_cast<std::size_t*>(bounds + 2 * chunks);
    matrix = reinterpret_cast<float*>(ends + rows);
    ws = Workspace{panel,  panel + panelSize, bounds, bounds + chunks, stride, panel + 2 * panelSize, ends, threads};
}

Working::~Working() { std::free(memory_); }

// Shared out like the other steps: the first touch of the working memory
// and the copy are a serial part of a threaded call otherwise. The input
// may be B itself, its rows already in place.
void buildAugmented(float* B, const float* input, std::size_t inputStride, std::size_t rows, std::size_t n,
                    std::size_t w, const Workspace& ws, const Deal& deal) {
    share(0, rows, 1, ws.threads, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t i = r0; i < r1; ++i) {
            float* row = B + i * w;
            if (input + i * inputStride != row) std::memcpy(row, input + i * inputStride, n * sizeof(float));
            std::memset(row + n, 0, n * sizeof(float));
            row[n + deal.global(i)] = 1.0f;
        }
    });
}

void loadPanel(const float* rows, const Panel& panel, std::size_t w, const Workspace& ws) {
    const RowKernels& kernels = rowKernels();
    auto rowOf = [&](std::size_t s) { return rows + (panel.pivot(s) - panel.k) * w; };
    for (std::size_t s = 0; s < panel.size(); ++s) widen(rowOf(s), ws.pivot(s), panel.k, panel.top);
    clipped(Ranges{{0, panel.k}, {panel.top, w}}, 0, w, [&](std::size_t from, std::size_t to) {
        for (std::size_t c = from, cEnd; c < to; c = cEnd) {
            cEnd = std::min(to, (c / panelColumns + 1) * panelColumns);
            Magnitudes y{0.0f, std::numeric_limits<float>::infinity()};
            for (std::size_t s = 0; s < panel.size(); ++s) {
                widen(rowOf(s), ws.pivot(s), c, cEnd);
                if (kernels.subtractRowsSplit) y = merge(y, kernels.magnitudes(rowOf(s), c, cEnd));
            }
            ws.bounds[c / panelColumns] = y;
        }
    });
}

bool eliminateBelow(float* B, std::size_t n, std::size_t w, const Workspace& ws, const Deal& deal,
                    PanelExchange* exchange) {
    const std::size_t rows = deal.rowsBefore(n);
    for (std::size_t r = 0; r < rows; ++r) ws.ends[r] = n + deal.global(r) + 1;
    if (n <= panelRows) {
        if (rows > 0) pivotByPivot(B, n, w, true, ws);
        return true;
    }
    auto panelAt = [&](std::size_t k) { return Panel{k, std::min(k + panelRows, n), true, deal.rowsBefore(k)}; };
    auto columnsOf = [&](const Panel& panel) {
        return [&ws, panel](std::size_t r) { return Ranges{{0, panel.k}, {panel.top, ws.ends[r]}}; };
    };
    Workspace current = ws;
    std::size_t pivotsEnd = 0;
    if (!startPanel(B, w, panelAt(0), current, deal, exchange, pivotsEnd, [&] {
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
            [&](std::size_t from, std::size_t to) {
                inGroups(from, to, [&](std::size_t r0, std::size_t r1) {
                    multiplyRows(B, w, panel, r0, r1, current);
                    for (std::size_t r = r0; r < r1; ++r) extendEnd(current, w, r, panel.size(), pivotsEnd);
                    updateRows(B, w, panel, r0, r1, current, columnsOf(panel));
                });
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
bool eliminateAbove(float* B, std::size_t n, std::size_t w, const Workspace& ws, const Deal& deal,
                    PanelExchange* exchange) {
    if (n <= panelRows) {
        if (deal.rowsBefore(n) > 0) pivotByPivot(B, n, w, false, ws);
        return true;
    }
    auto panelBelow = [&](std::size_t top) {
        const std::size_t k = top == 0 ? 0 : (top - 1) / panelRows * panelRows;
        return Panel{k, top, false, deal.rowsBefore(k)};
    };
    auto columnsOf = [&](const Panel& panel) {
        return [&, k = panel.k](std::size_t) { return Ranges{{0, k}, {n, w}}; };
    };
    Workspace current = ws;
    std::size_t reach = w;
    if (!startPanel(B, w, panelBelow(n), current, deal, exchange, reach, [&] {
            reducePanel(B, w, panelBelow(n), current);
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
            [&](std::size_t from, std::size_t to) {
                inGroups(from, to, [&](std::size_t r0, std::size_t r1) {
                    multiplyRows(B, w, panel, r0, r1, current);
                    updateRows(B, w, panel, r0, r1, current, columnsOf(panel));
                });
            },
            [&] { reducePanel(B, w, next, following); },
            [&](std::size_t lo, std::size_t up) { finishPanel(B, w, next, lo, up, following, columnsOf(next)); });
        if (!ok) return false;
        current = following;
        top = panel.k;
    }
    return true;
}

// Only the right half is read after this step; the left half is left alone.
void normalizeRows(float* B, std::size_t rows, std::size_t n, std::size_t w, const Workspace& ws, const Deal& deal) {
    const RowKernels& kernels = rowKernels();
    share(0, rows, 1, ws.threads, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t i = r0; i < r1; ++i) kernels.divideRow(B + i * w, B[i * w + deal.global(i)], n, w);
    });
}

void copyOut(const float* B, float* output, std::size_t rows, std::size_t n, std::size_t w, const Workspace& ws) {
    share(0, rows, 1, ws.threads, [&](std::size_t r0, std::size_t r1) {
        for (std::size_t i = r0; i < r1; ++i) std::memcpy(output + i * n, B + i * w + n, n * sizeof(float));
    });
}

int cpuInvert(const float* input, float* output, int n) {
    if (!workingBytes(n)) return KORVANE_EINVAL;
    const auto un = static_cast<std::size_t>(n);
    const std::size_t w = 2 * un;
    const Working working(un, un, threadsFor(un));
    if (!working.matrix) return KORVANE_ENOMEM;
    float* B = working.matrix;
    const Workspace& ws = working.ws;
    const Deal whole;
    buildAugmented(B, input, un, un, un, w, ws, whole);
    eliminateBelow(B, un, w, ws, whole, nullptr);
    eliminateAbove(B, un, w, ws, whole, nullptr);
    normalizeRows(B, un, un, w, ws, whole);
    copyOut(B, output, un, un, w, ws);
    return KORVANE_OK;
}

}  // namespace kv
