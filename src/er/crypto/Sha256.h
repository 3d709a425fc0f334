#pragma once

#include "er/crypto/Hash256.h"

#include <openssl/types.h>
#include <span>
#include <string_view>

namespace orvane::er {

/// Sha256 computes a SHA-256 digest in parts through OpenSSL's one implementation, fetched once
/// per process. Each object is used by one thread; every failure of the library throws
/// std::runtime_error "Error calculating sha256".
class Sha256
{
public:
  /// Starts a digest.
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  /// Adds bytes to the digest.
  Sha256& update(std::span<const unsigned char> data);
  Sha256& update(std::string_view data);
  /// Returns the digest of everything added and starts a new one.
  Hash256 finish();

  /// Returns the digest of data.
  static Hash256 digest(std::span<const unsigned char> data);
  static Hash256 digest(std::string_view data);

private:
  EVP_MD_CTX* ctx = nullptr;
};

} // namespace orvane::er
