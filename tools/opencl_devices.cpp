/*
 * Lists devices through an OpenCL loader opened at run time, so the program starts even where
 * there is none. Missing library, missing symbols or failed platform queries give an empty list,
 * as does a build without OpenCL.
 */
#include "opencl_devices.h"

#ifdef KORVANE_TOOL_OPENCL
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>
#include <dlfcn.h>

#include <cstring>
#endif

namespace kvtool {

#ifdef KORVANE_TOOL_OPENCL
std::vector<std::string> openclDevices() {
    // Loaded as the library loads it, and kept: the ICD loader is not made
    // to be unloaded.
    void* loader = dlopen("libOpenCL.so.1", RTLD_NOW);
    if (loader == nullptr) return {};
    // The header supplies only the function types; the addresses come from the loader, so nothing
    // is linked against it.
    const auto platformIds = reinterpret_cast<decltype(&clGetPlatformIDs)>(dlsym(loader, "clGetPlatformIDs"));
    const auto deviceIds = reinterpret_cast<decltype(&clGetDeviceIDs)>(dlsym(loader, "clGetDeviceIDs"));
    const auto deviceInfo = reinterpret_cast<decltype(&clGetDeviceInfo)>(dlsym(loader, "clGetDeviceInfo"));
    if (platformIds == nullptr || deviceIds == nullptr || deviceInfo == nullptr) return {};
    cl_uint platformCount = 0;
    if (platformIds(0, nullptr, &platformCount) != CL_SUCCESS) return {};
    std::vector<cl_platform_id> platforms(platformCount);
    if (platformIds(platformCount, platforms.data(), nullptr) != CL_SUCCESS) return {};
    std::vector<std::string> found;
    for (cl_uint p = 0; p < platformCount; ++p) {
        cl_uint count = 0;
        // A platform that reports no devices returns an error here and is skipped, yet keeps its
        // number, so later platforms are not renumbered.
        if (deviceIds(platforms[p], CL_DEVICE_TYPE_ALL, 0, nullptr, &count) != CL_SUCCESS) continue;
        std::vector<cl_device_id> ids(count);
        if (deviceIds(platforms[p], CL_DEVICE_TYPE_ALL, count, ids.data(), nullptr) != CL_SUCCESS) continue;
        for (cl_uint d = 0; d < count; ++d) {
            char name[256] = "";
            // One byte is held back so that the zero-filled buffer stays terminated.
            deviceInfo(ids[d], CL_DEVICE_NAME, sizeof name - 1, name, nullptr);
            found.push_back(std::to_string(p) + ":" + std::to_string(d) + " " + name);
        }
    }
    return found;
}
#else
std::vector<std::string> openclDevices() { return {}; }
#endif

}  // namespace kvtool
