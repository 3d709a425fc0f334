/*
 * Multiplies, folds and combines encrypted 128-bit GHASH elements that keep one tile per bit and
 * one block per slot. The operations share a pattern: check the layout, refuse an element whose
 * chain index would sink too low, compute on a working copy from shareTiles, and hand the new
 * tiles over with takeTiles at the end. The range checks at the top follow chain indexes as plain
 * integers and repeat the level costs of the operations, so both have to change together.
 */
#include "math/aes/impl/AesBitwiseHTable.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "math/aes/AesUtils.h"
#include "math/tile/TileLoop.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

namespace {

constexpr int GHASH_BITS = static_cast<int>(AesUtils::numBitsInAesBlock);

// What the range checks need of a context: whether to check at all (a context that bootstraps
// automatically rescues every tile at its minimum itself), whether it can bootstrap, the lowest
// usable chain index (m, or 0 without bootstrapping) and the chain index after bootstrapping.
struct GhashChain
{
  bool checked;
  bool bootstraps;
  int minimum;
  int afterBootstrap;
};

GhashChain ghashChainOf(const HeContext& he)
{
  if (!he.getBootstrappable())
    return {true, false, 0, 0};
  return {!he.getAutomaticBootstrapping(), true, he.getMinChainIndexForBootstrapping(),
          he.getChainIndexAfterBootstrapping()};
}

// Follows the chain indexes of gfMultInplace from an element at e (the copy V starts at e too)
// and returns whether no product or XOR lands below the minimum.
bool ghashGfMultStaysAbove(const GhashChain& c, int e)
{
  int v = e;
  if (c.bootstraps && v == c.minimum)
    v = c.afterBootstrap;
  int acc = 0;
  // Without bootstrapping the copy loses one level a round and the product ends at e - 129, so the
  // element needs chain index 129 or more.
  for (int i = 0; i < GHASH_BITS; ++i) {
    const int t = v - 1; // the masked product
    acc = i == 0 ? t : std::min(acc, t) - 1;
    if (t < c.minimum || acc < c.minimum)
      return false;
    if (i == GHASH_BITS - 1)
      break;
    --v; // the reduction XORs, then aligned
    // With a minimum of 3 and a landing index of 12, a start at 12 gives acc 11, 9, 8, 7, 6, 5; at
    // 5 both go back to 12. The test is for equality, so an acc that jumps past the minimum plus 2
    // is not lifted and keeps sinking.
    if (c.bootstraps && acc == c.minimum + 2)
      acc = v = c.afterBootstrap; // the element's noise reduction (two levels) lands at m first
  }
  return true;
}

// Follows the chain indexes of steps rotation steps from e.
bool ghashRotateStaysAbove(const GhashChain& c, int e, int steps)
{
  int v = e;
  for (int s = 0; s < steps; ++s) {
    // An element that starts at the minimum plus 1 misses this refresh: one step takes it to the
    // minimum and a second is refused.
    if (c.bootstraps && v == c.minimum + 2)
      v = c.afterBootstrap;
    if (--v < c.minimum)
      return false;
  }
  return true;
}

// The chain index of an element after the bootstrap an operation does first when it lies at
// the minimum plus offset.
int ghashAfterRefresh(const GhashChain& c, int e, int offset)
{
  return c.bootstraps && e == c.minimum + offset ? c.afterBootstrap : e;
}

// Refuses an operation whose tiles would sink below the lowest usable chain index.
void ghashRequire(const GhashChain& c, bool staysAbove, const std::string& /*operation*/, const std::string& operand,
                  int chainIndex)
{
  if (!c.checked || staysAbove)
    return;
  throw std::invalid_argument(std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(operand[0])))) +
                              operand.substr(1) + " at chain index " + std::to_string(chainIndex) +
                              " would sink below " +
                              (c.bootstraps ? "the minimal chain index for bootstrapping " + std::to_string(c.minimum) +
                                                  " (bootstrapping lands at " + std::to_string(c.afterBootstrap) + ")"
                                            : std::string("chain index 0 on a context that cannot bootstrap")));
}

