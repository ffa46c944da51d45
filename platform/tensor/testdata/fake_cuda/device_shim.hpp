// Lets the CUDA kernels compile as plain C++ for the fake device: the
// launch coordinates become thread-local variables that the fake driver
// sets before it calls a kernel for one thread, shared memory becomes
// function-static storage (the fake runs one block at a time), and
// __syncthreads waits on the barrier of the block's threads.
#pragma once

#include <math.h>
#include <stdint.h>

struct qmg_dim3 {
  unsigned x = 1, y = 1, z = 1;
};

extern thread_local qmg_dim3 threadIdx;
extern thread_local qmg_dim3 blockIdx;
extern thread_local qmg_dim3 blockDim;
extern thread_local qmg_dim3 gridDim;

void __syncthreads();

#define __global__
#define __device__
#define __forceinline__ inline
#define __shared__ static
