#pragma once

#include "er/crypto/Hash256.h"
#include "hebase/utils/Printable.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::er {

class RecordLinkageConfig;

/// MinHash reduces a list of weighted shingles to a weighted MinHash signature of
/// numBands x sizeBands values and cuts it into numBands band digests: two records whose shingle
/// sets overlap strongly are likely to agree on some band. Both parties must agree bit for bit, so
/// every step (the 32-bit shingle hash, the single- and double-precision weighting, the byte order
/// of the band digests) is fixed.
///
/// The banding and coefficients are read from the configuration at every call. The object is only
/// read: it may serve many threads while the configuration does not change.
class MinHash
{
public:
  /// Modulus of the permutations, the Mersenne prime 2^61 - 1.
  static constexpr uint64_t prime = (uint64_t(1) << 61) - 1;
  /// Mask of the permuted values and start of every minimum, 2^32 - 1.
  static constexpr uint64_t maxHash = 4294967295ULL;

  /// @param config The configuration; it must outlive the object.
  /// @throws std::runtime_error "RecordLinkageConfig is not fully initialized".
  explicit MinHash(const RecordLinkageConfig& config);

  /// Returns the first four bytes of the string's SHA-256 digest as a big-endian 32-bit number,
  /// sign-extended to 64 bits.
  /// @throws std::runtime_error "Error calculating sha256".
  uint64_t Sha256Hash32(const std::string& str) const;

  /// Returns the signature: for each permutation i, the minimum over the shingles of the weighted
  /// value of ((A[i] h + B[i]) mod 2^64) mod prime AND maxHash, starting from maxHash. A shingle
  /// begins with its one-digit weight.
  /// @throws std::runtime_error "RecordLinkageConfig is not fully initialized"; assert_error when
  ///         the coefficient counts differ from numBands x sizeBands; std::invalid_argument for a
  ///         shingle that does not begin with a digit.
  std::vector<uint64_t> genMinHashes(const std::vector<std::string>& shingles) const;

  /// Returns numBands digests: band b is the SHA-256 of signature values b x sizeBands to
  /// b x sizeBands + sizeBands - 1, each as 8 little-endian bytes.
  /// @throws as genMinHashes.
  std::vector<Hash256> genBandHashes(const std::vector<std::string>& shingles) const;

  /// Prints "minHashes = " and the values as {v, v, ...} to standard output.
  static void printAllMinHashes(const std::vector<uint64_t>& minHashes);
  /// Prints "bandHashes = " and the digests as {'hex','hex'} to standard output.
  static void printAllBandHashes(const std::vector<Hash256>& bandHashes);

private:
  const RecordLinkageConfig& config;
  Verbosity verbosity;
};

} // namespace orvane::er
