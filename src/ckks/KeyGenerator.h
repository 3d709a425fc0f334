#pragma once

#include "ckks/Blake2xbPrng.h"
#include "ckks/Context.h"
#include "ckks/GaloisKeys.h"
#include "ckks/PublicKey.h"
#include "ckks/RelinKeys.h"
#include "ckks/SecretKey.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace orvane::ckks {

/// KeyGenerator holds a secret key and derives the public, relinearisation and Galois keys from
/// it. Each derived key draws fresh randomness from the operating system.
class KeyGenerator
{
public:
  /// A generator with a new secret key from a fresh random 64-byte seed.
  /// @throws std::invalid_argument if context is null; std::runtime_error if the random source fails
  explicit KeyGenerator(std::shared_ptr<const Context> context);

  /// A generator whose secret key is the fixed function of `seed` (the same seed and parameters
  /// always give the same key).
  /// @throws std::invalid_argument if context is null
  KeyGenerator(std::shared_ptr<const Context> context, const PrngSeed& seed);
  /// As above with a sparse secret of exactly `secretWeight` non-zero coefficients
  /// (sampleSparseTernaryFromSeed); a weight of 0 gives the dense secret above.
  /// @throws std::invalid_argument if context is null or the weight is above the degree
  KeyGenerator(std::shared_ptr<const Context> context, const PrngSeed& seed, std::size_t secretWeight);

  /// A generator for a given secret key.
  /// @throws std::invalid_argument if context is null or the key is not the context's key-level key
  KeyGenerator(std::shared_ptr<const Context> context, const SecretKey& secretKey);

  const SecretKey& secretKey() const noexcept { return secretKey_; }

  /// Makes a public key (-(a·s) + e, a) at the key level.
  void createPublicKey(PublicKey& destination) const;

  /// Makes the relinearisation key (from s² to s).
  void createRelinKeys(RelinKeys& destination) const;

  /// Makes Galois keys for `elts` (duplicates are skipped).
  /// @throws std::invalid_argument "Galois element is not valid" unless every element is odd and
  ///         below 2N
  void createGaloisKeys(const std::vector<std::uint32_t>& elts, GaloisKeys& destination) const;

  /// Makes Galois keys for conjugation and the rotations by ±2^i (2 log2(N/2) + 1 elements).
  void createGaloisKeys(GaloisKeys& destination) const;

private:
  void initFromSeed(const PrngSeed& seed, std::size_t secretWeight);
  // Encrypts P · t · e_j for every data prime q_j under the secret key (t in NTT form at the
  // key level).
  void createKeySwitchKey(const std::uint64_t* target, KeySwitchKey& destination) const;
  // Writes (-(a·s) + e, a) at the key level into ct (size 2), drawing from prng.
  void encryptZeroSymmetric(Blake2xbPrng& prng, Ciphertext& ct) const;

  std::shared_ptr<const Context> context_;
  SecretKey secretKey_;
};

} // namespace orvane::ckks
