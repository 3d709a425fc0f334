/*
 * Packs plain blocks into one ciphertext per bit and keeps those ciphertexts consistent while they
 * are copied, read, moved between chain indexes and refreshed. Encryption checks the blocks, fills
 * a separate tile table in a parallel loop and hands it to the commit step, which marks the
 * element packed. Nearly every later operation starts with the validation, which refuses an
 * unpacked element and, on request, mixed chain indexes. Bootstrapping and noise reduction also
 * compute into new tiles and swap them in at the end, while chain index changes act on the held
 * tiles directly.
 */
#include "math/aes/impl/AesElement.h"

#include "hebase/BootstrapEvaluator.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "math/aes/AesUtils.h"
#include "math/aes/AesWipe.h"
#include "math/tile/TileLoop.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

// The reference is what the methods use; the shared owner beside it only keeps the context from
// being destroyed before the element.
AesElement::AesElement(const HeContext& he, Verbosity verbosity, std::ostream& out)
    : he(he), heOwner(he.getSharedOwner()), verbosity(verbosity), out(out)
{}

AesElement::AesElement(const AesElement& other)
    : SaveableBasic(other), he(other.he), heOwner(other.heOwner), packed(other.packed), numBlocks(other.numBlocks),
      lsbFirst(other.lsbFirst), verbosity(other.verbosity), out(other.out)
{
  // The initializers leave tiles empty, so this call is what fills them; sharing the pointers
  // instead would let a chain index change in one element show up in the other.
  deepCopyFromOther(other);
}

// The source keeps its packed flag but has no tiles left, so a later validate on it stops at the
// check for empty tiles and heEncrypt refuses it as already packed.
AesElement::AesElement(AesElement&& other) noexcept
    : SaveableBasic(other), he(other.he), heOwner(other.heOwner), packed(other.packed), numBlocks(other.numBlocks),
      lsbFirst(other.lsbFirst), tiles(std::move(other.tiles)), verbosity(other.verbosity), out(other.out)
{}

AesElement& AesElement::operator=(const AesElement& other)
{
  if (this == &other)
    return *this;
  // The context is held by reference and cannot be rebound, so tiles of another context must be
  // refused before any field changes.
  requireSameContext(he, other.he);
  AesElement copy(other); // copied aside: a failing copy leaves this element as it was
  packed = other.packed;
  numBlocks = other.numBlocks;
  lsbFirst = other.lsbFirst;
  verbosity = other.verbosity;
  tiles = std::move(copy.tiles);
  return *this;
}

// Not noexcept, unlike the move constructor, because the context check can throw; it runs before
// the first field is written.
AesElement& AesElement::operator=(AesElement&& other)
{
  if (this == &other)
    return *this;
  requireSameContext(he, other.he);
  packed = other.packed;
  numBlocks = other.numBlocks;
  lsbFirst = other.lsbFirst;
  verbosity = other.verbosity;
  tiles = std::move(other.tiles);
  return *this;
}

AesElement::~AesElement() = default;

void AesElement::validateData(const std::vector<std::vector<uint8_t>>& blocks) const
{
  // Must come first, since the size of blocks[0] is read further down.
  if (blocks.empty())
    throw std::runtime_error("No data was given to encrypt in AES element");
  if (blocks.size() > static_cast<std::size_t>(he.slotCount()))
    throw std::runtime_error("Number of AES blocks exceeds the maximal number (determined by the number of slots of "
                             "the HeContext). Number of given AES blocks= " +
                             std::to_string(blocks.size()) +
                             ". Maximal possible number of AES blocks= " + std::to_string(he.slotCount()));
  const std::size_t size = blocks[0].size();
  if (size == 0)
    throw std::runtime_error("An empty AES block was given");
  // A saved element holds at most 32 bytes: a longer one could be saved but never loaded.
  if (size > AesUtils::maxNumBytesInElement)
    throw std::invalid_argument("An AES element holds at most " + std::to_string(AesUtils::maxNumBytesInElement) +
                                " bytes per block. Received a block of size " + std::to_string(size) + " bytes");
  for (const auto& block : blocks)
    if (block.size() != size)
      throw std::runtime_error("All AES blocks should be of the same size. Received first block of size " +
                               std::to_string(size) + " bytes and another block exists with size " +
                               std::to_string(block.size()) + " bytes");
}

