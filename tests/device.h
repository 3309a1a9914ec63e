// Helpers for tests that run GPU code on the emulator.
#pragma once

#include <cuda_runtime.h>

#include "control.h"

#include <gtest/gtest.h>

#include <vector>

namespace kvtest {

// A device buffer filled from, and read back into, host vectors.
template <class T = float>
class DeviceBuffer {
public:
    explicit DeviceBuffer(const std::vector<T>& values) : count_(values.size()) {
        EXPECT_EQ(cudaMalloc(&data_, count_ * sizeof(T)), cudaSuccess);
        EXPECT_EQ(cudaMemcpy(data_, values.data(), count_ * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    }
    ~DeviceBuffer() { cudaFree(data_); }
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;

    T* data() const { return data_; }
    std::vector<T> read() const {
        std::vector<T> values(count_);
        EXPECT_EQ(cudaMemcpy(values.data(), data_, count_ * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
        return values;
    }

private:
    T* data_ = nullptr;
    std::size_t count_;
};

// Launches a kernel with the given arguments and returns the launch result.
template <class... Params, class... Args>
cudaError_t launch(void (*kernel)(Params...), dim3 grid, dim3 block, Args... args) {
    void* arguments[] = {&args...};
    return cudaLaunchKernel(kernel, grid, block, arguments);
}

// Restores the environment's emulator settings after each test.
class EmulatorTest : public ::testing::Test {
protected:
    void TearDown() override { kvemu::control::resetSettings(); }
};

}  // namespace kvtest
