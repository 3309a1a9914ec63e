/*
 * Sends each finished panel from the rank that holds it to the others, one non-blocking broadcast
 * in flight at a time. The holder calls publish() and the others expect(), which start the same
 * MPI_Ibcast; complete() then waits for it and, on the receivers, unpacks the rows and loads them
 * with loadPanel. Message lengths agree because live() derives them from reach_, which complete()
 * updates alike on all ranks.
 */
#include "panelBroadcast.h"

#include <algorithm>
#include <cstring>

namespace kvmpi {

namespace {

// MPI's counts are ints: the entry point refuses orders whose panels
// would not fit.
int count(std::size_t words) { return static_cast<int>(words); }

}  // namespace

PanelBroadcast::PanelBroadcast(MPI_Comm comm, const kv::Deal& deal, std::size_t n)
    : comm_(comm), deal_(deal), n_(n), w_(2 * n), words_(1 + kv::panelRows * w_), rows_(kv::panelRows * w_) {}

// With n_ 256, top 128 and reach_ 0, an ascending panel sends columns [0, 384); a reach_ of 400
// widens that to [0, 400). Its second range is empty. A descending panel sends [0, 128) and [256,
// 512).
PanelBroadcast::Columns PanelBroadcast::live(const kv::Panel& panel) const {
    if (panel.ascending) return {{{0, std::min(w_, std::max(reach_, n_ + panel.top))}, {w_, w_}}};
    return {{{0, panel.top}, {n_, w_}}};
}

// With 64-row panels and 2 parts, k = 192 is block 3, which rank 1 holds.
int PanelBroadcast::root(const kv::Panel& panel) const {
    return static_cast<int>(panel.k / kv::panelRows % deal_.parts);
}

void PanelBroadcast::pack(const kv::Panel& panel, const float* rows, const Columns& columns,
                          std::uint32_t* words) const {
    for (std::size_t r = 0; r < panel.size(); ++r)
        for (const auto [lo, up] : columns.ranges) {
            std::memcpy(words, rows + r * w_ + lo, (up - lo) * sizeof(float));
            words += up - lo;
        }
}

void PanelBroadcast::unpack(const kv::Panel& panel, const std::uint32_t* words, const Columns& columns) {
    for (std::size_t r = 0; r < panel.size(); ++r)
        for (const auto [lo, up] : columns.ranges) {
            std::memcpy(rows_.data() + r * w_ + lo, words, (up - lo) * sizeof(float));
            words += up - lo;
        }
}

bool PanelBroadcast::expect(const kv::Panel& panel) {
    const std::size_t words = 1 + panel.size() * live(panel).width();
    return MPI_Ibcast(words_.data(), count(words), MPI_UINT32_T, root(panel), comm_, &request_) == MPI_SUCCESS;
}

bool PanelBroadcast::publish(const kv::Panel& panel, const float* rows, std::size_t reach) {
    const Columns columns = live(panel);
    words_[0] = static_cast<std::uint32_t>(reach);
    pack(panel, rows, columns, words_.data() + 1);
    // broadcastRest() may pack from these rows again, so they must stay valid and unchanged until
    // complete() returns.
    held_ = rows;
    const std::size_t words = 1 + panel.size() * columns.width();
    return MPI_Ibcast(words_.data(), count(words), MPI_UINT32_T, root(panel), comm_, &request_) == MPI_SUCCESS;
}

bool PanelBroadcast::broadcastRest(const kv::Panel& panel, std::size_t reach) {
    const std::size_t from = live(panel).ranges[0].up;
    if (reach <= from) return true;
    const Columns rest{{{from, reach}, {w_, w_}}};
    // Reusing words_ is allowed only because complete() has waited for the first message; it
    // overwrites the reach in words_[0], already read by then.
    if (holds(panel)) pack(panel, held_, rest, words_.data());
    const int words = count(panel.size() * rest.width());
    if (MPI_Bcast(words_.data(), words, MPI_UINT32_T, root(panel), comm_) != MPI_SUCCESS) return false;
    if (!holds(panel)) unpack(panel, words_.data(), rest);
    return true;
}

void PanelBroadcast::progress() {
    int done = 0;
    if (request_ != MPI_REQUEST_NULL) MPI_Test(&request_, &done, MPI_STATUS_IGNORE);
}

bool PanelBroadcast::complete(const kv::Panel& panel, const kv::Workspace& ws, std::size_t& reach) {
    if (MPI_Wait(&request_, MPI_STATUS_IGNORE) != MPI_SUCCESS) return false;
    reach = words_[0];
    if (!holds(panel)) {
        // What is not sent is +0 in the holder's rows, or never read.
        std::fill(rows_.begin(), rows_.end(), 0.0f);
        unpack(panel, words_.data() + 1, live(panel));
    }
    if (panel.ascending) {
        if (!broadcastRest(panel, reach)) return false;
        // Set only after broadcastRest(), whose live() needs the old reach_ to find where the
        // first message ended.
        reach_ = reach;
    }
    if (!holds(panel)) kv::loadPanel(rows_.data(), panel, w_, ws);
    return true;
}

}  // namespace kvmpi
