#pragma once

#include "ckks/Ciphertext.h"
#include "ckks/Context.h"
#include "ckks/Plaintext.h"
#include "ckks/PublicKey.h"

#include <memory>

namespace orvane::ckks {

/// Encryptor encrypts plaintexts with a public key. Every call draws a fresh seed from the
/// operating system and owns its generator, so one encryptor may serve many threads at once.
class Encryptor
{
public:
  /// Binds the encryptor to `context` and a copy of `publicKey`.
  /// @throws std::invalid_argument if context is null or the key is not valid for the context
  Encryptor(std::shared_ptr<const Context> context, const PublicKey& publicKey);

  /// Encrypts `plain` at its level and scale into `destination`.
  /// @throws std::invalid_argument "plaintext is not valid for the context" for an empty
  ///         plaintext or one at another context's level; std::runtime_error if the random
  ///         source fails
  void encrypt(const Plaintext& plain, Ciphertext& destination) const;

  /// Encrypts zero at the level `levelId` with scale 1.
  /// @throws std::invalid_argument "level id is not valid for this context" for an unknown or
  ///         the key level
  void encryptZero(const LevelId& levelId, Ciphertext& destination) const;

private:
  void encryptZeroAt(const LevelData& level, Ciphertext& destination) const;

  std::shared_ptr<const Context> context_;
  PublicKey publicKey_;
};

} // namespace orvane::ckks