void AesElement::heEncrypt(const std::vector<std::vector<uint8_t>>& blocks, int chainIndex, bool lsbFirstVal)
{
  // Packing happens once per element; new data needs a new element or an assignment.
  if (packed)
    throw std::runtime_error("This AES element has already been packed");
  validateData(blocks);

  const std::size_t numBytes = blocks[0].size();
  const auto slots = static_cast<std::size_t>(he.slotCount());
  const Encoder encoder(he);
  // Sized in full before the loop, so parallel iterations write to separate entries and never grow
  // the vector.
  std::vector<ByteTiles> newTiles(numBytes, ByteTiles(AesUtils::numBitsInByte));
  // Tile f holds bit f mod 8 of byte f / 8 of every block; its plain bits are wiped after use.
  detail::runTileLoop(static_cast<int>(numBytes * AesUtils::numBitsInByte), true, [&](int f) {
    // For example f = 19 gives byte 2, bit 3.
    const std::size_t byte = static_cast<std::size_t>(f) / AesUtils::numBitsInByte;
    const std::size_t bit = static_cast<std::size_t>(f) % AesUtils::numBitsInByte;
    // Starting from zeros makes the slots past the last block hold 0, as the layout requires.
    std::vector<int> bits(slots, 0);
    const aes_detail::WipedVectorGuard<int> wipeBits(bits);
    for (std::size_t k = 0; k < blocks.size(); ++k)
      bits[k] = AesUtils::getBitAt(blocks[k][byte], bit, lsbFirstVal) ? 1 : 0;
    auto tile = std::make_shared<CTile>(he);
    encoder.encodeEncrypt(*tile, bits, chainIndex);
    newTiles[byte][bit] = std::move(tile);
  });

  commitPacked(std::move(newTiles), static_cast<uint32_t>(blocks.size()), lsbFirstVal);
  debugPrint("encrypted under FHE", verbosity, out);
}

// Checks nothing, so callers must pass a complete table of 8 tiles per byte, or validate the
// element afterwards.
void AesElement::commitPacked(std::vector<ByteTiles> newTiles, uint32_t newNumBlocks, bool newLsbFirst)
{
  tiles = std::move(newTiles);
  numBlocks = newNumBlocks;
  lsbFirst = newLsbFirst;
  packed = true;
}

// The packed flag is tested first, then the shape, then each tile for null, empty and chain index
// in that order, so no null tile is dereferenced. Pass false where tiles may lie at different
// chain indexes, as when only reading them out.
void AesElement::validate(bool validateSameChainIndex) const
{
  if (!packed)
    throw std::runtime_error("This AES element has not been packed yet");
  always_assert(!tiles.empty());
  always_assert(tiles.at(0).size() == AesUtils::numBitsInByte);
  // The first tile's chain index; a null or empty first tile fails below before it is compared.
  const std::shared_ptr<CTile>& first = tiles[0][0];
  const int chainIndex = first != nullptr && !first->isEmpty() ? first->getChainIndex() : 0;
  for (const ByteTiles& vec : tiles) {
    always_assert(vec.size() == AesUtils::numBitsInByte);
    for (const std::shared_ptr<CTile>& ptr : vec) {
      always_assert(ptr != nullptr);
      always_assert(!ptr->isEmpty());
      always_assert(!validateSameChainIndex || ptr->getChainIndex() == chainIndex);
    }
  }
}

int AesElement::getNumUsedTiles() const
{
  validate(true);
  return static_cast<int>(tiles.size() * AesUtils::numBitsInByte);
}

AesElement::ByteTiles& AesElement::getByte(int row, int col)
{
  // Negative values are refused before the casts: row -1 with column 1 would wrap to -1 + 4 = 3
  // and return a valid but wrong byte. A column that is too large is left to at(), and row 2,
  // column 3 gives byte 14.
  if (row < 0 || row >= static_cast<int>(AesUtils::numBytesInAesRow) || col < 0)
    throw std::out_of_range("Row " + std::to_string(row) + ", column " + std::to_string(col) + " is outside the state");
  return tiles.at(static_cast<std::size_t>(row) + AesUtils::numBytesInAesRow * static_cast<std::size_t>(col));
}

const AesElement::ByteTiles& AesElement::getByte(int row, int col) const
{
  // The cast is sound because the called overload changes nothing, and the result is handed back
  // as const.
  return const_cast<AesElement*>(this)->getByte(row, col);
}

