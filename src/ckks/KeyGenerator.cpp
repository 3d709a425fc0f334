/*
 * Produces a secret key and derives the public, relinearisation and Galois keys from it. The
 * constructors first set secretKey_, kept in NTT form at the key level, and the const create
 * methods then only read it. Everything derived rests on encryptZeroSymmetric: a public key is one
 * encryption of zero, and a switching key is one per data prime with a scaled target added.
 * createRelinKeys passes s² as that target, and createGaloisKeys passes a permuted s for each
 * element.
 */
#include "ckks/KeyGenerator.h"

#include "ckks/GaloisElements.h"
#include "ckks/RandomSource.h"
#include "ckks/RnsKernels.h"
#include "ckks/Sampling.h"
#include "ckks/SecureWipe.h"

#include <set>
#include <stdexcept>

namespace orvane::ckks {

namespace {

// Called from the initialiser lists, so a null context is refused before a constructor body
// dereferences it.
std::shared_ptr<const Context> requireContext(std::shared_ptr<const Context> context)
{
  if (!context) {
    throw std::invalid_argument("context is null");
  }
  return context;
}

} // namespace

KeyGenerator::KeyGenerator(std::shared_ptr<const Context> context) : context_(requireContext(std::move(context)))
{
  PrngSeed seed = randomSeed();
  initFromSeed(seed, 0);
  // The seed alone determines the secret key, so it is wiped once the key has been sampled.
  secureWipe(std::span<std::uint64_t>(seed));
}

KeyGenerator::KeyGenerator(std::shared_ptr<const Context> context, const PrngSeed& seed)
    : context_(requireContext(std::move(context)))
{
  initFromSeed(seed, 0);
}

KeyGenerator::KeyGenerator(std::shared_ptr<const Context> context, const PrngSeed& seed, std::size_t secretWeight)
    : context_(requireContext(std::move(context)))
{
  initFromSeed(seed, secretWeight);
}

void KeyGenerator::initFromSeed(const PrngSeed& seed, std::size_t secretWeight)
{
  const LevelData& keyLevel = context_->keyLevel();
  const std::size_t n = keyLevel.polyModulusDegree();
  const std::size_t k = keyLevel.primeCount();
  secretKey_.resize(keyLevel.id(), n, k);
  const std::span<std::uint64_t> out(secretKey_.data(), n * k);
  // Weight 0 selects the dense ternary sampler; it does not mean an all-zero secret.
  if (secretWeight == 0) {
    sampleTernaryFromSeed(seed, keyLevel.primeValues(), n, out);
  } else {
    sampleSparseTernaryFromSeed(seed, keyLevel.primeValues(), n, secretWeight, out);
  }
  // The samplers fill one block of n coefficients per prime. Each block is transformed with its
  // own prime's tables, because the products with s below are taken slot by slot in NTT form.
  for (std::size_t i = 0; i < k; ++i) {
    keyLevel.forwardNtt(secretKey_.data() + i * n, i);
  }
}

// The given key is used as it stands, so its values must already be in NTT form. The level, degree
// and prime count are compared because the other methods index it as k blocks of n words.
KeyGenerator::KeyGenerator(std::shared_ptr<const Context> context, const SecretKey& secretKey)
    : context_(requireContext(std::move(context))), secretKey_(secretKey)
{
  const LevelData& keyLevel = context_->keyLevel();
  if (secretKey_.levelId() != keyLevel.id() || secretKey_.polyModulusDegree() != keyLevel.polyModulusDegree() ||
      secretKey_.coeffModulusSize() != keyLevel.primeCount()) {
    throw std::invalid_argument("secret key is not valid for the context");
  }
}

// Computes b = e - a·s, so that b + a·s leaves only the small error e. The result is in NTT form,
// with fresh a and e taken from the stream on each call.
void KeyGenerator::encryptZeroSymmetric(Blake2xbPrng& prng, Ciphertext& ct) const
{
  const LevelData& keyLevel = context_->keyLevel();
  const std::size_t n = keyLevel.polyModulusDegree();
  const std::size_t k = keyLevel.primeCount();
  const auto primes = keyLevel.primes();
  const auto values = keyLevel.primeValues();
  ct.resize(keyLevel.id(), n, k, 2);
  ct.setScale(1.0);
  // a is uniform, so it is drawn directly in NTT form.
  sampleUniform(prng, values, n, std::span<std::uint64_t>(ct.poly(1), k * n));
  std::uint64_t* b = ct.poly(0);
  // The error must be small as coefficients, so it is drawn in that form and transformed before
  // a·s is subtracted.
  sampleGaussian(prng, values, n, std::span<std::uint64_t>(b, k * n));
  for (std::size_t i = 0; i < k; ++i) {
    std::uint64_t* bi = b + i * n;
    keyLevel.forwardNtt(bi, i);
    const std::uint64_t* ai = ct.poly(1) + i * n;
    const std::uint64_t* si = secretKey_.data() + i * n;
    for (std::size_t t = 0; t < n; ++t) {
      // The product of two residues can exceed 64 bits, so it is formed in 128 bits and reduced
      // before the subtraction.
      bi[t] = subUintMod(bi[t], keyLevel.reducers()[i].reduce(static_cast<Uint128>(ai[t]) * si[t]), primes[i]);
    }
  }
}

void KeyGenerator::createPublicKey(PublicKey& destination) const
{
  PrngSeed seed = randomSeed(); // its stream gives the key's error, hence the secret: wiped
  Blake2xbPrng prng(seed);
  secureWipe(std::span<std::uint64_t>(seed));
  Ciphertext key;
  encryptZeroSymmetric(prng, key);
  destination.data() = std::move(key);
}

// The target is laid out as blocks of n words, one per prime, in NTT form. Digit j decrypts to P·t
// plus error modulo q_j, and to error alone modulo the other primes.
void KeyGenerator::createKeySwitchKey(const std::uint64_t* target, KeySwitchKey& destination) const
{
  const LevelData& keyLevel = context_->keyLevel();
  const std::size_t n = keyLevel.polyModulusDegree();
  // The last key-level prime is the special prime P, which gets no digit of its own.
  const std::size_t dataPrimes = keyLevel.primeCount() - 1;
  const auto primes = keyLevel.primes();
  const auto specialMod = keyLevel.lastMod();
  PrngSeed seed = randomSeed(); // its stream gives the keys' errors, hence the secret: wiped
  Blake2xbPrng prng(seed);
  secureWipe(std::span<std::uint64_t>(seed));
  std::vector<Ciphertext> digits(dataPrimes);
  for (std::size_t j = 0; j < dataPrimes; ++j) {
    // One stream serves all digits and keeps advancing, so no two digits share the same draw of a
    // and e.
    encryptZeroSymmetric(prng, digits[j]);
    // Add P · t to the residue modulo q_j only (P · t · e_j).
    std::uint64_t* bj = digits[j].poly(0) + j * n;
    const std::uint64_t* tj = target + j * n;
    for (std::size_t t = 0; t < n; ++t) {
      // Both operands are in NTT form, so the addition is slot by slot. specialMod[j] supplies P
      // modulo q_j.
      bj[t] = addUintMod(bj[t], multiplyUintModShoup(tj[t], specialMod[j], primes[j]), primes[j]);
    }
  }
  destination.digits() = std::move(digits);
}

void KeyGenerator::createRelinKeys(RelinKeys& destination) const
{
  const LevelData& keyLevel = context_->keyLevel();
  const std::size_t n = keyLevel.polyModulusDegree();
  const std::size_t k = keyLevel.primeCount();
  SecretKey squared;
  squared.resize(keyLevel.id(), n, k);
  for (std::size_t i = 0; i < k; ++i) {
    const std::uint64_t* s = secretKey_.data() + i * n;
    // In NTT form the polynomial square s² is the slot-wise square, computed separately for each
    // prime.
    kernels::mulPoly(s, s, squared.data() + i * n, n, keyLevel.reducers()[i]);
  }
  KeySwitchKey key;
  createKeySwitchKey(squared.data(), key);
  destination.key() = std::move(key);
}

void KeyGenerator::createGaloisKeys(const std::vector<std::uint32_t>& elts, GaloisKeys& destination) const
{
  const LevelData& keyLevel = context_->keyLevel();
  const std::size_t n = keyLevel.polyModulusDegree();
  const std::size_t k = keyLevel.primeCount();
  // All elements are checked before any key is made, so an invalid one costs no key generation and
  // leaves the destination unchanged.
  for (std::uint32_t elt : elts) {
    if (!galois::isValidElt(elt, n)) {
      throw std::invalid_argument("Galois element is not valid");
    }
  }
  GaloisKeys result;
  SecretKey permuted;
  permuted.resize(keyLevel.id(), n, k);
  // The set drops duplicates, such as the single element that eltsPowerOfTwo lists for both +N/4
  // and -N/4.
  for (std::uint32_t elt : std::set<std::uint32_t>(elts.begin(), elts.end())) {
    // s(X^elt) in NTT form is a permutation of the NTT values of s.
    std::vector<std::uint32_t> computed;
    const std::vector<std::uint32_t>* table = context_->galoisPermutation(elt);
    if (table == nullptr) {
      computed = galois::nttPermutation(elt, n);
      table = &computed;
    }
    for (std::size_t i = 0; i < k; ++i) {
      const std::uint64_t* s = secretKey_.data() + i * n;
      std::uint64_t* dst = permuted.data() + i * n;
      for (std::size_t t = 0; t < n; ++t) {
        // The same table serves every prime. The buffer is separate from s and is fully
        // overwritten for each element, so it can be reused across the loop.
        dst[t] = s[(*table)[t]];
      }
    }
    KeySwitchKey key;
    createKeySwitchKey(permuted.data(), key);
    result.setKey(elt, std::move(key));
  }
  // Replaces the destination's whole set; keys it held for other elements are not merged in.
  destination = std::move(result);
}

void KeyGenerator::createGaloisKeys(GaloisKeys& destination) const
{
  createGaloisKeys(galois::eltsPowerOfTwo(context_->polyModulusDegree()), destination);
}

} // namespace orvane::ckks