// Returns copies of the tiles above the lowest chain index among flat, set to that index; the
// tiles at it are kept (shared tiles are never changed in place).
void ghashAlignByCopy(std::vector<std::shared_ptr<CTile>>& flat)
{
  int lowest = std::numeric_limits<int>::max();
  for (const auto& t : flat)
    lowest = std::min(lowest, t->getChainIndex());
  for (auto& t : flat)
    if (t->getChainIndex() != lowest) {
      // In the first round of gfMultInplace these can still be the element's own tiles, so
      // lowering one in place would change the element before its product is finished.
      auto low = std::make_shared<CTile>(*t);
      low->setChainIndex(lowest);
      t = std::move(low);
    }
}

} // namespace

AesBitwiseHTable::AesBitwiseHTable(const HeContext& he, Verbosity verbosity) : AesElement(he, verbosity, std::cout) {}

AesBitwiseHTable AesBitwiseHTable::shareTiles() const
{
  // The copy shares tile pointers instead of duplicating ciphertexts. Results are built as new
  // tiles and this element's list is replaced only by takeTiles, so an exception midway leaves the
  // list as it was.
  AesBitwiseHTable work(he, verbosity);
  work.commitPacked(tiles, numBlocks, lsbFirst);
  return work;
}

void AesBitwiseHTable::commitFlat(const std::vector<std::shared_ptr<CTile>>& flat)
{
  std::vector<ByteTiles> bytes(flat.size() / AesUtils::numBitsInByte, ByteTiles(AesUtils::numBitsInByte));
  // Flat bit 13 goes to bit 5 of byte 1. The size must be a multiple of 8, as the callers' 128 is,
  // or the last bits would index past the end of bytes.
  for (std::size_t f = 0; f < flat.size(); ++f)
    bytes[f / AesUtils::numBitsInByte][f % AesUtils::numBitsInByte] = flat[f];
  commitPacked(std::move(bytes), numBlocks, lsbFirst);
}

void AesBitwiseHTable::takeTiles(AesBitwiseHTable& work, uint32_t newNumBlocks)
{
  tiles = std::move(work.tiles);
  numBlocks = newNumBlocks;
}

void AesBitwiseHTable::validateGcmElement(const char* /*operation*/) const
{
  validate(true);
  // The shift in gfMultInplace and the plain-bit lookups take flat bit 0 as the first bit of the
  // GCM order, so an element in the other order would give a wrong result without any error.
  if (getNumBytes() != static_cast<int>(AesUtils::numBytesInAesBlock) || lsbFirst)
    throw std::invalid_argument("The element must hold 16 bytes in the GCM bit order; it holds " +
                                std::to_string(getNumBytes()) +
                                (lsbFirst ? " bytes, least significant bit first" : " bytes"));
}

void AesBitwiseHTable::refreshAtTwoAboveMinimum()
{
  // The noise reduction spends two levels, so from here it lands exactly at the minimum, where the
  // bootstrap follows. At other indexes nothing happens; callers check the range first.
  if (he.getBootstrappable() && getChainIndex() == he.getMinChainIndexForBootstrapping() + 2) {
    reduceNoise();
    bootstrap();
  }
}

bool AesBitwiseHTable::acceptsGfMultAt(const HeContext& he, int chainIndex)
{
  const GhashChain c = ghashChainOf(he);
  return !c.checked || ghashGfMultStaysAbove(c, chainIndex);
}

bool AesBitwiseHTable::acceptsBitOperationAt(const HeContext& he, int chainIndex)
{
  const GhashChain c = ghashChainOf(he);
  // With a minimum of 3 and a landing index of 12, index 5 is refreshed and ends at 11, index 4
  // ends at 3, and index 3 is refused because the refresh does not apply there.
  return !c.checked || ghashAfterRefresh(c, chainIndex, 2) - 1 >= c.minimum;
}

