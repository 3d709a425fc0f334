#pragma once

// Shared set-up for the scheme tests: a context with keys, encoding helpers and the one checker
// that compares decrypted slots with a plain reference.

#include "ckks/ByteOrder.h"
#include "ckks/CheckValue.h"
#include "ckks/CkksEncoder.h"
#include "ckks/CoeffModulus.h"
#include "ckks/Context.h"
#include "ckks/Decryptor.h"
#include "ckks/Encryptor.h"
#include "ckks/Evaluator.h"
#include "ckks/KeyGenerator.h"
#include "ckks/Serialization.h"

#include <algorithm>
#include <complex>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace orvane::ckks::test {

using Slots = std::vector<std::complex<double>>;

/// Parameters of degree n with primes of the given bit sizes (last one special).
inline EncryptionParameters makeParameters(std::size_t n, const std::vector<int>& bitSizes)
{
  return EncryptionParameters(n, CoeffModulus::create(n, bitSizes));
}

/// Recomputes the check value of the uncompressed frame at `offset` of `bytes`, so that a test
/// that changes a body on purpose reaches the checks behind the check value.
inline void resealFrame(std::string& bytes, std::size_t offset = 0)
{
  auto* h = reinterpret_cast<std::byte*>(bytes.data()) + offset;
  const std::span<const std::byte> header(h, Serialization::CHECKED_HEADER_BYTES);
  const std::span<const std::byte> body(h + Serialization::HEADER_BYTES, loadLe64(h + 8) - Serialization::HEADER_BYTES);
  const CheckValue check = computeCheckValue(header, body);
  std::copy(check.begin(), check.end(), h + Serialization::CHECKED_HEADER_BYTES);
}

/// Largest |a_i - b_i| over the slots.
inline double maxError(const Slots& a, const Slots& b)
{
  double worst = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    worst = std::max(worst, std::abs(a[i] - b[i]));
  }
  return a.size() == b.size() ? worst : std::numeric_limits<double>::infinity();
}

/// Random complex slots with |re|, |im| <= bound.
inline Slots randomSlots(std::size_t count, double bound, unsigned seed)
{
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> dist(-bound, bound);
  Slots values(count);
  for (auto& v : values) {
    v = {dist(rng), dist(rng)};
  }
  return values;
}

/// Engine holds one context with all keys and the objects that use them.
struct Engine
{
  std::shared_ptr<const Context> context;
  std::unique_ptr<KeyGenerator> keygen;
  PublicKey publicKey;
  RelinKeys relinKeys;
  GaloisKeys galoisKeys;
  std::unique_ptr<Encryptor> encryptor;
  std::unique_ptr<Decryptor> decryptor;
  std::unique_ptr<Evaluator> evaluator;
  std::unique_ptr<CkksEncoder> encoder;

  /// Builds the context and keys; Galois keys for the power-of-two set when `galois`.
  Engine(const EncryptionParameters& parameters, bool galois = true, SecLevel level = SecLevel::NONE)
      : context(Context::create(parameters, level))
  {
    keygen = std::make_unique<KeyGenerator>(context);
    keygen->createPublicKey(publicKey);
    keygen->createRelinKeys(relinKeys);
    if (galois) {
      keygen->createGaloisKeys(galoisKeys);
    }
    encryptor = std::make_unique<Encryptor>(context, publicKey);
    decryptor = std::make_unique<Decryptor>(context, keygen->secretKey());
    evaluator = std::make_unique<Evaluator>(context);
    encoder = std::make_unique<CkksEncoder>(parameters.polyModulusDegree());
  }

  std::size_t slots() const { return context->slotCount(); }

  Plaintext encode(const Slots& values, const LevelData& level, double scale) const
  {
    Plaintext plain;
    plain.resize(level.id(), level.polyModulusDegree(), level.primeCount());
    encoder->encode(values, level.ring(), scale, std::span<std::uint64_t>(plain.data(), plain.coeffCount()));
    plain.setScale(scale);
    return plain;
  }

  Slots decode(const Plaintext& plain) const
  {
    Slots values(slots());
    encoder->decode(std::span<const std::uint64_t>(plain.data(), plain.coeffCount()),
                    context->level(plain.levelId()).ring(), plain.scale(), values);
    return values;
  }

  Ciphertext encrypt(const Slots& values, const LevelData& level, double scale) const
  {
    Ciphertext ct;
    encryptor->encrypt(encode(values, level, scale), ct);
    return ct;
  }

  Ciphertext encrypt(const Slots& values, double scale) const
  {
    return encrypt(values, context->firstDataLevel(), scale);
  }

  Slots decrypt(const Ciphertext& ct) const
  {
    Plaintext plain;
    decryptor->decrypt(ct, plain);
    return decode(plain);
  }
};

} // namespace orvane::ckks::test
