/*
 * Turns checked encryption parameters into a chain of levels, each using one prime fewer than the
 * one before. The constructor builds the NTT tables first, then the levels that view them, then
 * the links and the id index, and last the rotation permutations. Lookups afterwards only read
 * this state, and the pointers they return belong to the context, so callers must keep it alive
 * while using them.
 */
#include "ckks/Context.h"

#include "ckks/GaloisElements.h"

#include <stdexcept>
#include <string>

namespace orvane::ckks {

std::shared_ptr<const Context> Context::create(const EncryptionParameters& parameters, SecLevel level)
{
  // Must run before the constructor, which relies on at least two primes for its key and data
  // levels and on distinct primes for the inverses.
  parameters.validate(level);
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<const Context>(new Context(parameters, level));
}

Context::~Context() = default;

Context::Context(const EncryptionParameters& parameters, SecLevel level)
    : parameters_(parameters), securityLevel_(level)
{
  const std::size_t n = parameters.polyModulusDegree();
  const std::vector<Modulus>& primes = parameters.coeffModulus();
  const std::vector<std::uint64_t> values = parameters.primeValues();
  // The table vector is completed before any level takes a span of it, and it must not grow later,
  // since a reallocation would leave those spans dangling.
  ntt_.reserve(primes.size());
  for (const Modulus& q : primes) {
    ntt_.emplace_back(n, q);
  }

  // One level per prime count, from all primes (key level) down to one prime (chain index 0).
  const std::size_t dataPrimes = primes.size() - 1;
  for (std::size_t count = primes.size(); count >= 1; --count) {
    auto level = std::make_unique<LevelData>();
    level->id_ = computeLevelId(n, std::span(values).first(count));
    level->isKeyLevel_ = count == primes.size();
    // With four primes the chain indices are 3 for the key level, then 2, 1 and 0.
    level->chainIndex_ = level->isKeyLevel_ ? dataPrimes : count - 1;
    level->n_ = n;
    level->primes_.assign(primes.begin(), primes.begin() + static_cast<std::ptrdiff_t>(count));
    level->primeValues_.assign(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(count));
    for (const Modulus& q : level->primes_) {
      level->totalBitCount_ += q.bitCount();
      level->reducers_.emplace_back(q);
    }
    level->ntt_ = std::span<const NttTables>(ntt_).first(count);
    level->rns_ = std::make_unique<RnsBase>(std::span<const Modulus>(level->primes_));

    // Division by the last prime p with rounding: p^-1 and floor(p / 2) modulo each other prime.
    const Modulus& last = primes[count - 1];
    // The last prime p is odd, being 1 mod 2N, so this is (p - 1) / 2; p = 17 gives 8.
    const std::uint64_t halfLast = last.value() >> 1;
    // At the level with one prime the loop does not run and the three tables stay empty, as there
    // is no smaller level to divide down to.
    for (std::size_t i = 0; i + 1 < count; ++i) {
      const Modulus& qi = primes[i];
      std::uint64_t inverse = 0;
      if (!tryInvertUintMod(last.value(), qi, inverse)) {
        throw std::logic_error("coefficient modulus primes are not coprime");
      }
      level->invLastMod_.emplace_back(inverse, qi);
      level->halfLastMod_.push_back(barrettReduce64(halfLast, qi));
      level->lastMod_.emplace_back(barrettReduce64(last.value(), qi), qi);
    }
    levels_.push_back(std::move(level));
  }
  // Linking waits until every level exists. The raw pointers stay valid because each record has
  // its own heap allocation, owned by levels_. Here previous means one prime more and next one
  // prime fewer.
  for (std::size_t i = 0; i < levels_.size(); ++i) {
    levels_[i]->previous_ = i == 0 ? nullptr : levels_[i - 1].get();
    levels_[i]->next_ = i + 1 == levels_.size() ? nullptr : levels_[i + 1].get();
    byId_.emplace(levels_[i]->id_, levels_[i].get());
  }

  // NTT-domain permutations of the standard rotation keys (powers of two and conjugation).
  if (n >= 4) {
    for (std::uint32_t elt : galois::eltsPowerOfTwo(n)) {
      galoisPermutations_.emplace(elt, galois::nttPermutation(elt, n));
    }
  }
}

const LevelData* Context::getLevel(const LevelId& id) const noexcept
{
  const auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : it->second;
}

const LevelData& Context::level(const LevelId& id) const
{
  const LevelData* found = getLevel(id);
  if (found == nullptr) {
    throw std::invalid_argument("level id is not valid for this context");
  }
  return *found;
}

const LevelData& Context::levelAt(std::size_t chainIndex) const
{
  const std::size_t top = topChainIndex();
  if (chainIndex > top + 1) {
    throw std::out_of_range("chain index " + std::to_string(chainIndex) + " is above the key level");
  }
  // Levels are stored from the key level down, so the index is reversed. With four levels top is
  // 2: chain index 3 reads entry 0 and chain index 0 reads entry 3.
  return *levels_[top + 1 - chainIndex];
}

const std::vector<std::uint32_t>* Context::galoisPermutation(std::uint32_t elt) const noexcept
{
  const auto it = galoisPermutations_.find(elt);
  return it == galoisPermutations_.end() ? nullptr : &it->second;
}

} // namespace orvane::ckks