void AesBitwiseHTable::gfMultInplace(const std::vector<std::vector<uint8_t>>& blocks)
{
  const TimerSection timer("AesBitwiseHTable::gfMultInplace");
  validateGcmElement("gfMultInplace");
  for (const auto& block : blocks)
    if (block.size() < AesUtils::numBytesInAesBlock)
      throw std::out_of_range("A block holds " + std::to_string(block.size()) + " bytes, 16 are needed");
  const auto slots = static_cast<std::size_t>(he.slotCount());
  // Fewer blocks than slots are accepted: the mask stays 0 in the slots left over, and the product
  // there is 0.
  if (blocks.size() > slots)
    throw std::invalid_argument(std::to_string(blocks.size()) + " blocks for " + std::to_string(slots) + " slots");
  const GhashChain chain = ghashChainOf(he);
  ghashRequire(chain, ghashGfMultStaysAbove(chain, getChainIndex()), "gfMultInplace", "the element", getChainIndex());

  const bool parallel = shouldParallelize();
  const Encoder encoder(he);
  // v is the shifted copy, acc the product; both share tiles that are replaced, never changed.
  AesBitwiseHTable v = shareTiles();
  if (chain.bootstraps && v.getChainIndex() == chain.minimum)
    v.bootstrap();
  // acc starts from the element only to take over its layout; the first round does not read these
  // tiles into the product.
  AesBitwiseHTable acc = shareTiles();
  std::vector<int> mask(slots, 0);
  for (int i = 0; i < GHASH_BITS; ++i) {
    // Bit i of every block (GCM order) selects the shifted copy in its slot.
    for (std::size_t k = 0; k < blocks.size(); ++k)
      mask[k] = AesUtils::getBitAt(blocks[k], static_cast<std::size_t>(i), false) ? 1 : 0;
    PTile maskPlain(he);
    // The mask is encoded anew each round at the current chain index of v, which changes from
    // round to round, so that it matches the tiles it multiplies.
    encoder.encode(maskPlain, mask, v.getChainIndex());
    const std::vector<std::shared_ptr<CTile>> vBits = v.getFlattenedCTiles();
    const std::vector<std::shared_ptr<CTile>> accBits = acc.getFlattenedCTiles();
    std::vector<std::shared_ptr<CTile>> next(GHASH_BITS);
    detail::runTileLoop(GHASH_BITS, parallel, [&](int j) {
      auto t = std::make_shared<CTile>(*vBits[static_cast<std::size_t>(j)]);
      t->multiplyPlain(maskPlain);
      if (i > 0)
        AesUtils::bitwiseXor(*t, *accBits[static_cast<std::size_t>(j)]);
      next[static_cast<std::size_t>(j)] = std::move(t);
    });
    acc.commitFlat(next);
    if (i == GHASH_BITS - 1)
      break;

    // v times x: flat bit q + 1 takes bit q and bit 0 the dropped bit 127 (pointer moves), which
    // is then XORed into bits 1, 2 and 7 (R = 0xe1 followed by zeros, bit 0 already in place).
    std::vector<std::shared_ptr<CTile>> shifted(GHASH_BITS);
    for (int q = 0; q < GHASH_BITS; ++q)
      shifted[static_cast<std::size_t>((q + 1) % GHASH_BITS)] = vBits[static_cast<std::size_t>(q)];
    static constexpr std::array<std::size_t, 3> REDUCED = {1, 2, 7};
    // An element with only bit 127 set has bit 0 set after the move, and these XORs add bits 1, 2
    // and 7: x^128 reduced to 1 + x + x^2 + x^7.
    detail::runTileLoop(static_cast<int>(REDUCED.size()), parallel, [&](int r) {
      auto res = std::make_shared<CTile>(*shifted[REDUCED[static_cast<std::size_t>(r)]]);
      AesUtils::bitwiseXor(*res, *shifted[0]);
      shifted[REDUCED[static_cast<std::size_t>(r)]] = std::move(res);
    });
    // The three XORed tiles lie one level lower than the others; without this step v would have no
    // single chain index for the next mask.
    ghashAlignByCopy(shifted);
    v.commitFlat(shifted);

    if (chain.bootstraps && acc.getChainIndex() == chain.minimum + 2) {
      acc.reduceNoise();
      acc.bootstrap();
      // v is bootstrapped together with acc although it needs no noise reduction first, so both
      // restart from the same index, as ghashGfMultStaysAbove assumes.
      v.bootstrap();
    }
  }
  takeTiles(acc, numBlocks);
  debugPrintInternal("finished gfMultInplace");
}

