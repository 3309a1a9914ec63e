/*
 * Carries out the inversion driver's requests as OpenCL calls for the length of one inversion. The
 * constructor makes a command queue and one kernel object per entry of the name table, and ready()
 * must be checked before anything else is used. Memory is handled as a buffer plus an offset in
 * floats, turned into bytes for transfers and into two kernel arguments for launches. Failures
 * come back as false.
 */
#include "runtime.h"

#include <iterator>

namespace kvcl {

namespace {

// The OpenCL names of the kernels, in the order of enum Kernel: those of
// their CUDA twins.
constexpr const char* kKernelNames[] = {
    "GPUsetIdentity",        "eliminateBlockL_kernel", "adjustRowL_kernel",     "eliminateColL_kernel",
    "eliminateRestL_kernel", "eliminateBlockU_kernel", "adjustRowU_kernel",     "eliminateColU_kernel",
    "eliminateRestU_kernel", "normalizeDiag_kernel",
};
// Checks the number of names only; their order must be kept in step with enum Kernel by hand,
// because launch() indexes by its value.
static_assert(std::size(kKernelNames) == kv::kKernelCount);

bool ok(cl_int result) { return result == CL_SUCCESS; }

}  // namespace

// Stops at the first failure with ready_ still false; whatever was created by then is non-null and
// the destructor releases it.
Runtime::Runtime(const Device& device) : device_(device) {
    const Api& cl = *device.cl;
    cl_int error = CL_SUCCESS;
    // Properties of 0 give an in-order queue, so commands take effect in the order they are
    // enqueued without any events.
    queue_ = cl.clCreateCommandQueue(device.context, device.id, 0, &error);
    if (!ok(error)) {
        queue_ = nullptr;
        return;
    }
    for (std::size_t i = 0; i < kernels_.size(); ++i) {
        // Arguments are stored in the kernel object, so each Runtime makes its own and concurrent
        // calls can't overwrite each other's.
        kernels_[i] = cl.clCreateKernel(device.program, kKernelNames[i], &error);
        if (!ok(error)) {
            kernels_[i] = nullptr;
            return;
        }
    }
    ready_ = true;
}

Runtime::~Runtime() {
    const Api& cl = *device_.cl;
    for (cl_kernel kernel : kernels_)
        if (kernel != nullptr) cl.clReleaseKernel(kernel);
    if (queue_ != nullptr) {
        cl.clFinish(queue_);
        cl.clReleaseCommandQueue(queue_);
    }
}

bool Runtime::allocate(Address& address, std::size_t bytes) {
    cl_int error = CL_SUCCESS;
    cl_mem buffer = device_.cl->clCreateBuffer(device_.context, CL_MEM_READ_WRITE, bytes, nullptr, &error);
    if (!ok(error)) return false;
    address = {buffer, 0};
    return true;
}

// Frees the whole buffer whatever the offset; an Address that was never allocated is ignored.
void Runtime::release(Address address) {
    if (address.buffer != nullptr) device_.cl->clReleaseMemObject(address.buffer);
}

bool Runtime::clear(Address address, std::size_t bytes) {
    const cl_float zero = 0.0f;
    // Offsets count floats while OpenCL wants bytes, hence the 4: offset 10 starts at byte 40.
    // `bytes` must be a multiple of 4, the size of the pattern.
    return ok(device_.cl->clEnqueueFillBuffer(queue_, address.buffer, &zero, sizeof zero, address.offset * 4, bytes, 0,
                                              nullptr, nullptr));
}

// Pitches and width are in bytes, height in rows. The write is blocking, so `from` may be reused
// on return.
bool Runtime::copyToDevice(Address to, std::size_t toPitch, const float* from, std::size_t fromPitch,
                           std::size_t width, std::size_t height) {
    const std::size_t origin[3] = {to.offset * 4, 0, 0};
    const std::size_t hostOrigin[3] = {0, 0, 0};
    const std::size_t region[3] = {width, height, 1};
    return ok(device_.cl->clEnqueueWriteBufferRect(queue_, to.buffer, CL_TRUE, origin, hostOrigin, region, toPitch, 0,
                                                   fromPitch, 0, from, 0, nullptr, nullptr));
}

// The blocking read on the in-order queue returns only once earlier commands are done and the data
// is in `to`.
bool Runtime::copyToHost(float* to, std::size_t toPitch, Address from, std::size_t fromPitch, std::size_t width,
                         std::size_t height) {
    const std::size_t origin[3] = {from.offset * 4, 0, 0};
    const std::size_t hostOrigin[3] = {0, 0, 0};
    const std::size_t region[3] = {width, height, 1};
    return ok(device_.cl->clEnqueueReadBufferRect(queue_, from.buffer, CL_TRUE, origin, hostOrigin, region, fromPitch,
                                                  0, toPitch, 0, to, 0, nullptr, nullptr));
}

bool Runtime::launch(kv::Kernel which, kv::Extent grid, kv::Extent block, const Argument* arguments,
                     std::size_t count) {
    const Api& cl = *device_.cl;
    cl_kernel kernel = kernels_[std::size_t(which)];
    cl_uint index = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Argument& a = arguments[i];
        // An Address takes two slots and an int one, so the slot number runs ahead of i: (Address,
        // int) fills slots 0, 1 and 2.
        if (a.isAddress && !ok(cl.clSetKernelArg(kernel, index++, sizeof a.buffer, &a.buffer))) return false;
        if (!ok(cl.clSetKernelArg(kernel, index++, sizeof a.value, &a.value))) return false;
    }
    // The grid counts work-groups but OpenCL expects work-items: a 3 x 2 grid of 16 x 16 blocks
    // becomes 48 x 32.
    const std::size_t global[2] = {std::size_t{grid.x} * block.x, std::size_t{grid.y} * block.y};
    const std::size_t local[2] = {block.x, block.y};
    // The launch runs to its end before the next on the device starts; the
    // driver's wait() then finds it done.
    const std::lock_guard guard(*device_.launches);
    return ok(cl.clEnqueueNDRangeKernel(queue_, kernel, 2, nullptr, global, local, 0, nullptr, nullptr)) &&
           ok(cl.clFinish(queue_));
}

bool Runtime::wait() { return ok(device_.cl->clFinish(queue_)); }

}  // namespace kvcl
