// The AVX-512 compilation of the encoder's loops (selected at run time, see Simd.h).

#include <cstddef>
#include <cstdint>

// Every header is included first: the target applies to this file's own code only.
#pragma GCC target("avx512f,avx512dq")
#pragma GCC optimize("fp-contract=off")  // the same roundings as the portable compilation
#define ORVANE_ENCODER_KERNELS_NAME AVX512_ENCODER_KERNELS
#include "ckks/CkksEncoderKernels.h"
