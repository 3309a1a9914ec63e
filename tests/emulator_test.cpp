// The emulator behaves as a GPU does where our kernels can tell, and reports
// what a GPU would hide.
#include "device.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

using kvemu::control::Order;
using kvtest::EmulatorTest;
using kvtest::launch;

// Tests that collect one result for each order index them by this array: results[0] is ascending,
// results[1] descending, results[2] shuffled.
constexpr Order kOrders[] = {Order::ascending, Order::descending, Order::shuffled};

// Each thread writes its element, and after the barrier reads the mirror
// element, written by another thread.
__global__ void mirrorThroughShared(int* data) {
    // One element for each thread, so a block must be launched with exactly 256 threads, and data
    // must hold 256 ints for each block.
    __shared__ int mirror[256];
    const int t = threadIdx.x;
    mirror[t] = data[blockIdx.x * 256 + t];
    // Without this wait the first thread to run would read a mirror element that its owner had not
    // yet stored.
    __syncthreads();
    data[blockIdx.x * 256 + t] = mirror[255 - t];
}

// Reads its right neighbour's element without waiting for it to be written.
__global__ void readNeighbourEarly(int* data) {
    __shared__ int value[256];
    const int t = threadIdx.x;
    // The zeros, settled by the barrier below, give the early read a known stale value: a thread
    // finds either 0 or its neighbour's index plus one.
    value[t] = 0;
    __syncthreads();
    value[t] = t + 1;
    // No barrier separates this read from the neighbour's write, so the thread order decides the
    // result. In ascending order thread 0 reads 0 because thread 1 has not run yet, while in
    // descending order it reads 2.
    data[t] = value[(t + 1) % 256];
}

// Block b adds what block b - 1 wrote: a dependency between blocks.
__global__ void addPreviousBlock(int* data) {
    const int b = blockIdx.x;
    // Block 0 has no predecessor and leaves its element alone. For the others the sum depends on
    // whether block b - 1 has already added its own predecessor's.
    if (b > 0) data[b] += data[b - 1];
}

// Every block writes its index into shared memory, waits a few times, and
// reports what it finds there.
__global__ void keepBlockIndex(int* data) {
    __shared__ int index;
    // Thread 0 alone writes and later reads index. The barriers between give blocks on other
    // workers time to overwrite it, were the memory shared between blocks.
    if (threadIdx.x == 0) index = blockIdx.x;
    for (int i = 0; i < 4; ++i) __syncthreads();
    if (threadIdx.x == 0) data[blockIdx.x] = index;
}

__global__ void changeOwnArgument(int* data, int value) {
    // The parameter itself is changed on purpose. If the threads of a block shared one copy, the
    // additions would pile up: starting from 100 in ascending order, thread 2 would store 103
    // instead of 102.
    value += threadIdx.x;
    data[threadIdx.x] = value;
}

__global__ void someThreadsExitEarly(int* data) {
    // Threads 0 to 7 finish without reaching the barrier at which the rest wait. In a block of 16
    // that leaves eight exited, the count the failure text is expected to give.
    if (threadIdx.x < 8) return;
    __syncthreads();
    data[threadIdx.x] = 1;
}

__global__ void waitAtTwoBarriers(int* data) {
    // Even threads wait at the first call and odd ones at the second. Every thread does wait, but
    // at different places in the code, which must not pass for one barrier.
    if (threadIdx.x % 2 == 0) {
        __syncthreads();
    } else {
        __syncthreads();
    }
    data[threadIdx.x] = 1;
}

// Notes which OS thread ran the block, after a pause long enough for idle
// workers to come looking for blocks.
__global__ void noteWorker(int* data) {
    // The counter lasts as long as the process, and each OS thread takes its number once, on its
    // first block. A worker therefore keeps its number from one launch to the next, and the
    // numbers seen in a later launch need not start at 0.
    static std::atomic<int> workersSeen{0};
    thread_local const int worker = workersSeen++;
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    while (std::chrono::steady_clock::now() < until) {
    }
    data[blockIdx.x] = worker;
}

// An element still holding its old value belongs to a thread that did not run, so the buffer shows
// exactly which threads did.
__global__ void countThreads(int* data) { data[blockIdx.x * blockDim.x + threadIdx.x] = 1; }

