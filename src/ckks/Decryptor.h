#pragma once

#include "ckks/Ciphertext.h"
#include "ckks/Context.h"
#include "ckks/Plaintext.h"
#include "ckks/SecretKey.h"

#include <memory>

namespace orvane::ckks {

/// Decryptor decrypts ciphertexts of any size with the secret key, adding no noise. Its methods
/// are const and safe to call from many threads at once.
class Decryptor
{
public:
  /// Binds the decryptor to `context` and a copy of `secretKey` (wiped with the decryptor).
  /// @throws std::invalid_argument if context is null or the key is not valid for the context
  Decryptor(std::shared_ptr<const Context> context, const SecretKey& secretKey);

  /// Writes c0 + c1·s + c2·s² + … into `destination` (NTT form, the ciphertext's level and scale).
  /// @throws std::invalid_argument "ciphertext is not valid for the context"
  void decrypt(const Ciphertext& encrypted, Plaintext& destination) const;

private:
  std::shared_ptr<const Context> context_;
  SecretKey secretKey_;
};

} // namespace orvane::ckks
