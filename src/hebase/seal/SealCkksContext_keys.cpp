// SealCkksContext: key material, the secret key and its seed, and the signature.

#include "hebase/seal/SealCkksContext.h"

#include "ckks/CkksEncoder.h"
#include "ckks/Context.h"
#include "ckks/Decryptor.h"
#include "ckks/Encryptor.h"
#include "ckks/Evaluator.h"
#include "ckks/GaloisElements.h"
#include "ckks/GaloisKeys.h"
#include "ckks/KeyGenerator.h"
#include "ckks/LevelData.h"
#include "ckks/ModArith.h"
#include "ckks/PublicKey.h"
#include "ckks/RandomSource.h"
#include "ckks/RelinKeys.h"
#include "ckks/SecretKey.h"
#include "ckks/SecureWipe.h"
#include "hebase/seal/SealSecLevel.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"

#include <iostream>
#include <stdexcept>

namespace orvane {

namespace {

// The engine's level of a stored security level.
ckks::SecLevel engineSecLevel(int level)
{
  const std::optional<ckks::SecLevel> res = detail::toSecLevel(level);
  if (!res.has_value())
    throw std::invalid_argument("invalid security level " + std::to_string(level));
  return *res;
}

// SeedWiper clears a local copy of a secret-key seed when it goes out of scope.
struct SeedWiper
{
  std::array<uint64_t, 8>& seed;
  ~SeedWiper() { ckks::secureWipe(std::span<uint64_t>(seed)); }
};

// Galois elements of the keys that the public functions ask for (empty: no Galois keys).
std::vector<uint32_t> galoisElements(const PublicFunctions& pf, std::size_t polyModulusDegree)
{
  const bool conjugate = pf.conjugate != ConjugationSupport::FALSE;
  if (pf.rotate == DEFAULT_ROTATIONS && conjugate)
    return ckks::galois::eltsPowerOfTwo(polyModulusDegree);
  std::vector<int> steps = pf.rotationSteps;
  if (conjugate)
    steps.push_back(0); // step 0 stands for conjugation
  if (pf.rotate == DEFAULT_ROTATIONS) {
    for (std::size_t m = 1; m < polyModulusDegree / 2; m *= 2) {
      steps.push_back(static_cast<int>(m));
      steps.push_back(-static_cast<int>(m));
    }
  }
  return ckks::galois::eltsFromSteps(steps, polyModulusDegree);
}

// A fresh key's error is at most GAUSSIAN_BOUND (19) in magnitude; a key that does not fit
// leaves coefficients spread over the whole prime. Any bound far between the two separates them.
constexpr uint64_t KEY_CHECK_ERROR_BOUND = 1 << 10;

// decryptsToSmallError tells whether ct, an encryption of zero (b, a) = (-a·s' + e, a) at the
// key level in NTT form, gives a small b + a·s under the secret key s in the given block:
// true exactly when s is the key s' it was made with.
bool decryptsToSmallError(const ckks::LevelData& keyLevel, const ckks::Ciphertext& ct, const ckks::SecretKey& key,
                          std::size_t block)
{
  const std::size_t n = keyLevel.polyModulusDegree();
  const ckks::Modulus& q = keyLevel.primes()[block];
  const uint64_t* b = ct.poly(0) + block * n;
  const uint64_t* a = ct.poly(1) + block * n;
  const uint64_t* s = key.data() + block * n;
  std::vector<uint64_t> e(n);
  for (std::size_t i = 0; i < n; ++i)
    e[i] = ckks::addUintMod(b[i], ckks::multiplyUintMod(a[i], s[i], q), q);
  keyLevel.inverseNtt(e.data(), block);
  const uint64_t half = q.value() / 2;
  bool small = true;
  for (uint64_t c : e)
    small = small && (c <= half ? c : q.value() - c) <= KEY_CHECK_ERROR_BOUND;
  ckks::secureWipe(std::span<uint64_t>(e)); // with the public key it would give the secret away
  return small;
}

} // namespace

bool SealCkksContext::fitsPublicKeys(const ckks::SecretKey& key) const
{
  const ckks::LevelData& keyLevel = sealContext->keyLevel();
  if (key.levelId() != keyLevel.id())
    return false;
  // The public key encrypts zero in every block; a key-switching key's digits do so in the
  // special prime's block (the last), where the key they carry vanishes.
  if (publicKey != nullptr)
    return decryptsToSmallError(keyLevel, publicKey->data(), key, 0);
  const std::size_t special = keyLevel.primeCount() - 1;
  if (relinKeys != nullptr && !relinKeys->key().digits().empty())
    return decryptsToSmallError(keyLevel, relinKeys->key().digits().front(), key, special);
  if (galKeys != nullptr && !galKeys->empty()) {
    const ckks::KeySwitchKey& first = galKeys->key(galKeys->elements().front());
    if (!first.digits().empty())
      return decryptsToSmallError(keyLevel, first.digits().front(), key, special);
  }
  return true; // a context saved without public keys holds nothing to check against
}

std::shared_ptr<ckks::SecretKey> SealCkksContext::createSecretKey(const ckks::EncryptionParameters& parms, int level,
                                                                  const std::array<uint64_t, 8>& seed)
{
  const std::shared_ptr<const ckks::Context> context = ckks::Context::create(parms, engineSecLevel(level));
  return std::make_shared<ckks::SecretKey>(ckks::KeyGenerator(context, seed).secretKey());
}

std::array<uint64_t, 8> SealCkksContext::getRandomSeed() { return ckks::randomSeed(); }

void SealCkksContext::initHelper(const ckks::EncryptionParameters& parms, const PublicFunctions& pf)
{
  // Everything is built first and committed only once it all succeeded, so a failed
  // initialisation leaves no half-built key material behind.
  std::array<uint64_t, 8> seed = getRandomSeed();
  const SeedWiper wiper{seed};
  const std::shared_ptr<const ckks::Context> context = ckks::Context::create(parms, engineSecLevel(securityLevel));
  const ckks::KeyGenerator keyGenerator(context, seed, static_cast<std::size_t>(secretWeight));
  auto newSecretKey = std::make_shared<ckks::SecretKey>(keyGenerator.secretKey());

  std::shared_ptr<ckks::PublicKey> newPublicKey;
  if (pf.encrypt) {
    newPublicKey = std::make_shared<ckks::PublicKey>();
    keyGenerator.createPublicKey(*newPublicKey);
  }
  std::shared_ptr<ckks::RelinKeys> newRelinKeys;
  if (pf.relinearize) {
    newRelinKeys = std::make_shared<ckks::RelinKeys>();
    keyGenerator.createRelinKeys(*newRelinKeys);
  }
  std::shared_ptr<ckks::GaloisKeys> newGalKeys;
  if (pf.rotate != NO_ROTATIONS || pf.conjugate != ConjugationSupport::FALSE) {
    newGalKeys = std::make_shared<ckks::GaloisKeys>();
    keyGenerator.createGaloisKeys(galoisElements(pf, parms.polyModulusDegree()), *newGalKeys);
  }

  std::shared_ptr<ckks::Encryptor> newEncryptor;
  if (newPublicKey != nullptr)
    newEncryptor = std::make_shared<ckks::Encryptor>(context, *newPublicKey);
  auto newEvaluator = std::make_shared<ckks::Evaluator>(context);
  auto newDecryptor = std::make_shared<ckks::Decryptor>(context, *newSecretKey);
  auto newEncoder = std::make_shared<ckks::CkksEncoder>(parms.polyModulusDegree());

  const std::string newSignature = computeSignature(parms, securityLevel);
  if (!signature.empty() && signature != newSignature) {
    std::cout << "old signature = " << signature << std::endl;
    std::cout << "new signature = " << newSignature << std::endl;
    throw std::runtime_error("inconsistent signatures");
  }

  seedArray = seed;
  sealContext = context;
  secretKey = std::move(newSecretKey);
  publicKey = std::move(newPublicKey);
  relinKeys = std::move(newRelinKeys);
  galKeys = std::move(newGalKeys);
  encryptor = std::move(newEncryptor);
  evaluator = std::move(newEvaluator);
  decryptor = std::move(newDecryptor);
  encoder = std::move(newEncoder);
  encryptionParams = std::make_shared<ckks::EncryptionParameters>(parms);
  accurateScalesTable.clear();
  if (useAccurateScaling)
    initAccurateScalesTable();
  signature = newSignature;
}

std::string SealCkksContext::computeSignature(const ckks::EncryptionParameters& parms, int level)
{
  const auto& primes = parms.coeffModulus();
  const int k = static_cast<int>(primes.size()) - 1;
  const int b0 = primes.at(0).bitCount();
  const int b1 = primes.at(1).bitCount();
  return "context_SEAL_KEY_DEG" + std::to_string(parms.polyModulusDegree()) + "_MID" + std::to_string(b1) + "_EXT" +
         std::to_string(b0 - b1) + "_D" + std::to_string(k - 1) + (level == 0 ? "_INSEC" : "_SEC");
}

// ------------------------------------------------------------------ key accessors

const ckks::Encryptor& SealCkksContext::getEncryptor() const
{
  if (encryptor == nullptr)
    throw std::runtime_error("This SealCkksContext doesn't have an encryptor");
  return *encryptor;
}

const ckks::RelinKeys& SealCkksContext::getRelinKeys() const
{
  if (relinKeys == nullptr)
    throw std::runtime_error("This SealCkksContext doesn't have reliniarization keys: multiplying two ciphertexts "
                             "needs them. Create the context with public_functions.relinearize True, and keep it "
                             "True in the PublicFunctions given when saving the context");
  return *relinKeys;
}

const ckks::GaloisKeys& SealCkksContext::getGalKeys() const
{
  if (galKeys == nullptr)
    throw std::runtime_error("This SealCkksContext doesn't have galois keys");
  return *galKeys;
}

const ckks::Decryptor& SealCkksContext::getDecryptor() const
{
  if (decryptor == nullptr)
    throw std::runtime_error("This context has no secret key");
  return *decryptor;
}

// ------------------------------------------------------------------ secret-key files

void SealCkksContext::saveSecretKeyImpl(std::ostream& stream, bool seedOnly) const
{
  // Checked before anything is written.
  if (!hasSecretKey())
    throw std::runtime_error("this HeContext does not have a secret key");
  if (seedOnly)
    always_assert(seedArray.has_value());
  HeContext::saveSecretKeyImpl(stream, seedOnly);
  if (seedOnly) {
    for (uint64_t word : *seedArray)
      BinIoUtils::writeUint64(stream, word);
    return;
  }
  secretKey->save(stream, ckks::ComprMode::zstd);
}

void SealCkksContext::loadSecretKeyImpl(std::istream& stream, bool seedOnly)
{
  if (hasSecretKey())
    throw std::runtime_error("this HeContext already has a secret key");
  const std::shared_ptr<const ckks::Context>& context = getSealContextPtr();
  if (context == nullptr)
    validateInit();
  HeContext::loadSecretKeyImpl(stream, seedOnly);
  std::array<uint64_t, 8> words{};
  const SeedWiper wiper{words};
  std::shared_ptr<ckks::SecretKey> key;
  if (seedOnly) {
    for (uint64_t& word : words)
      word = BinIoUtils::readUint64(stream);
    key = std::make_shared<ckks::SecretKey>(
        ckks::KeyGenerator(context, words, static_cast<std::size_t>(secretWeight)).secretKey());
  } else {
    key = std::make_shared<ckks::SecretKey>();
    key->load(*context, stream);
  }
  // A corrupted seed, or the key of another context with the same id and parameters, loads
  // as a well-formed key that decrypts into noise: it must fit this context's public keys.
  if (!fitsPublicKeys(*key))
    throw std::invalid_argument("the secret key does not match this context's public keys");
  auto newDecryptor = std::make_shared<ckks::Decryptor>(context, *key);
  secretKey = std::move(key);
  // A key loaded whole has no seed: it can no longer be saved seed-only.
  if (seedOnly)
    seedArray = words;
  else
    seedArray.reset();
  decryptor = std::move(newDecryptor);
}

} // namespace orvane