// Each thread takes a ticket from a shared counter in two phases, with no
// barrier between the taking and the counter's other users: the race shows
// only when the two phases run their threads in different orders.
__global__ void ticketsInTwoPhases(int* data) {
    __shared__ int next;
    const int t = threadIdx.x;
    // One thread clears the counter, and the barrier after it keeps the others from taking a
    // ticket before that.
    if (t == 0) next = 0;
    __syncthreads();
    const int first = next++;
    __syncthreads();
    // Every thread has taken one ticket by now, so next stands at the block size. Subtracting it
    // brings the second tickets back to the range of the first: with 64 threads, the thread that
    // runs first in both phases draws 0 and then 64 - 64 = 0.
    const int second = next++ - int(blockDim.x);
    // Stores 1 where the thread had the same place in both phases, 0 where its place changed.
    data[t] = first == second;
}

using IntBuffer = kvtest::DeviceBuffer<int>;

// Element i holds i, so a value read back tells which element it came from.
std::vector<int> iota(int count) {
    std::vector<int> v(count);
    for (int i = 0; i < count; ++i) v[i] = i;
    return v;
}

// All nine pairs of thread and block order must give the same answer. Block 2's thread 0, for
// example, must end with 2 * 256 + 255 = 767, the value its thread 255 started with.
TEST_F(EmulatorTest, WritesBeforeABarrierAreSeenAfterItInEveryOrder) {
    for (Order threads : kOrders)
        for (Order blocks : kOrders) {
            kvemu::control::setThreadOrder(threads);
            kvemu::control::setBlockOrder(blocks);
            // The kernel works in place, and a second run over the same buffer would undo the
            // first, so each pair of orders starts from fresh data.
            IntBuffer data(iota(4 * 256));
            ASSERT_EQ(launch(mirrorThroughShared, dim3(4), dim3(256), data.data()), cudaSuccess);
            const std::vector<int> out = data.read();
            for (int b = 0; b < 4; ++b)
                for (int t = 0; t < 256; ++t) ASSERT_EQ(out[b * 256 + t], b * 256 + 255 - t);
        }
}

TEST_F(EmulatorTest, ThreadOrderRevealsASharedMemoryRace) {
    std::vector<std::vector<int>> results;
    for (Order threads : kOrders) {
        kvemu::control::setThreadOrder(threads);
        IntBuffer data(std::vector<int>(256));
        ASSERT_EQ(launch(readNeighbourEarly, dim3(1), dim3(256), data.data()), cudaSuccess);
        results.push_back(data.read());
    }
    // The race has no right answer to compare with, so the test asks only that the other orders
    // give something else than ascending does.
    EXPECT_NE(results[0], results[1]);
    EXPECT_NE(results[0], results[2]);
}

// A fixed order gives each thread the same place in both phases, so all 64 elements are 1.
// Shuffling must draw a new order after the barrier; one order kept for the whole launch would
// also give all ones and hide the race.
TEST_F(EmulatorTest, ShuffledOrderChangesBetweenBarrierPhases) {
    const std::vector<int> sameTicket(64, 1);
    for (Order threads : kOrders) {
        kvemu::control::setThreadOrder(threads);
        IntBuffer data(std::vector<int>(64));
        ASSERT_EQ(launch(ticketsInTwoPhases, dim3(1), dim3(64), data.data()), cudaSuccess);
        if (threads == Order::shuffled)
            EXPECT_NE(data.read(), sameTicket);
        else
            EXPECT_EQ(data.read(), sameTicket);
    }
}

// KORVANE_EMU_ORDER sets both orders at once, or threads and blocks apart.
TEST_F(EmulatorTest, OrdersComeFromTheEnvironment) {
    // With a comma, the first name is for the threads and the second for the blocks. The last two
    // cases use different names, so that swapped halves would be noticed.
    const struct {
        const char* value;
        Order threads, blocks;
    } cases[] = {
        {"descending", Order::descending, Order::descending},
        {"shuffled", Order::shuffled, Order::shuffled},
        {"ascending,descending", Order::ascending, Order::descending},
        {"shuffled,ascending", Order::shuffled, Order::ascending},
    };
    for (const auto& c : cases) {
        setenv("KORVANE_EMU_ORDER", c.value, 1);
        // The variable is set before the reset, so that the settings read next come from this case
        // and not from the one before.
        kvemu::control::resetSettings();
        const kvemu::detail::Settings s = kvemu::detail::settings();
        EXPECT_EQ(s.threadOrder, c.threads) << c.value;
        EXPECT_EQ(s.blockOrder, c.blocks) << c.value;
    }
    // The loop uses EXPECT, not ASSERT, so a mismatch still reaches this line and the variable
    // does not leak into later tests.
    unsetenv("KORVANE_EMU_ORDER");
}

