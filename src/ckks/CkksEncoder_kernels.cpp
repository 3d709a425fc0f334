// The portable compilation of the encoder's loops.

#include <cstddef>
#include <cstdint>

#define ORVANE_ENCODER_KERNELS_NAME PORTABLE_ENCODER_KERNELS
#include "ckks/CkksEncoderKernels.h"
