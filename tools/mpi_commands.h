// The subcommands with --mpi: the ranks of an MPI job invert one matrix
// (or each matrix of a stack) together, each reading, inverting and
// writing only its own rows. Programs built without MPI say so.
#pragma once

#include "commands.h"

namespace kvtool {

// invert --mpi: IN and OUT are .npy files.
int invertMpi(const Options& o);

// check --mpi: IN is a .npy file; reports the result, the time and the
// estimate max|X·A·v − v| / max|v| of every matrix.
int checkMpi(const Options& o);

}  // namespace kvtool