TEST_F(EmulatorTest, BlockOrderRevealsADependencyBetweenBlocks) {
    // A single worker runs the blocks one after another in the order set. With more, blocks would
    // overlap and the result would depend on timing.
    kvemu::control::setWorkers(1);
    std::vector<std::vector<int>> results;
    for (Order blocks : kOrders) {
        kvemu::control::setBlockOrder(blocks);
        IntBuffer data(std::vector<int>(64, 1));
        ASSERT_EQ(launch(addPreviousBlock, dim3(64), dim3(1), data.data()), cudaSuccess);
        results.push_back(data.read());
    }
    // Starting from ones, ascending blocks build a running sum that ends with 64 in data[63].
    // Descending blocks each add a neighbour not yet changed, which leaves 1 in data[0] and 2
    // everywhere else.
    EXPECT_NE(results[0], results[1]);
    EXPECT_NE(results[0], results[2]);
}

TEST_F(EmulatorTest, SharedMemoryBelongsToOneBlock) {
    kvemu::control::setWorkers(8);
    const int blocks = 512;
    // No block has index -1, so a block that reported nothing would stand out.
    IntBuffer data(std::vector<int>(blocks, -1));
    ASSERT_EQ(launch(keepBlockIndex, dim3(blocks), dim3(64), data.data()), cudaSuccess);
    EXPECT_EQ(data.read(), iota(blocks));
}

// Workers stay awake after a launch; the next launch still takes no more
// of them than it is given.
TEST_F(EmulatorTest, ALaunchRunsOnNoMoreWorkersThanSet) {
    const int blocks = 128;
    IntBuffer data(std::vector<int>(blocks, -1));
    kvemu::control::setWorkers(8);
    ASSERT_EQ(launch(noteWorker, dim3(blocks), dim3(1), data.data()), cudaSuccess);
    kvemu::control::setWorkers(2);
    // The second launch writes all 128 elements again, so what is read below comes from it alone
    // and not from the launch with eight workers.
    ASSERT_EQ(launch(noteWorker, dim3(blocks), dim3(1), data.data()), cudaSuccess);
    const std::vector<int> workers = data.read();
    // The distinct numbers are counted, not their values, as the two workers may be any of those
    // numbered earlier. One worker taking all the blocks is allowed too.
    EXPECT_LE(std::set<int>(workers.begin(), workers.end()).size(), 2u);
}

TEST_F(EmulatorTest, EveryThreadGetsItsOwnCopyOfTheArguments) {
    IntBuffer data(std::vector<int>(32));
    int value = 100;
    ASSERT_EQ(launch(changeOwnArgument, dim3(1), dim3(32), data.data(), value), cudaSuccess);
    std::vector<int> expected(32);
    for (int t = 0; t < 32; ++t) expected[t] = 100 + t;
    EXPECT_EQ(data.read(), expected);
}

