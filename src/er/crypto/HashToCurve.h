#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <openssl/types.h>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// OpenSSL's elliptic-curve types, declared as <openssl/ec.h> does.
typedef struct ec_group_st EC_GROUP;
typedef struct ec_point_st EC_POINT;

namespace orvane::er {

/// HashToCurve maps byte strings to points of P-256 with the random-oracle suite
/// P256_XMD:SHA-256_SSWU_RO_ of RFC 9380: expand_message_xmd with SHA-256 gives two field
/// elements, each is mapped by the simplified SWU map (Z = -10), and the two points are added
/// (the cofactor is 1). Nobody knows the discrete logarithm of an image, unlike h·G.
///
/// The field arithmetic is OpenSSL's BIGNUM arithmetic; the square-root exponentiation runs in
/// constant time, the rest does not claim to. A built object is only read, so one serves many
/// threads (each passing its own BN_CTX).
class HashToCurve
{
public:
  /// Bytes of a field element.
  static constexpr std::size_t FIELD_BYTES = 32;

  /// Builds the map under a domain separation tag.
  /// @param dst The tag, 1 to 255 bytes.
  /// @throws std::invalid_argument for an empty or longer tag; std::runtime_error when OpenSSL fails.
  explicit HashToCurve(std::string_view dst);
  ~HashToCurve();
  HashToCurve(const HashToCurve&) = delete;
  HashToCurve& operator=(const HashToCurve&) = delete;

  const std::string& getDst() const { return dst; }

  /// Returns expand_message_xmd with SHA-256 of msg under the tag.
  /// @param lenInBytes Output length, 1 to 8160 (255 blocks).
  /// @throws std::invalid_argument for an output length or tag outside the limits.
  static std::vector<unsigned char> expandMessageXmd(std::span<const unsigned char> msg, std::string_view dst,
                                                     std::size_t lenInBytes);

  /// Returns the two field elements u0 and u1 of msg, big-endian.
  std::array<std::array<unsigned char, FIELD_BYTES>, 2> hashToField(std::span<const unsigned char> msg) const;

  /// Sets out to the image of msg.
  /// @param group The P-256 group (out belongs to it).
  /// @param ctx   Scratch context of the calling thread.
  /// @throws std::runtime_error when OpenSSL fails.
  void hashToCurve(const EC_GROUP* group, EC_POINT* out, std::span<const unsigned char> msg, BN_CTX* ctx) const;

private:
  struct Constants;

  void hashToFieldNumbers(std::span<const unsigned char> msg, BIGNUM* u0, BIGNUM* u1, BN_CTX* ctx) const;
  void mapToCurve(const BIGNUM* u, BIGNUM* xn, BIGNUM* xd, BIGNUM* y, BN_CTX* ctx) const;
  bool sqrtRatio(BIGNUM* y, const BIGNUM* u, const BIGNUM* v, BN_CTX* ctx) const;

  std::string dst;
  std::unique_ptr<Constants> consts;
};

} // namespace orvane::er
