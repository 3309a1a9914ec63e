// The bytes this rank's MPI calls bring in from other ranks, counted at
// the calls: receives from another rank, broadcasts it does not root, the others' parts of
// gathers, and reductions' results. What a transport sends besides (its
// headers, a collective's relays) is not counted.
#pragma once

#include <cstdint>

namespace receivedBytes {

void reset();
std::uint64_t count();

}  // namespace receivedBytes