void AesBitwiseHTable::rotateAndXorInplace()
{
  const TimerSection timer("AesBitwiseHTable::rotateAndXorInplace");
  validateGcmElement("rotateAndXorInplace");
  const int slots = he.slotCount();
  int steps = 0;
  for (int r = 1; r < slots; r *= 2)
    ++steps;
  const GhashChain chain = ghashChainOf(he);
  ghashRequire(chain, ghashRotateStaysAbove(chain, getChainIndex(), steps), "rotateAndXorInplace", "the element",
               getChainIndex());

  const bool parallel = shouldParallelize();
  AesBitwiseHTable work = shareTiles();
  // After the step with distance r each slot holds the XOR of 2r slots: with 8 slots the distances
  // 1, 2 and 4 cover all of them. This relies on a power-of-two slot count, and slots without a
  // block must hold 0 or they enter the sum.
  for (int r = 1; r < slots; r *= 2) {
    work.refreshAtTwoAboveMinimum();
    const std::vector<std::shared_ptr<CTile>> bits = work.getFlattenedCTiles();
    std::vector<std::shared_ptr<CTile>> next(GHASH_BITS);
    detail::runTileLoop(GHASH_BITS, parallel, [&](int j) {
      CTile rotated = *bits[static_cast<std::size_t>(j)];
      rotated.rotate(r);
      auto res = std::make_shared<CTile>(*bits[static_cast<std::size_t>(j)]);
      AesUtils::bitwiseXor(*res, rotated);
      next[static_cast<std::size_t>(j)] = std::move(res);
    });
    work.commitFlat(next);
  }
  // All slots now hold the same total, so the block count becomes the slot count.
  takeTiles(work, static_cast<uint32_t>(slots));
  debugPrintInternal("finished rotateAndXorInplace");
}

void AesBitwiseHTable::xorInplace(const AesBitwiseHTable& other)
{
  const TimerSection timer("AesBitwiseHTable::xorInplace(const AesBitwiseHTable&)");
  requireSameContext(he, other.he);
  validateGcmElement("xorInplace");
  other.validateGcmElement("xorInplace");
  const GhashChain chain = ghashChainOf(he);
  const int own = ghashAfterRefresh(chain, getChainIndex(), 0);
  ghashRequire(chain, getChainIndex() >= chain.minimum && own - 1 >= chain.minimum, "xorInplace", "the element",
               getChainIndex());
  // The other element is const and is not refreshed, so it must lie at least one level above the
  // minimum to pay for the XOR.
  ghashRequire(chain, other.getChainIndex() - 1 >= chain.minimum, "xorInplace", "the other element",
               other.getChainIndex());

  AesBitwiseHTable work = shareTiles();
  if (chain.bootstraps && work.getChainIndex() == chain.minimum)
    work.bootstrap();
  const std::vector<std::shared_ptr<CTile>> bits = work.getFlattenedCTiles();
  const std::vector<std::shared_ptr<CTile>> otherBits = other.getFlattenedCTiles();
  std::vector<std::shared_ptr<CTile>> next(GHASH_BITS);
  detail::runTileLoop(GHASH_BITS, shouldParallelize(), [&](int i) {
    auto res = std::make_shared<CTile>(*bits[static_cast<std::size_t>(i)]);
    AesUtils::bitwiseXor(*res, *otherBits[static_cast<std::size_t>(i)]);
    next[static_cast<std::size_t>(i)] = std::move(res);
  });
  work.commitFlat(next);
  takeTiles(work, numBlocks);
  debugPrintInternal("finished xorInplace");
}

