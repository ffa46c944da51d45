// The CUDA kernels, compiled by the host compiler for the fake device.
#include "platform/tensor/testdata/fake_cuda/device_shim.hpp"

#include "platform/tensor/cuda_kernels.cu"
