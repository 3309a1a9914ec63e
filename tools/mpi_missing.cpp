/*
 * Both commands ignore their options, print the same message to standard error and hand back the
 * usage exit code.
 */
#include "mpi_commands.h"

#include <iostream>

namespace kvtool {

namespace {

int missing() {
    std::cerr << "korvane: --mpi: this korvane was built without MPI; build it where CMake finds MPI "
                 "(Debian: libopenmpi-dev or libmpich-dev)\n";
    return exitUsage;
}

}  // namespace

int invertMpi(const Options&) { return missing(); }
int checkMpi(const Options&) { return missing(); }

}  // namespace kvtool