TEST_F(EmulatorTest, BarrierDivergenceFailsTheLaunchAndNamesTheKernel) {
    // detail is a fragment searched for in the failure text. In waitAtTwoBarriers thread 1 is the
    // lowest one waiting elsewhere than thread 0, hence its coordinates.
    const struct {
        void (*kernel)(int*);
        const char* name;
        const char* detail;
    } cases[] = {
        {someThreadsExitEarly, "someThreadsExitEarly", "8 threads of the block have exited"},
        {waitAtTwoBarriers, "waitAtTwoBarriers", "thread (1, 0, 0) in"},
    };
    for (const auto& c : cases) {
        IntBuffer data(std::vector<int>(16));
        EXPECT_EQ(launch(c.kernel, dim3(2), dim3(16), data.data()), cudaErrorLaunchFailure) << c.name;
        const std::string why = kvemu::control::lastLaunchFailure();
        EXPECT_NE(why.find(c.name), std::string::npos) << why;
        EXPECT_NE(why.find("barrier"), std::string::npos) << why;
        EXPECT_NE(why.find(c.detail), std::string::npos) << why;
        // The failure must still be reported after the launch has returned it. cudaGetLastError
        // comes last because in CUDA it resets the error it returns.
        EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
        EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    }
    // The process carries on as before.
    IntBuffer data(iota(256));
    // A good launch after the failed ones must succeed and also leave the failure text empty.
    EXPECT_EQ(launch(mirrorThroughShared, dim3(1), dim3(256), data.data()), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(kvemu::control::lastLaunchFailure(), "");
}

TEST_F(EmulatorTest, InvalidConfigurationsAreRefusedAndRunNothing) {
    // Extents left out of a dim3 are 1. The cases are a zero extent in the grid or block, 1025
    // threads along x, 32 * 32 * 2 = 2048 threads though each extent is allowed alone, 65 along z
    // where 64 is the limit, and 65536 blocks along y where 65535 is.
    const struct {
        dim3 grid;
        dim3 block;
    } cases[] = {
        {dim3(0), dim3(16)},     {dim3(1, 0), dim3(16)}, {dim3(1), dim3(0)},
        {dim3(1), dim3(1025)},   {dim3(1), dim3(32, 32, 2)}, {dim3(1), dim3(1, 1, 65)},
        {dim3(1, 65536), dim3(1)},
    };
    IntBuffer data(std::vector<int>(2048));
    for (const auto& c : cases) {
        EXPECT_EQ(launch(countThreads, c.grid, c.block, data.data()), cudaErrorInvalidConfiguration);
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    }
    // The zeros must have survived every refused launch. The launch that follows, at the limit of
    // 1024 threads to a block, fills the same buffer with ones and so proves that the kernel would
    // have left a mark.
    EXPECT_EQ(data.read(), std::vector<int>(2048));
    EXPECT_EQ(launch(countThreads, dim3(2), dim3(1024), data.data()), cudaSuccess);
    EXPECT_EQ(data.read(), std::vector<int>(2048, 1));
}

TEST_F(EmulatorTest, MemoryLimitMakesAllocationsFail) {
    // The limit is set relative to what is already in use, so allocations made before the test do
    // not change the room of 1000 bytes.
    const std::size_t before = kvemu::control::bytesInUse();
    kvemu::control::setMemoryLimit(before + 1000);
    void* a = nullptr;
    void* b = nullptr;
    EXPECT_EQ(cudaMalloc(&a, 1001), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    ASSERT_EQ(cudaMalloc(&a, 600), cudaSuccess);
    // Each 600 would fit alone, but together they need 1200 of the 1000 bytes. The refused one
    // must not be counted, and once the first is freed exactly 1000 must fit.
    EXPECT_EQ(cudaMalloc(&b, 600), cudaErrorMemoryAllocation);
    EXPECT_EQ(kvemu::control::bytesInUse(), before + 600);
    EXPECT_EQ(cudaFree(a), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&b, 1000), cudaSuccess);
    EXPECT_EQ(cudaFree(b), cudaSuccess);
    EXPECT_EQ(kvemu::control::bytesInUse(), before);
}

TEST_F(EmulatorTest, CopiesOutsideAnAllocationAreRefused) {
    float* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 64), cudaSuccess);
    // At 128 bytes the host array is larger than any copy here, so only the device side can cause
    // a refusal.
    float host[32] = {};
    EXPECT_EQ(cudaMemcpy(p, host, 64, cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(p, host, 68, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
    // Starting 4 bytes in, 64 bytes would end at byte 68 of 64.
    EXPECT_EQ(cudaMemcpy(host, p + 1, 64, cudaMemcpyDeviceToHost), cudaErrorInvalidValue);
    // p + 8 lies 32 bytes in, so 32 bytes end exactly at the end of the allocation and 33 go one
    // past it.
    EXPECT_EQ(cudaMemset(p + 8, 0, 32), cudaSuccess);
    EXPECT_EQ(cudaMemset(p + 8, 0, 33), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemset(host, 0, 4), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(host), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(p), cudaSuccess);
}

// A 2-D copy moves `height` rows of `width` bytes between two pitches and
// leaves the bytes between the rows alone.
TEST_F(EmulatorTest, StridedCopyMovesRowsBetweenPitches) {
    std::vector<float> host(12);
    for (int i = 0; i < 12; ++i) host[i] = float(i + 1);
    // The fill of -1 makes any write between the rows visible.
    kvtest::DeviceBuffer device(std::vector<float>(20, -1.0f));
    // Three rows of two floats, 4 floats apart on the host, 5 on the device.
    ASSERT_EQ(cudaMemcpy2D(device.data() + 1, 20, host.data(), 16, 8, 3, cudaMemcpyHostToDevice), cudaSuccess);
    const float d = -1.0f;
    // Pitches count bytes: 20 is five floats, so the rows start at elements 1, 6 and 11. They hold
    // the first two floats of each host row of four.
    EXPECT_EQ(device.read(), (std::vector<float>{d, 1, 2, d, d, d, 5, 6, d, d, d, 9, 10, d, d, d, d, d, d, d}));
    std::vector<float> back(6, 0.0f);
    // A destination pitch equal to the width packs the rows with no gap.
    ASSERT_EQ(cudaMemcpy2D(back.data(), 8, device.data() + 1, 20, 8, 3, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(back, (std::vector<float>{1, 2, 5, 6, 9, 10}));
}

// Every refused 2-D copy writes nothing; the last row may end exactly at the
// end of the allocation, not a byte beyond.
TEST_F(EmulatorTest, StridedCopiesOutsideAnAllocationAreRefused) {
    kvtest::DeviceBuffer device(std::vector<float>(16, 0.0f));  // 64 bytes
    float* p = device.data();
    std::vector<float> host(64, 7.0f);
    // A copy spans pitch * (height - 1) + width bytes on each side: 20 * 3 + 8 = 68 is too many
    // for the 64 allocated, 20 * 3 + 4 = 64 just fits. A pitch below the width has an error of its
    // own. In the wrapping case the span with 64-bit sizes comes round to 2, so a plain sum would
    // let it through.
    const struct {
        void* to;
        std::size_t toPitch;
        const void* from;
        std::size_t fromPitch;
        std::size_t width, height;
        cudaMemcpyKind kind;
        cudaError_t expected;
    } cases[] = {
        {p, 16, host.data(), 16, 16, 4, cudaMemcpyHostToDevice, cudaSuccess},            // ends at the end
        {p + 1, 16, host.data(), 16, 16, 4, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {p, 20, host.data(), 20, 8, 4, cudaMemcpyHostToDevice, cudaErrorInvalidValue},   // 68 bytes spanned
        {p, 20, host.data(), 20, 4, 4, cudaMemcpyHostToDevice, cudaSuccess},             // 64 bytes spanned
        {p, 8, host.data(), 16, 12, 2, cudaMemcpyHostToDevice, cudaErrorInvalidPitchValue},
        {host.data(), 16, p, 8, 12, 2, cudaMemcpyDeviceToHost, cudaErrorInvalidPitchValue},
        {host.data(), 16, p + 4, 16, 16, 4, cudaMemcpyDeviceToHost, cudaErrorInvalidValue},
        {host.data(), 16, host.data() + 16, 16, 16, 1, cudaMemcpyDeviceToHost, cudaErrorInvalidValue},
        {p, SIZE_MAX / 2, host.data(), SIZE_MAX / 2, 4, 3, cudaMemcpyHostToDevice, cudaErrorInvalidValue},  // wraps
        {p, 16, host.data(), 16, 16, 1, cudaMemcpyDefault, cudaErrorInvalidValue},
        {p + 16, 16, host.data(), 16, 16, 0, cudaMemcpyHostToDevice, cudaSuccess},       // no rows
    };
    for (const auto& c : cases) {
        // Earlier cases that succeed change the buffers, so both sides are recorded anew before
        // each copy.
        const std::vector<float> before = device.read();
        const std::vector<float> hostBefore = host;
        const cudaError_t result = cudaMemcpy2D(c.to, c.toPitch, c.from, c.fromPitch, c.width, c.height, c.kind);
        EXPECT_EQ(result, c.expected) << "width " << c.width << " height " << c.height;
        if (result == cudaSuccess) continue;
        EXPECT_EQ(cudaGetLastError(), c.expected);
        EXPECT_EQ(device.read(), before);
        EXPECT_EQ(host, hostBefore);
    }
}

TEST_F(EmulatorTest, LaunchLogRecordsKernelShapeAndArguments) {
    IntBuffer data(std::vector<int>(64));
    kvemu::control::startLaunchLog();
    ASSERT_EQ(launch(changeOwnArgument, dim3(1, 2), dim3(32), data.data(), 7), cudaSuccess);
    // A refused launch is logged as well, which is why two entries are expected.
    ASSERT_EQ(launch(countThreads, dim3(0), dim3(32), data.data()), cudaErrorInvalidConfiguration);
    const auto log = kvemu::control::takeLaunchLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].kernel, reinterpret_cast<const void*>(&changeOwnArgument));
    EXPECT_EQ(log[0].grid.y, 2u);
    EXPECT_EQ(log[0].block.x, 32u);
    // Arguments are read by position, with the type the kernel declares for them; kernels are told
    // apart by function address.
    EXPECT_EQ(log[0].argument<int*>(0), data.data());
    EXPECT_EQ(log[0].argument<int>(1), 7);
    EXPECT_EQ(log[1].kernel, reinterpret_cast<const void*>(&countThreads));
}

}  // namespace