std::shared_ptr<CTile> AesElement::getBitByByte(int byteIndex, int bitIndex)
{
  if (byteIndex < 0 || bitIndex < 0)
    throw std::out_of_range("Negative index");
  return tiles.at(static_cast<std::size_t>(byteIndex)).at(static_cast<std::size_t>(bitIndex));
}

std::shared_ptr<const CTile> AesElement::getBitByByte(int byteIndex, int bitIndex) const
{
  return const_cast<AesElement*>(this)->getBitByByte(byteIndex, bitIndex);
}

std::shared_ptr<CTile> AesElement::getBitByRowCol(int row, int col, int bitIndex)
{
  if (bitIndex < 0)
    throw std::out_of_range("Negative bit index");
  return getByte(row, col).at(static_cast<std::size_t>(bitIndex));
}

std::shared_ptr<const CTile> AesElement::getBitByRowCol(int row, int col, int bitIndex) const
{
  return const_cast<AesElement*>(this)->getBitByRowCol(row, col, bitIndex);
}

// Copies the pointers, not the ciphertexts, so a change made through the returned list changes
// this element too.
std::vector<std::shared_ptr<CTile>> AesElement::getFlattenedCTiles() const
{
  validate(false);
  std::vector<std::shared_ptr<CTile>> res;
  res.reserve(tiles.size() * AesUtils::numBitsInByte);
  for (const ByteTiles& byte : tiles)
    res.insert(res.end(), byte.begin(), byte.end());
  return res;
}

std::shared_ptr<CTile> AesElement::getBitFlattened(int index)
{
  // Validation runs before the index check, so an unpacked element reports that error even for a
  // negative index.
  const std::vector<std::shared_ptr<CTile>> flat = getFlattenedCTiles();
  if (index < 0)
    throw std::out_of_range("Negative index");
  return flat.at(static_cast<std::size_t>(index));
}

std::shared_ptr<const CTile> AesElement::getBitFlattened(int index) const
{
  return const_cast<AesElement*>(this)->getBitFlattened(index);
}

// Works in two passes: the first finds the range and meets any null tile before a tile is changed,
// the second lowers. Tiles at 7, 5 and 6 all end at 5. It suits elements that validate(true) would
// refuse for mixed chain indexes.
void AesElement::alignChainIndexes()
{
  int lowest = std::numeric_limits<int>::max();
  int highest = std::numeric_limits<int>::min();
  for (const ByteTiles& byte : tiles)
    for (const std::shared_ptr<CTile>& bit : byte) {
      always_assert(bit != nullptr);
      lowest = std::min(lowest, bit->getChainIndex());
      highest = std::max(highest, bit->getChainIndex());
    }
  if (lowest == highest)
    return;
  for (const ByteTiles& byte : tiles)
    for (const std::shared_ptr<CTile>& bit : byte) {
      always_assert(bit != nullptr);
      bit->setChainIndex(lowest);
    }
}

// Changes the tiles in place, so pointers handed out earlier see the new chain index. The tiles
// must agree beforehand; mixed ones need alignChainIndexes first.
void AesElement::setChainIndex(int chainIndex)
{
  validate(true);
  for (const ByteTiles& byte : tiles)
    for (const std::shared_ptr<CTile>& bit : byte)
      bit->setChainIndex(chainIndex);
}

int AesElement::getChainIndex() const
{
  validate(true);
  return tiles[0][0]->getChainIndex();
}

Device AesElement::getCurrentDevice() const
{
  validate(false);
  return tiles[0][0]->getCurrentDevice();
}

// Looks at the first tile only and takes it to speak for the whole element.
bool AesElement::shouldParallelize() const
{
  validate(false);
  return tiles[0][0]->getCurrentDevice().first != DEVICE_GPU;
}