void AesBitwiseHTable::xorInplace(const std::vector<std::shared_ptr<CTile>>& bits)
{
  const TimerSection timer("AesBitwiseHTable::xorInplace(const vector<shared_ptr<CTile>>&)");
  validateGcmElement("xorInplace");
  if (bits.size() < AesUtils::numBitsInAesBlock)
    throw std::out_of_range(std::to_string(bits.size()) + " bit tiles, 128 are needed");
  const std::vector<std::shared_ptr<CTile>> own = getFlattenedCTiles();
  // The caller's tiles are not bootstrapped here, so the lowest of the first 128 decides; tiles
  // beyond those are ignored.
  int lowestBit = std::numeric_limits<int>::max();
  for (std::size_t i = 0; i < AesUtils::numBitsInAesBlock; ++i) {
    const std::shared_ptr<CTile>& a = own[i];
    const std::shared_ptr<CTile>& b = bits[i];
    always_assert(a != nullptr && b != nullptr);
    requireSameContext(he, b->getHeContext());
    lowestBit = std::min(lowestBit, b->getChainIndex());
  }
  const GhashChain chain = ghashChainOf(he);
  ghashRequire(chain, acceptsBitOperationAt(he, getChainIndex()), "xorInplace", "the element", getChainIndex());
  ghashRequire(chain, lowestBit - 1 >= chain.minimum, "xorInplace", "a bit tile", lowestBit);

  AesBitwiseHTable work = shareTiles();
  work.refreshAtTwoAboveMinimum();
  const std::vector<std::shared_ptr<CTile>> current = work.getFlattenedCTiles();
  std::vector<std::shared_ptr<CTile>> next(GHASH_BITS);
  detail::runTileLoop(GHASH_BITS, shouldParallelize(), [&](int f) {
    // Bit j of byte p in the GCM order is bit 7 - j of that byte least significant bit first.
    const int p = f / 8;
    const int j = f % 8;
    auto res = std::make_shared<CTile>(*current[static_cast<std::size_t>(f)]);
    // Flat bit 13 is byte 1 with j = 5 and takes bits[10].
    AesUtils::bitwiseXor(*res, *bits[static_cast<std::size_t>(8 * p + 7 - j)]);
    next[static_cast<std::size_t>(f)] = std::move(res);
  });
  work.commitFlat(next);
  takeTiles(work, numBlocks);
  debugPrintInternal("finished xorInplace");
}

void AesBitwiseHTable::xnorInplace(const std::vector<uint8_t>& plain)
{
  const TimerSection timer("AesBitwiseHTable::xnorInplace");
  validateGcmElement("xnorInplace");
  if (plain.size() < AesUtils::numBytesInAesBlock)
    throw std::out_of_range("The plain block holds " + std::to_string(plain.size()) + " bytes, 16 are needed");
  const GhashChain chain = ghashChainOf(he);
  ghashRequire(chain, acceptsBitOperationAt(he, getChainIndex()), "xnorInplace", "the element", getChainIndex());

  AesBitwiseHTable work = shareTiles();
  work.refreshAtTwoAboveMinimum();
  const std::vector<std::shared_ptr<CTile>> current = work.getFlattenedCTiles();
  std::vector<std::shared_ptr<CTile>> next(GHASH_BITS);
  detail::runTileLoop(GHASH_BITS, shouldParallelize(), [&](int i) {
    const int c = AesUtils::getBitAt(plain, static_cast<std::size_t>(i), false) ? 1 : 0;
    auto res = std::make_shared<CTile>(*current[static_cast<std::size_t>(i)]);
    // Computes 1 - (b - c)^2: equal bits give 1, and b = 0 with c = 1 gives 1 - (-1)^2 = 0. One
    // formula serves both values of c and costs only the level of the square. As c enters as a
    // scalar, the same plain block applies to all slots.
    res->addScalar(-c);
    res->square();
    res->negate();
    res->addScalar(1);
    next[static_cast<std::size_t>(i)] = std::move(res);
  });
  work.commitFlat(next);
  takeTiles(work, numBlocks);
  debugPrintInternal("finished xnorInplace");
}

} // namespace orvane
