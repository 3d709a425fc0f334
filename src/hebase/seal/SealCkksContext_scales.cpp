// SealCkksContext: the modulus chain, chain indexes and scales.

#include "hebase/seal/SealCkksContext.h"

#include "ckks/Context.h"
#include "hebase/utils/AssertError.h"

#include <cmath>
#include <stdexcept>

namespace orvane {

// Drops the last prime of the key level, so element i is the prime that chain index i adds to the
// modulus. initAccurateScalesTable relies on this numbering.
std::shared_ptr<std::vector<uint64_t>> SealCkksContext::getModulusChain() const
{
  if (sealContext == nullptr)
    throw std::runtime_error("Context not set");
  const auto primes = sealContext->keyLevel().primeValues();
  return std::make_shared<std::vector<uint64_t>>(primes.begin(), primes.end() - 1);
}

ckks::LevelId SealCkksContext::getParmsId(int chainIndex) const
{
  const ckks::Context& context = getSealContext();
  const ckks::LevelData* level = &context.lastLevel();
  // Chain index 0 is the last level, so index 2 takes two steps back. Running out of levels means
  // the index lies past the start of the chain.
  for (int j = 0; j < chainIndex; ++j) {
    level = level->previous();
    if (level == nullptr)
      throw std::invalid_argument("illegal chain index count");
  }
  return level->id();
}

// Returns -1 both before the context is set and for a level the context doesn't know, so test the
// result before using it as an index.
int SealCkksContext::getChainIndexOfLevel(const ckks::LevelId& levelId) const
{
  if (sealContext == nullptr)
    return -1;
  const ckks::LevelData* level = sealContext->getLevel(levelId);
  return level == nullptr ? -1 : static_cast<int>(level->chainIndex());
}

int SealCkksContext::getBitCountAtChainIndex(int chainIndex) const
{
  const auto& primes = getEncryptionParameters().coeffModulus();
  if (chainIndex < 0 || static_cast<std::size_t>(chainIndex) >= primes.size())
    throw std::out_of_range("chain index " + std::to_string(chainIndex) + " is outside the modulus chain");
  return primes[chainIndex].bitCount();
}

// Sums indexes 0 to chainIndex inclusive: with primes of 60, 40 and 40 bits, index 1 gives 100. A
// negative index gives 0.
int SealCkksContext::getTotalBitCountAtChainIndex(int chainIndex) const
{
  int total = 0;
  for (int j = 0; j <= chainIndex; ++j)
    total += getBitCountAtChainIndex(j);
  return total;
}

void SealCkksContext::setUseAccurateScaling(bool v)
{
  if (isInitialized())
    throw std::runtime_error("This context is already initialized");
  useAccurateScaling = v;
}

void SealCkksContext::initAccurateScalesTable()
{
  always_assert(getUseAccurateScaling() && accurateScalesTable.empty());
  const std::vector<uint64_t> primes = *getModulusChain();
  const int top = static_cast<int>(primes.size()) - 1;
  double scale = getDefaultScale();
  if (top >= 1) {
    // s = prod_{j=1..L} p_j^(2^(j-1) / (2^L - 1)): squaring the scale of chain index j and
    // dividing by p_j then walks the table down and lands on s again at chain index 0.
    const double denominator = std::ldexp(1.0, top) - 1.0;
    // The exponents add up to 1, so the scale stays near the size of the primes. With L = 2, p_1 =
    // 8 and p_2 = 64 it is 8^(1/3) * 64^(2/3) = 2 * 16 = 32; prime 0 takes no part.
    scale = 1.0;
    for (int j = top; j >= 1; --j)
      scale *= std::pow(static_cast<double>(primes[j]), std::ldexp(1.0, j - 1) / denominator);
  }
  // With no rescaling at all (depth 0) any scale is exact: the default 2^f stays.
  setDefaultScale(scale);
  accurateScalesTable.assign(top + 1, 0.0);
  accurateScalesTable[top] = scale;
  // With those numbers, entry 2 is 32, entry 1 is 32 * 32 / 64 = 16 and entry 0 is 16 * 16 / 8 =
  // 32.
  for (int j = top; j >= 1; --j)
    accurateScalesTable[j - 1] = accurateScalesTable[j] * accurateScalesTable[j] / static_cast<double>(primes[j]);
}

double SealCkksContext::getAccurateScale(int chainIndex) const
{
  if (sealContext == nullptr)
    throw std::runtime_error("This context has not been initialized");
  if (!useAccurateScaling)
    throw std::runtime_error("Accurate scaling is not enabled");
  always_assert((chainIndex >= 0) && (chainIndex <= getTopChainIndex()));
  // Fails unless initAccurateScalesTable has filled the table.
  always_assert(accurateScalesTable.size() == static_cast<std::size_t>(getTopChainIndex() + 1));
  return accurateScalesTable[chainIndex];
}

// Counts r bits for each chain index above 0, whatever the size of its own prime. With t = 60 and
// r = 40, index 0 allows 2^18 - 1 and index 1 allows 2^58 - 1.
std::vector<double> SealCkksContext::getMaxAllowedValues() const
{
  validateInit();
  const double r = std::round(std::log2(getDefaultScale()));
  const double t = std::round(std::log2(static_cast<double>((*getModulusChain())[0])));
  std::vector<double> res;
  for (int c = 0; c <= getTopChainIndex(); ++c)
    res.push_back(std::exp2(t - r - 2 + c * r) - 1);
  return res;
}

int SealCkksContext::getMinChainIndexForBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  return 0;
}

int SealCkksContext::getChainIndexAfterBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  // Unreachable: a context of this type is never bootstrappable.
  return getBootstrapConfig().targetChainIndex;
}

BootstrapConfig SealCkksContext::getBootstrapChainIndexes(const HeConfigRequirement& req) const
{
  // The bootstrap configuration is chosen before initialization, unlike the two getters above,
  // which need an initialized context.
  validateNotInit();
  req.assertComplete();
  always_assert(req.bootstrappable);
  always_assert(!req.bootstrapConfig.has_value());
  always_assert(isConfigRequirementFeasible(req));
  // Unreachable: a bootstrappable requirement is never feasible for this context type.
  BootstrapConfig config;
  config.minChainIndexForBootstrapping = 0;
  return config;
}

} // namespace orvane
