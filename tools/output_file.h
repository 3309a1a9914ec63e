// Output that is checked at every step: a failed write, flush or close
// throws ParseError, and leaves no partial file under the output's name.
#pragma once

#include "matrix_text.h"

#include <functional>
#include <iosfwd>
#include <string>

namespace kvtool {

// Writes through `write` into a temporary file beside the file that path
// names (a symbolic link is followed) and renames it over that file once
// every write and the close have succeeded, with the old file's mode and,
// where the system permits, its owner and group. On failure, or on SIGINT,
// SIGTERM or SIGHUP, the temporary is removed and the file keeps what it
// held. The temporary is unnamed where the system has such files, so that
// not even SIGKILL leaves one behind. A device, a pipe, a file with other
// hard links and a file in a folder that takes no new file are written in
// place; a failure then leaves such a file incomplete, and says so.
void writeFileWhole(const std::string& path, const std::function<void(std::ostream&)>& write);

namespace control {
// Whether writeFileWhole may use unnamed temporary files (true): false
// tries the named ones that other systems get.
void useUnnamedFiles(bool use);
}  // namespace control

// Writes through `write` to standard output and flushes it.
void writeStandardOutput(const std::function<void(std::ostream&)>& write);

}  // namespace kvtool
