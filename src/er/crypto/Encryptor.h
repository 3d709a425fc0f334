#pragma once

#include "er/crypto/Hash256.h"
#include "er/crypto/HashToCurve.h"
#include "er/crypto/SerializedPoint.h"

#include <memory>
#include <openssl/types.h>
#include <string>

namespace orvane::er {

class RecordLinkageConfig;

/// Encryptor is one party's commutative encryption on P-256. A value's SHA-256 digest h is mapped
/// to the curve by a hash-to-curve map H (so nobody knows a discrete logarithm of H(h)) and
/// multiplied by this party's secret scalar k; the other party multiplies the received point by
/// its own scalar. Scalar multiplication commutes, so a value held by both parties ends as the same
/// point on both sides, and the points are compared in their serialized form.
///
/// k is drawn uniformly from [1, n - 1] (n the group order) at construction, kept only in memory
/// and wiped when the encryptor dies; it is never printed, saved or returned. The encryptor is
/// only read after construction: its operations may run from any number of threads at once.
class Encryptor
{
public:
  /// Domain separation tag of the map: this library, this use, the suite.
  static constexpr const char* HASH_TO_CURVE_DST = "ORVANE-V01-RECORD-LINKAGE-with-P256_XMD:SHA-256_SSWU_RO_";

  /// Draws a fresh secret scalar on the configuration's group.
  /// @param config The configuration; it must outlive the encryptor.
  /// @throws std::runtime_error "RecordLinkageConfig is not fully initialized"; std::runtime_error
  ///         when OpenSSL fails.
  explicit Encryptor(const RecordLinkageConfig& config);
  ~Encryptor();
  Encryptor(const Encryptor&) = delete;
  Encryptor& operator=(const Encryptor&) = delete;

  /// Returns the calling thread's scratch context (created on first use by the thread).
  /// @throws std::runtime_error when OpenSSL cannot create it.
  static BN_CTX* getThisThreadBN_CTX();

  /// Returns the SHA-256 digest of the string's bytes.
  /// @throws std::runtime_error "Error calculating sha256".
  static Hash256 sha256(const std::string& str);

  /// Returns a new number holding the digest read as a big-endian unsigned integer; the caller
  /// frees it with BN_free.
  /// @throws std::runtime_error when OpenSSL fails.
  static BIGNUM* hashToBignum(const Hash256& hash);

  /// Returns a new point k·H(hash), the first encryption of an own value; the caller frees it with
  /// EC_POINT_free.
  /// @throws std::runtime_error when OpenSSL fails.
  EC_POINT* encryptHashSideA(const Hash256& hash) const;

  /// Replaces the point P of the configuration's group by k·P, the second encryption of the other
  /// party's value.
  /// @throws std::runtime_error when OpenSSL fails.
  void encryptPointSideB(EC_POINT* point) const;

  /// Writes the 130-character hybrid form of the point.
  /// @throws std::invalid_argument for the point at infinity; std::runtime_error when OpenSSL fails.
  void serializePoint(SerializedPoint& out, const EC_POINT* point) const;

  /// Sets the point (of the configuration's group) from its 130-character hybrid form.
  /// @throws std::invalid_argument "..." unless the text is 130
  ///         upper-case hexadecimal digits beginning 06 or 07 whose parity agrees with y, of a
  ///         finite point on the group; the point is then unchanged.
  void deserializePoint(EC_POINT* point, const SerializedPoint& in) const;

private:
  const RecordLinkageConfig& config;
  HashToCurve map;
  BIGNUM* privateKey = nullptr;
};

} // namespace orvane::er
