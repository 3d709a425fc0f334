// The portable compilation of the encoder's loops.

#include <cstddef>
#include <cstdint>

// No fused multiply-add even where the target has it: the same roundings as the
// AVX-512 compilation. Every header is included first, so this applies to this file only.
#pragma GCC optimize("fp-contract=off")
#define ORVANE_ENCODER_KERNELS_NAME PORTABLE_ENCODER_KERNELS
#include "ckks/CkksEncoderKernels.h"
