// Any bytes as a .npy file: an array whose shape accounts for its values,
// or a ParseError; never more values than the bytes could hold.
#include "npy.h"

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    try {
        const kvtool::NpyArray a = kvtool::readNpy(in, size);
        const std::size_t count =
            std::accumulate(a.shape.begin(), a.shape.end(), std::size_t{1}, std::multiplies<>());
        if (a.values.size() != count || count * 4 > size) std::abort();
    } catch (const kvtool::ParseError&) {
    }
    return 0;
}
