// The emulator's settings: from the environment at first use, changed by
// tests through testing.h.
#pragma once

#include "testing.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kvemu::detail {

struct Settings {
    testing::Order threadOrder = testing::Order::ascending;
    testing::Order blockOrder = testing::Order::ascending;
    std::uint64_t seed = 1;
    unsigned workers = 1;  // the calling thread included
    std::optional<std::size_t> memoryLimit;
};

Settings settings();

}  // namespace kvemu::detail
