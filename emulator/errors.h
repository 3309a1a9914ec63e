// The per-thread error state that every runtime call reports into.
#pragma once

#include <cuda_runtime.h>

namespace kvemu::detail {

// Keeps a failure for cudaGetLastError and returns it.
cudaError_t record(cudaError_t error);

}  // namespace kvemu::detail
