// The OpenCL functions the back-end calls, found at run time in the ICD
// loader (libOpenCL.so.1, OpenCL.dll), so that the library loads and runs
// on machines without OpenCL.
#pragma once

#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include <string>

namespace kvcl {

#define KORVANE_OPENCL_FUNCTIONS(F)                                                                          \
    F(clGetPlatformIDs) F(clGetPlatformInfo) F(clGetDeviceIDs) F(clGetDeviceInfo) F(clCreateContext)         \
    F(clReleaseContext) F(clCreateCommandQueue) F(clReleaseCommandQueue) F(clCreateProgramWithSource)        \
    F(clBuildProgram) F(clGetProgramBuildInfo) F(clReleaseProgram) F(clCreateKernel) F(clReleaseKernel)      \
    F(clSetKernelArg) F(clEnqueueNDRangeKernel) F(clFinish) F(clCreateBuffer) F(clReleaseMemObject)          \
    F(clEnqueueFillBuffer) F(clEnqueueWriteBufferRect) F(clEnqueueReadBufferRect)

struct Api {
#define KORVANE_OPENCL_POINTER(name) decltype(&::name) name = nullptr;
    KORVANE_OPENCL_FUNCTIONS(KORVANE_OPENCL_POINTER)
#undef KORVANE_OPENCL_POINTER
};

// The ICD loader's functions, loaded at the first call that finds it and
// kept; null where the loader or one of the functions is missing.
const Api* api();

// Whether another process opened the ICD loader and so started the OpenCL
// runtime: this one is its child by fork(), and has none of the runtime's
// threads. Reads no lock, which the parent's threads may have held.
bool startedElsewhere();

namespace control {
// Where api() looks for the ICD loader from now on ("" for the platform's
// usual name), so that tests can point it at a library that is not there.
void setLibrary(const std::string& path);
}  // namespace control

}  // namespace kvcl
