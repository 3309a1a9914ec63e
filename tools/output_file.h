// Output that is checked at every step: a failed write, flush or close
// throws ParseError, and leaves no partial file under the output's name.
#pragma once

#include "matrix_text.h"

#include <functional>
#include <iosfwd>
#include <string>

namespace kvtool {

// Writes through `write` into a temporary file in path's folder and renames
// it to path once the writes, the flush and the close have succeeded; on
// failure removes it, and path keeps what it held.
void writeFileWhole(const std::string& path, const std::function<void(std::ostream&)>& write);

// A new empty file next to path, readable as a file the program would
// create; returns its name.
std::string temporaryNextTo(const std::string& path);

// Writes through `write` to standard output and flushes it.
void writeStandardOutput(const std::function<void(std::ostream&)>& write);

}  // namespace kvtool
