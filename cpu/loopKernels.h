// The ten kernels of GPU/GPUGausSeidel.cu written as loops: one call runs
// one block, each stretch of the CUDA kernel between two barriers a loop
// over the block's threads, so that the compiler turns the loop over a
// tile row's 16 threads into vector instructions. What a thread keeps in a
// register across a barrier is an array indexed by the thread.
//
// Every product, difference and quotient is the CUDA kernel's, rounded
// alike: the bits are those of any other back-end. The loops are compiled
// once for each vector unit; all give the same bits.
#pragma once

namespace kv::cpu {

// Narrowest first; portable is the loops left scalar.
enum class Unit { portable, sse2, avx2, avx512 };

inline constexpr Unit allUnits[] = {Unit::portable, Unit::sse2, Unit::avx2, Unit::avx512};

const char* name(Unit unit);

// blockIdx of the block a call runs.
struct Block {
    unsigned x, y;
};

// The kernels with the parameters of their CUDA twins after the block, in
// the order of enum Kernel.
struct LoopKernels {
    void (*setIdentity)(Block, float* I, int n);
    void (*eliminateBlockL)(Block, float* diag, int n);
    void (*adjustRowL)(Block, float* rowA, float* diag, float* rowI, int n, int k);
    void (*eliminateColL)(Block, float* colA, int n, int k);
    void (*eliminateRestL)(Block, float* A, float* I, int n, int k);
    void (*eliminateBlockU)(Block, float* diag, int n);
    void (*adjustRowU)(Block, float* diag, float* rowI, int n, int k);
    void (*eliminateColU)(Block, float* colA, int n, int k);
    void (*eliminateRestU)(Block, float* A, float* I, int n, int k);
    void (*normalizeDiag)(Block, float* rowA, float* rowI, int n, int k);
};

extern const LoopKernels portableKernels;
#ifdef KORVANE_X86_LOOPS
extern const LoopKernels sse2Kernels;
extern const LoopKernels avx2Kernels;
extern const LoopKernels avx512Kernels;
#endif

// The kernels in use: the widest this processor runs, unless a test chose.
const LoopKernels& loopKernels();

// Whether this processor runs the unit's loops.
bool supported(Unit unit);

// Makes every later launch use the given unit's loops; false, and no
// change, when the processor lacks it. For tests and benchmarks.
bool useUnit(Unit unit);

}  // namespace kv::cpu
