// The OpenCL device the back-end runs on: chosen by KORVANE_OPENCL_DEVICE,
// refused unless it can give the bits of the other back-ends, and prepared
// once with the kernels built for it.
#pragma once

#include "library.h"

#include <mutex>
#include <string>

namespace kvcl {

// A device ready to run the kernels. Prepared devices live as long as the
// process, so calls may share them without counting. PoCL aborts when
// kernels first run at once on new shapes (in pocl_release_dlhandle_cache),
// and it spreads each launch over every core already: launches on one
// device run one at a time, under `launches`.
struct Device {
    const Api* cl;
    cl_device_id id;
    cl_context context;
    cl_program program;
    std::mutex* launches;
};

// The device KORVANE_OPENCL_DEVICE names: "P:D", device D of platform P
// (both counted from 0), or a part of a device's name (any case). Without
// it, the first GPU, else the first device. Null where there is no OpenCL,
// no such device, a device that is refused or kernels that do not build,
// and in a child of fork() once the parent has started the OpenCL runtime:
// its threads are gone, and a call into what the child inherited can hang.
// What can pass (no context, a build that failed, for want of memory or
// file descriptors) is tried again at the next call; a refused device
// stays refused.
const Device* chosenDevice();

// Why a device with this single-precision configuration cannot give the
// same bits as the other back-ends, or "" where it can.
std::string refusal(cl_device_fp_config single);

namespace control {
// Why the last chosenDevice() on any thread found none, or "" (not told in
// a child of fork(), which takes no lock its parent's threads may hold).
std::string lastFailure();
// Releases the prepared devices, which the runtime otherwise keeps until the
// process ends: a leak checker then sees every call's objects freed. No
// call may be running.
void releaseDevices();
}  // namespace control

}  // namespace kvcl
