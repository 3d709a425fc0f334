// AesState: SubBytes by nibble indicators.
#include "math/aes/impl/AesState.h"

#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "math/aes/AesUtils.h"
#include "math/tile/TileLoop.h"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <utility>

namespace orvane {

namespace {

constexpr std::size_t NIBBLE_VALUES = 16;
constexpr std::size_t NIBBLE_BITS = 4;

} // namespace

void AesState::subBytes()
{
  const TimerSection timer("AesState::subBytes");
  validate(true);
  // The indicators of all bytes come first, so every byte is read as it was on entry.
  std::vector<NibbleTiles> low = calcFourBitIndicators(true);
  std::vector<NibbleTiles> high = calcFourBitIndicators(false);
  const std::array<uint8_t, 256>& sbox = forward ? AesUtils::sbox : AesUtils::sboxInv;
  const bool parallel = shouldParallelize();

  std::vector<ByteTiles> substituted(tiles.size(), ByteTiles(AesUtils::numBitsInByte));
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    // products[v] is 1 exactly where byte i equals v; no product for the value mapped to 0.
    std::vector<std::shared_ptr<CTile>> products(numByteValues);
    detail::runTileLoop(numByteValues, parallel, [&](int v) {
      if (sbox[static_cast<std::size_t>(v)] != 0)
        products[static_cast<std::size_t>(v)] =
            getMultiply(high[i][getBits4to7(static_cast<uint8_t>(v))], low[i][getBits0to3(static_cast<uint8_t>(v))]);
    });
    // The byte's indicators are no longer needed.
    low[i] = NibbleTiles();
    high[i] = NibbleTiles();
    const int productChainIndex = (products[0] != nullptr ? products[0] : products[1])->getChainIndex();
    // Bit j of the new byte: the sum of the disjoint indicators of the values whose S-box entry
    // has bit j set.
    detail::runTileLoop(static_cast<int>(AesUtils::numBitsInByte), parallel, [&](int j) {
      auto bit = std::make_shared<CTile>(zero);
      bit->setChainIndex(productChainIndex);
      for (std::size_t v = 0; v < products.size(); ++v)
        if (AesUtils::getBitAt(sbox[v], static_cast<std::size_t>(j), true))
          bit->add(*products[v]);
      substituted[i][static_cast<std::size_t>(j)] = std::move(bit);
    });
  }
  tiles = std::move(substituted);
  debugPrintInternal("finished subBytes");
}

std::vector<AesState::NibbleTiles> AesState::calcFourBitIndicators(bool lowNibble) const
{
  const TimerSection timer("AesState::calcFourBitIndicators");
  // The coefficients of the literals in each indicator, read once outside the loop.
  std::array<std::array<int, NIBBLE_VALUES>, NIBBLE_VALUES> coeffs{};
  for (std::size_t k = 0; k < NIBBLE_VALUES; ++k)
    for (std::size_t s = 0; s < NIBBLE_VALUES; ++s)
      coeffs[k][s] = getLiteralCoeffInIndicator(s, k, NIBBLE_BITS);

  std::vector<NibbleTiles> res(tiles.size());
  detail::runTileLoop(static_cast<int>(tiles.size()), shouldParallelize(), [&](int i) {
    NibbleTiles literals = getLiterals(static_cast<std::size_t>(i), lowNibble);
    // The sums meet every literal at the level of the deepest one: each higher literal is
    // lowered once, on a copy, rather than inside every sum that reads it.
    int lowest = literals[0]->getChainIndex();
    for (const std::shared_ptr<CTile>& literal : literals)
      lowest = std::min(lowest, literal->getChainIndex());
    for (std::shared_ptr<CTile>& literal : literals)
      if (literal->getChainIndex() != lowest) {
        auto lowered = std::make_shared<CTile>(*literal);
        lowered->setChainIndex(lowest);
        literal = std::move(lowered);
      }
    NibbleTiles& indicators = res[static_cast<std::size_t>(i)];
    for (std::size_t k = 0; k < NIBBLE_VALUES; ++k) {
      auto indicator = std::make_shared<CTile>(zero);
      indicator->setChainIndex(lowest);
      for (std::size_t s = 0; s < NIBBLE_VALUES; ++s) {
        if (coeffs[k][s] == 1)
          indicator->add(*literals[s]);
        else if (coeffs[k][s] == -1)
          indicator->sub(*literals[s]);
      }
      indicators[k] = std::move(indicator);
    }
  });
  return res;
}

AesState::NibbleTiles AesState::getLiterals(std::size_t byteIndex, bool lowNibble) const
{
  const TimerSection timer("AesState::getLiterals");
  const ByteTiles& byte = tiles.at(byteIndex);
  const std::size_t first = lowNibble ? 0 : NIBBLE_BITS;
  const std::shared_ptr<CTile>& x0 = byte.at(first);
  const std::shared_ptr<CTile>& x1 = byte.at(first + 1);
  const std::shared_ptr<CTile>& x2 = byte.at(first + 2);
  const std::shared_ptr<CTile>& x3 = byte.at(first + 3);

  // Literal s: the product of the x_b whose bit b is set in s. Pairs one level deep, triples
  // and the quadruple two levels deep.
  NibbleTiles lit;
  lit[0] = one;
  lit[1] = x0;
  lit[2] = x1;
  lit[4] = x2;
  lit[8] = x3;
  lit[3] = getMultiply(x0, x1);
  lit[5] = getMultiply(x0, x2);
  lit[9] = getMultiply(x0, x3);
  lit[6] = getMultiply(x1, x2);
  lit[10] = getMultiply(x1, x3);
  lit[12] = getMultiply(x2, x3);
  lit[7] = getMultiply(lit[3], x2);
  lit[11] = getMultiply(lit[3], x3);
  lit[13] = getMultiply(lit[5], x3);
  lit[14] = getMultiply(lit[6], x3);
  lit[15] = getMultiply(lit[3], lit[12]);
  return lit;
}

int AesState::getLiteralCoeffInIndicator(std::size_t literalIndex, std::size_t indicatorIndex, std::size_t numBits)
{
  const TimerSection timer("AesState::getLiteralCoeffInIndicator");
  const std::size_t mask = numBits >= 64 ? ~std::size_t{0} : (std::size_t{1} << numBits) - 1;
  // The indicator of k is prod_{b in k} x_b prod_{b not in k} (1 - x_b): literal s appears when
  // s contains k, with the sign of the number of factors (1 - x_b) that contributed -x_b.
  if ((indicatorIndex & ~literalIndex & mask) != 0)
    return 0;
  return std::popcount(literalIndex & ~indicatorIndex & mask) % 2 == 1 ? -1 : 1;
}

} // namespace orvane
