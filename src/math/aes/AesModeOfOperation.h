#pragma once

namespace orvane {

/// AesModeOfOperation is the mode of a plain AES encryption: electronic codebook, counter or
/// Galois/counter mode.
enum AesModeOfOperation : unsigned int
{
  AES_ECB = 0,
  AES_CTR = 1,
  AES_GCM = 2,
};

} // namespace orvane
