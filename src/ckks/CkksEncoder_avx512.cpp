// The AVX-512 compilation of the encoder's loops (selected at run time, see Simd.h).

#include <cstddef>
#include <cstdint>

// Every header is included first: the target applies to this file's own code only.
#pragma GCC target("avx512f,avx512dq")
#define ORVANE_ENCODER_KERNELS_NAME AVX512_ENCODER_KERNELS
#include "ckks/CkksEncoderKernels.h"
