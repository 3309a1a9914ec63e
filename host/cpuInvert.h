// Host Gauss-Jordan inverter: elimination of [A | I] without pivoting.
//
// Every value stored in the working matrix is a float; the arithmetic between
// a load and a store is done in double and rounded to float at the store.
// Each element receives exactly the updates, in exactly the order, of the
// plain algorithm: pivot i subtracts multiplier(B[r][i], B[i][i]) times row
// i from every row r below it, then from every row above it. The pivots
// are taken in panels so that a row is loaded once for a whole panel, and
// updates that provably leave every output bit alone are skipped.
//
// The steps serve two drivers: one process, whose threads share out the
// rows, and the ranks of a distributed job, each holding some of the rows
// and receiving the finished panels of the others. Both run the loops
// below; only where a panel comes from differs.
#pragma once

#include "rowKernels.h"

#include <atomic>
#include <cstddef>
#include <optional>

namespace kv {

// Bytes of [A | I], n x 2n floats, or nothing when that does not fit in
// size_t: the orders the host path takes.
std::optional<std::size_t> workingBytes(int n);

// Bytes of the working matrix a call of order n takes (an order that
// workingBytes accepts): both halves of [A | I] for a small matrix, the
// left half alone from order 192 on, where output holds the right.
std::size_t workingMatrixBytes(std::size_t n);

// Bytes of the workspace that a Working of `rows` rows of order n takes
// beside its matrix, for up to `threads` threads: O(n) for the panels'
// bounds, the rows' ends and their multipliers as floats, with a few blocks
// of panelRows² doubles and, per thread, a tile of pivot values and a
// group of rows' multipliers.
std::size_t workspaceBytes(std::size_t n, std::size_t rows, unsigned threads);

// Inverts the n x n matrix at input into output (n > 0, both non-null; they
// may be the same buffer). Returns KORVANE_OK, KORVANE_ENOMEM or
// KORVANE_EINVAL; output is written only on KORVANE_OK. Takes 4·n² bytes
// and the workspace beside the two: the right half of [A | I] is built in
// output.
int cpuInvert(const float* input, float* output, int n);

// Pivots per panel, and rows per block of a deal.
inline constexpr std::size_t panelRows = 64;

// How the rows of [A | I] are dealt out: blocks of panelRows rows, block b
// to part b mod parts, each part keeping its rows in ascending order. One
// process is the deal of one part.
struct Deal {
    std::size_t parts = 1, part = 0;
    bool holds(std::size_t row) const { return row / panelRows % parts == part; }
    // How many of the part's rows lie above global row `row`.
    std::size_t rowsBefore(std::size_t row) const {
        const std::size_t block = row / panelRows;
        return (block + parts - 1 - part) / parts * panelRows + (holds(row) ? row % panelRows : 0);
    }
    // The global row of the part's row `local`.
    std::size_t global(std::size_t local) const {
        return (local / panelRows * parts + part) * panelRows + local % panelRows;
    }
};

// A panel: the pivots k .. top - 1, held in slots 0 .. size() - 1 in the
// order they are applied; its rows start at row `first` of the part that
// holds them.
struct Panel {
    std::size_t k, top;
    bool ascending;  // slot s holds pivot k + s; else top - 1 - s
    std::size_t first;
    std::size_t size() const { return top - k; }
    std::size_t pivot(std::size_t slot) const { return ascending ? k + slot : top - 1 - slot; }
    // The holder's row of the pivot in `slot`.
    std::size_t local(std::size_t slot) const { return first + pivot(slot) - k; }
};

// Where a panel's pivot rows are, as floats: the holder's own rows of
// [A | I] or a copy received from it. The rows follow pivot order from
// pivot k on, each in its two halves.
struct PivotRows {
    const float* left;
    std::size_t leftStride;
    const float* right;
    std::size_t rightStride;
};

// What the rounds that apply a panel read of it beside its pivot rows.
struct PanelView {
    PivotRows rows;
    double* diagonal;     // panelRows x panelRows: slot s's columns [k, top) widened, at s * panelRows
    Magnitudes* bounds;   // per 64 columns: the magnitudes of the panel's pivot values
};

// What the steps need beside the working matrix. A small matrix (one part
// holding all of it, order up to 191) goes pivot by pivot or in panels of
// chainPivots, with pivot rows widened in full and every row's
// multipliers kept; a larger one reads its pivot rows where they are and
// keeps O(panelRows²) per panel and per thread, and its rows' multipliers
// as floats.
struct Workspace {
    double* panel;        // a small matrix's: panelRows rows of w doubles, its pivot rows
    std::size_t stride;   // doubles from one of those rows to the next
    double* multipliers;  // a small matrix's: per row, panelRows multipliers
    PanelView* current;   // the panel being applied
    PanelView* next;      // the next one, made ready meanwhile
    double* panelMultipliers;  // panelRows x panelRows: slot t's multipliers among the panel's rows
    // A larger one's: per row held, panelRows multipliers, each a float,
    // for the threads that update the row's column blocks.
    float* rowMultipliers;
    // Memory for each thread a call runs on at once: a tile of the pivot
    // rows' values (panelRows x tileColumns) and the multipliers of a
    // group of rows. A part takes a free block while it runs.
    double* scratch;
    std::atomic<bool>* scratchTaken;
    std::size_t scratchDoubles, tileColumns;
    std::size_t* ends;    // per row held: from this column on, the row holds +0
    unsigned threads;     // to share rows out to

