/*
 * Rebuilds encrypted bits, integers and fixed-point numbers from their bit tiles and hands
 * floating point to extractFloat. extract cuts the bit list into equal groups and runs
 * extractSingleVal on them in parallel, which picks the routine for the configuration. Integers
 * and fixed point share extractFixedPoint: it refreshes the group, then combines weighted sums of
 * the bits. The refresh has to come first, because the level counts given to bootstrap cover the
 * products that follow.
 */
#include "math/aes/NumbersExtractor.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/OmpParallelFor.h"
#include "math/aes/NumberConfig.h"

#include <cmath>
#include <stdexcept>

namespace orvane {

namespace {

// Refuses a null tile among the bits.
void requireBitTiles(const NumbersExtractor::Bits& bits)
{
  for (const auto& bit : bits)
    if (bit == nullptr)
      throw std::invalid_argument("NumbersExtractor: a bit tile is null");
}

// True when a tile at chainIndex of he lies fewer than levels above the minimal chain index
// for bootstrapping (and not below it); false on a context that cannot bootstrap.
bool extractorBootstrapDue(const HeContext& he, int chainIndex, uint64_t levels)
{
  if (!he.getBootstrappable())
    return false;
  // With a minimum of 3 and levels 4, chain indexes 3 to 6 are due and 7 is not. The subtraction
  // is signed so that an index below the minimum gives a negative distance instead of a huge one.
  const int64_t above = static_cast<int64_t>(chainIndex) - he.getMinChainIndexForBootstrapping();
  return above >= 0 && static_cast<uint64_t>(above) < levels;
}

} // namespace

NumbersExtractor::Bits NumbersExtractor::extract(const Bits& bits, const NumberConfig& config)
{
  const uint64_t bitsPerVal = config.getNumBits();
  always_assert(bits.size() % bitsPerVal == 0);
  requireBitTiles(bits);
  const auto n = static_cast<std::ptrdiff_t>(bitsPerVal);
  const auto numVals = static_cast<int>(bits.size() / bitsPerVal);
  Bits res(static_cast<std::size_t>(numVals));
  MemoryUtils::requireRunThreads();
  parallelFor(numVals, [&](int v) {
    // The group copies pointers, not tiles, so a bootstrap inside the extraction refreshes the
    // caller's tiles. For 8-bit numbers v = 1 takes bits 8 to 15.
    const Bits group(bits.begin() + v * n, bits.begin() + (v + 1) * n);
    res[static_cast<std::size_t>(v)] = extractSingleVal(group, config);
  });
  return res;
}

std::shared_ptr<CTile> NumbersExtractor::extractSingleVal(const Bits& bits, const NumberConfig& config)
{
  if (config.isBit())
    return extractBit(bits);
  if (config.isInteger())
    return extractFixedPoint(bits, config.isSigned(), 0);
  if (config.isFixedPoint())
    return extractFixedPoint(bits, config.isSigned(), config.getFixedPointFracBits());
  if (config.isFloatingPoint())
    return extractFloat(bits);
  throw std::runtime_error("Unknown or unsupported number configuration");
}

std::shared_ptr<CTile> NumbersExtractor::extractBit(const Bits& bits)
{
  always_assert(bits.size() == 1);
  return bits[0];
}

std::shared_ptr<CTile> NumbersExtractor::extractInteger(const Bits& bits, bool isSigned)
{
  return extractFixedPoint(bits, isSigned, 0);
}

std::shared_ptr<CTile> NumbersExtractor::extractFixedPoint(const Bits& bits, bool isSigned, uint64_t fracBits)
{
  always_assert(bits.size() <= 32);
  // The weighted sum takes a scaling and a product, and the signed case two more products by the
  // sign factor, hence 2 and 4. This call also throws on an empty list, which keeps bits.back()
  // below valid.
  bootstrap(bits, isSigned ? 4 : 2);
  if (!isSigned)
    return extractWeightedBits(bits, false, fracBits, true);

  // W (1 - s)^2 + (-V) s^2: s^2 = s and (1 - s)^2 = 1 - s for an exact sign bit s, and the
  // squares keep the noise of an inexact one from scaling the wrong branch.
  const CTile& s = *bits.back();
  const Bits mag(bits.begin(), bits.end() - 1);
  const std::shared_ptr<CTile> notS = oneMinus(s);
  std::shared_ptr<CTile> w = extractWeightedBits(mag, false, fracBits, true);
  w->multiply(*notS);
  w->multiply(*notS);
  // For the 8-bit pattern 11111101 the magnitude bits give W = 125 and their complement 2, plus
  // one unit V = 3; s = 1 drops W and leaves -3.
  std::shared_ptr<CTile> v = extractWeightedBits(mag, true, fracBits, true);
  v->negate();
  v->multiply(s);
  v->multiply(s);
  w->add(*v);
  return w;
}

std::shared_ptr<CTile> NumbersExtractor::extractWeightedBits(const Bits& bits, bool complement, uint64_t fracBits,
                                                             bool squareTerms)
{
  if (bits.empty())
    throw std::out_of_range("No bits");
  std::shared_ptr<CTile> sum;
  for (std::size_t i = 0; i < bits.size(); ++i) {
    // t_i: the bit, or its complement.
    std::shared_ptr<CTile> complemented = complement ? oneMinus(*bits[i]) : nullptr;
    const CTile& t = complement ? *complemented : *bits[i];
    CTile term = t;
    if (complement && i == 0)
      term.addScalar(1);
    // The difference is signed because bits below the binary point need negative exponents: with
    // fracBits 4, bit 1 weighs 2^-3 and bit 6 weighs 2^2.
    if (i != fracBits)
      term.multiplyScalar(std::ldexp(1.0, static_cast<int>(static_cast<int64_t>(i) - static_cast<int64_t>(fracBits))));
    // The first term must stay out of the squaring: with complement it is t + 1, and another
    // factor t would give 0 instead of 1 for t = 0.
    if (i >= 1 && squareTerms)
      term.multiply(t);
    if (sum == nullptr)
      sum = std::make_shared<CTile>(std::move(term));
    else
      sum->add(term);
  }
  return sum;
}

std::shared_ptr<CTile> NumbersExtractor::bitPower(int base, const CTile& b)
{
  auto res = std::make_shared<CTile>(b);
  if (base != 2) // b (2 - 1) + 1 needs no product
    res->multiplyScalar(base - 1);
  // Base 16 gives 15b + 1, so 1 for b = 0 and 16 for b = 1; base -1 gives 1 - 2b.
  res->addScalar(1);
  return res;
}

std::shared_ptr<CTile> NumbersExtractor::getSign(const CTile& s) { return bitPower(-1, s); }

std::shared_ptr<CTile> NumbersExtractor::oneMinus(const CTile& b)
{
  auto res = std::make_shared<CTile>(b);
  res->negate();
  res->addScalar(1);
  return res;
}

void NumbersExtractor::bootstrap(const Bits& bits, uint64_t levels)
{
  if (bits.empty())
    throw std::out_of_range("No bits");
  requireBitTiles(bits);
  // Only the first tile is examined, so the group is expected to share one chain index.
  if (!extractorBootstrapDue(bits[0]->getHeContext(), bits[0]->getChainIndex(), levels))
    return;
  const auto n = static_cast<int>(bits.size());
  MemoryUtils::requireRunThreads();
  parallelFor(n, [&](int i) { bits[static_cast<std::size_t>(i)]->bootstrap(); });
}

void NumbersExtractor::bootstrap(CTile& tile, uint64_t levels)
{
  if (extractorBootstrapDue(tile.getHeContext(), tile.getChainIndex(), levels))
    tile.bootstrap();
}

} // namespace orvane