void AesElement::bootstrap()
{
  validate(true);
  // Fetched before any copying, so a context without bootstrapping fails here with the tiles
  // untouched.
  const BootstrapEvaluator& evaluator = he.getBootstrapEvaluator();
  const bool parallel = shouldParallelize();
  const std::size_t numBytes = tiles.size();
  std::vector<ByteTiles> fresh(numBytes, ByteTiles(AesUtils::numBitsInByte));
  if (he.getTraits().getSupportsBootstrapReal()) {
    // Pair p of a byte: bits 2p and 2p + 1 in one call.
    constexpr std::size_t pairsPerByte = AesUtils::numBitsInByte / 2;
    // With 4 pairs per byte, pair 13 is byte 3 and bits 2 and 3.
    detail::runTileLoop(static_cast<int>(numBytes * pairsPerByte), parallel, [&](int pair) {
      const std::size_t byte = static_cast<std::size_t>(pair) / pairsPerByte;
      const std::size_t bit = 2 * (static_cast<std::size_t>(pair) % pairsPerByte);
      // Bootstrapping overwrites its operands, so it works on copies; if one call throws, the old
      // tiles are all still in place.
      auto first = std::make_shared<CTile>(*tiles[byte][bit]);
      auto second = std::make_shared<CTile>(*tiles[byte][bit + 1]);
      evaluator.bootstrapReal(*first, *second);
      fresh[byte][bit] = std::move(first);
      fresh[byte][bit + 1] = std::move(second);
    });
  } else {
    detail::runTileLoop(static_cast<int>(numBytes * AesUtils::numBitsInByte), parallel, [&](int f) {
      const std::size_t byte = static_cast<std::size_t>(f) / AesUtils::numBitsInByte;
      const std::size_t bit = static_cast<std::size_t>(f) % AesUtils::numBitsInByte;
      auto tile = std::make_shared<CTile>(*tiles[byte][bit]);
      tile->bootstrap();
      fresh[byte][bit] = std::move(tile);
    });
  }
  // Pointers obtained earlier from the accessors keep the old ciphertexts from here on and must be
  // fetched again.
  tiles = std::move(fresh);
  debugPrintInternal("finished bootstrap");
}

// Small errors shrink to about three times their square: 0.01 becomes 0.000298 and 1.01 becomes
// 0.999698. The bits must already be close to 0 or 1, since 0.5 maps to itself.
void AesElement::reduceNoise()
{
  const TimerSection timer("AesElement::reduceNoise");
  validate(true);
  if (tiles.size() < AesUtils::numBytesInAesBlock)
    throw std::logic_error("The element holds " + std::to_string(tiles.size()) + " bytes, " +
                           std::to_string(AesUtils::numBytesInAesBlock) + " are needed");
  const Encoder encoder(he);
  CTile three(he);
  // Encrypted once at the chain index of the bits, so the subtractions need no level change; each
  // iteration works on its own copy.
  encoder.encodeEncrypt(three, 3, tiles[0][0]->getChainIndex());

  // f(b) = 3b^2 - 2b^3 = b^2 (3 - 2b).
  std::vector<std::shared_ptr<CTile>> reduced(AesUtils::numBitsInAesBlock);
  detail::runTileLoop(static_cast<int>(AesUtils::numBitsInAesBlock), shouldParallelize(), [&](int f) {
    const CTile& b = *tiles[static_cast<std::size_t>(f) / AesUtils::numBitsInByte]
                           [static_cast<std::size_t>(f) % AesUtils::numBitsInByte];
    CTile t = three;
    // Subtracting b twice yields 3 - 2b without a multiplication by 2, so this factor uses no
    // level.
    t.sub(b);
    t.sub(b);
    auto res = std::make_shared<CTile>(b);
    res->square();
    res->multiply(t);
    reduced[static_cast<std::size_t>(f)] = std::move(res);
  });
  // Runs after the loop has finished, because the iterations read the old tiles through references
  // and a failure must not leave some bits reduced and others not.
  for (std::size_t f = 0; f < reduced.size(); ++f)
    tiles[f / AesUtils::numBitsInByte][f % AesUtils::numBitsInByte] = std::move(reduced[f]);
  debugPrintInternal("finished reduceNoise");
}

void AesElement::deepCopyFromOther(const AesElement& other)
{
  // The first copy duplicates only the pointers; the loop then replaces each non-null one by a new
  // tile. Flags, block count and bit order are not touched, so the caller has to set them to
  // match.
  std::vector<ByteTiles> copy = other.tiles;
  for (ByteTiles& byte : copy)
    for (std::shared_ptr<CTile>& bit : byte)
      if (bit != nullptr)
        bit = std::make_shared<CTile>(*bit);
  tiles = std::move(copy);
}

} // namespace orvane
