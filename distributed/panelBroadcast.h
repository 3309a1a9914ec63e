// The finished panels of a distributed elimination, broadcast by their
// holders as raw 32-bit words: no conversion can touch a value, a NaN's
// payload included.
#pragma once

#include "host/cpuInvert.h"

#include <mpi.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvmpi {

class PanelBroadcast final : public kv::PanelExchange {
public:
    // Takes its buffers (a panel's words and its rows); throws
    // std::bad_alloc when they are not there.
    PanelBroadcast(MPI_Comm comm, const kv::Deal& deal, std::size_t n);

    bool expect(const kv::Panel& panel) override;
    bool publish(const kv::Panel& panel, const float* rows, std::size_t reach) override;
    bool complete(const kv::Panel& panel, const kv::Workspace& ws, std::size_t& reach) override;
    // A test of the broadcast in flight, which lets MPI move it on; a
    // failure shows at complete().
    void progress() override;

private:
    // Up to two ranges of columns [lo, up).
    struct Columns {
        struct Range {
            std::size_t lo, up;
        } ranges[2];
        std::size_t width() const { return ranges[0].up - ranges[0].lo + ranges[1].up - ranges[1].lo; }
    };
    // The columns a panel's rows send first: below the diagonal [0, end)
    // up to the reach every part knows the panel has; above, [0, top) and
    // the right half.
    Columns live(const kv::Panel& panel) const;
    int root(const kv::Panel& panel) const;
    bool holds(const kv::Panel& panel) const { return deal_.holds(panel.k); }
    // A panel's rows' columns into words, row after row, and back into
    // the rows of a received panel.
    void pack(const kv::Panel& panel, const float* rows, const Columns& columns, std::uint32_t* words) const;
    void unpack(const kv::Panel& panel, const std::uint32_t* words, const Columns& columns);
    // Below the diagonal: the columns past what every part knew of the
    // reach, sent only when the panel reaches further.
    bool broadcastRest(const kv::Panel& panel, std::size_t reach);

    MPI_Comm comm_;
    kv::Deal deal_;
    std::size_t n_, w_;
    std::size_t reach_ = 0;  // the reach of the last panel below the diagonal
    std::vector<std::uint32_t> words_;  // a reach and a panel's live columns
    std::vector<float> rows_;           // a received panel's rows, +0 where not sent
    const float* held_ = nullptr;       // the holder's rows of the panel in flight
    MPI_Request request_ = MPI_REQUEST_NULL;
};

}  // namespace kvmpi
