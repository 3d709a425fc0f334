/*
 * Decrypts by evaluating the ciphertext as a polynomial in the secret key, separately for each
 * prime of its level. The constructor fixes the context and a key that covers all primes of the
 * key level; decrypt then finds the ciphertext's level by id, checks its shape and uses just the
 * key blocks it needs. No inverse NTT is applied, so the result stays in NTT form.
 */
#include "ckks/Decryptor.h"

#include "ckks/RnsKernels.h"

#include <cmath>
#include <stdexcept>

namespace orvane::ckks {

Decryptor::Decryptor(std::shared_ptr<const Context> context, const SecretKey& secretKey)
    : context_(std::move(context)), secretKey_(secretKey)
{
  if (!context_) {
    throw std::invalid_argument("context is null");
  }
  const LevelData& keyLevel = context_->keyLevel();
  if (secretKey_.levelId() != keyLevel.id() || secretKey_.polyModulusDegree() != keyLevel.polyModulusDegree() ||
      secretKey_.coeffModulusSize() != keyLevel.primeCount()) {
    throw std::invalid_argument("secret key is not valid for the context");
  }
}

void Decryptor::decrypt(const Ciphertext& encrypted, Plaintext& destination) const
{
  const LevelData* level = context_->getLevel(encrypted.levelId());
  // At least two polynomials are required because the first Horner step reads entry size - 2. All
  // checks come before the resize, so a refused ciphertext leaves the destination as it was.
  if (level == nullptr || level->isKeyLevel() || !encrypted.isNttForm() || encrypted.size() < 2 ||
      encrypted.size() > Ciphertext::MAX_SIZE || encrypted.polyModulusDegree() != level->polyModulusDegree() ||
      encrypted.coeffModulusSize() != level->primeCount() || !std::isfinite(encrypted.scale()) ||
      encrypted.scale() <= 0) {
    throw std::invalid_argument("ciphertext is not valid for the context");
  }
  const std::size_t n = level->polyModulusDegree();
  const std::size_t k = level->primeCount();
  const std::size_t size = encrypted.size();
  const auto reducers = level->reducers();
  destination.resize(level->id(), n, k);
  // Horner: ((c_(size-1) · s + c_(size-2)) · s + …) · s + c0, block by block (the key's first k
  // blocks are this level's primes); its first step reads the two last polynomials in one pass.
  for (std::size_t i = 0; i < k; ++i) {
    const ProductReducer& q = reducers[i];
    const std::uint64_t* s = secretKey_.data() + i * n;
    std::uint64_t* out = destination.data() + i * n;
    kernels::mulAddPoly(encrypted.poly(size - 1) + i * n, s, encrypted.poly(size - 2) + i * n, out, n, q);
    // The unsigned counter is tested before it is decremented, so it ends cleanly at 0. For size 3
    // the line above gives c2·s + c1 and one pass here multiplies by s and adds c0; for size 2 the
    // loop does not run.
    for (std::size_t c = size - 2; c-- > 0;) {
      kernels::mulAddPoly(out, s, encrypted.poly(c) + i * n, out, n, q);
    }
  }
  destination.setScale(encrypted.scale());
}

} // namespace orvane::ckks
