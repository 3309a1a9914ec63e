// What the blocked inversion driver asks of a runtime, in OpenCL calls on
// one prepared device: a command queue and the ten kernels for one call.
#pragma once

#include "devices.h"

#include "GPU/blockedInversion.h"

#include <array>
#include <cstddef>

namespace kvcl {

class Runtime {
public:
    // A buffer and an offset in floats into it: what a kernel receives for
    // each pointer parameter of its CUDA twin.
    struct Address {
        cl_mem buffer = nullptr;
        std::size_t offset = 0;
        friend Address operator+(Address a, std::size_t floats) { return {a.buffer, a.offset + floats}; }
    };

    explicit Runtime(const Device& device);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Whether the queue and every kernel were created.
    bool ready() const { return ready_; }

    bool allocate(Address& address, std::size_t bytes);
    void release(Address address);
    bool clear(Address address, std::size_t bytes);
    bool copyToDevice(Address to, std::size_t toPitch, const float* from, std::size_t fromPitch, std::size_t width,
                      std::size_t height);
    bool copyToHost(float* to, std::size_t toPitch, Address from, std::size_t fromPitch, std::size_t width,
                    std::size_t height);
    template <kv::Kernel K, class... Args>
    bool launch(kv::Extent grid, kv::Extent block, Args... args) {
        const Argument arguments[] = {Argument(args)...};
        return launch(K, grid, block, arguments, sizeof...(Args));
    }
    bool wait();

private:
    // An Address becomes two kernel arguments, the buffer and the offset.
    struct Argument {
        Argument(Address a) : isAddress(true), buffer(a.buffer), value(cl_int(a.offset)) {}
        Argument(int v) : value(v) {}
        bool isAddress = false;
        cl_mem buffer = nullptr;
        cl_int value;
    };
    bool launch(kv::Kernel kernel, kv::Extent grid, kv::Extent block, const Argument* arguments, std::size_t count);

    const Device& device_;
    cl_command_queue queue_ = nullptr;
    std::array<cl_kernel, kv::kKernelCount> kernels_{};
    bool ready_ = false;
};

}  // namespace kvcl