    double* pivot(std::size_t slot) const { return panel + slot * stride; }
};

// Doubles from one pivot row to the next for rows of w: whole cache lines,
// one more than w needs, so that every pivot row starts on a line and the
// same columns of the pivot rows fall into different cache sets, where a
// block of them stays in the cache.
inline std::size_t pivotStride(std::size_t w) { return (w + 7) / 8 * 8 + 8; }

// The rows a part holds of [A | I] of order n: the left half and the right
// half, each row-major with its own distance between rows. The right half
// may follow the left in one block, or be the caller's output.
struct Halves {
    float* left;
    std::size_t leftStride;
    float* right;
    std::size_t rightStride;
    std::size_t n;
    // Both halves in one block of rows of 2n floats.
    static Halves together(float* B, std::size_t n) { return {B, 2 * n, B + n, 2 * n, n}; }
    float* leftRow(std::size_t r) const { return left + r * leftStride; }
    float* rightRow(std::size_t r) const { return right + r * rightStride; }
};

// The working matrix of `rows` rows of [A | I] of order n, both halves or
// the left half alone, and its workspace for up to `threads` threads, in
// one allocation freed with the object. matrix is null when the memory is
// not there.
class Working {
public:
    Working(std::size_t n, std::size_t rows, unsigned threads, bool bothHalves = true);
    ~Working();
    Working(const Working&) = delete;
    Working& operator=(const Working&) = delete;
    float* matrix = nullptr;
    Workspace ws{};

private:
    void* memory_ = nullptr;
};

// How a driver's panels reach the parts that do not hold them, in the
// order the driver takes them. A panel's reach is the column from which
// its rows hold +0: w above the diagonal; below it, at least the reach of
// the panel before and n + top. Each returns false when the exchange
// failed.
class PanelExchange {
public:
    // A part without the panel gets ready to receive it.
    virtual bool expect(const Panel& panel) = 0;
    // The holder sends its finished rows, at `rows`, w floats apart.
    virtual bool publish(const Panel& panel, const float* rows, std::size_t reach) = 0;
    // Waits for the panel; a part without it loads it into ws with
    // loadPanel and learns its reach.
    virtual bool complete(const Panel& panel, const Workspace& ws, std::size_t& reach) = 0;
    // Called now and then from the driver's thread while a panel is on
    // its way.
    virtual void progress() = 0;

protected:
    ~PanelExchange() = default;
};

// The steps of cpuInvert on the `rows` rows of [A | I] held under `deal`,
// w = 2n columns. The eliminations take the panels held elsewhere from
// `exchange`; one process passes none. They return false when the exchange
// failed. A part that sends its panels, and a part holding the whole of a
// matrix of order below 192, holds its halves together
// (Halves::together): a panel's rows are then one block of w floats a row.
void buildAugmented(const Halves& B, const float* input, std::size_t inputStride, std::size_t rows,
                    const Workspace& ws, const Deal& deal);
bool eliminateBelow(const Halves& B, std::size_t n, std::size_t w, const Workspace& ws, const Deal& deal,
                    PanelExchange* exchange);
bool eliminateAbove(const Halves& B, std::size_t n, std::size_t w, const Workspace& ws, const Deal& deal,
                    PanelExchange* exchange);
void normalizeRows(const Halves& B, std::size_t rows, const Workspace& ws, const Deal& deal);

// Makes a finished panel received from its holder ready to apply, as the
// holder's own steps leave it: its rows at `rows` in ascending order, w
// floats apart, become ws's current pivot rows (they must stay there while
// the panel is applied), with their own columns widened and their
// magnitudes kept.
void loadPanel(const float* rows, const Panel& panel, std::size_t w, const Workspace& ws);

}  // namespace kv
