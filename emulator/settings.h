// The emulator's settings: from the environment at first use, changed by
// tests through control.h.
#pragma once

#include "control.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kvemu::detail {

struct Settings {
    control::Order threadOrder = control::Order::ascending;
    control::Order blockOrder = control::Order::ascending;
    std::uint64_t seed = 1;
    unsigned workers = 1;  // the calling thread included
    std::optional<std::size_t> memoryLimit;
};

Settings settings();

}  // namespace kvemu::detail
