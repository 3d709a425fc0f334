// Compression and uncompression of tile layouts, with the process-wide plan cache.
#include "math/algorithms/TTRemapOps.h"

#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/MathUtils.h"
#include "math/algorithms/PermutationUtils.h"
#include "math/algorithms/TTPermutator.h"
#include "math/tile/TTIterator.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace orvane {

std::vector<TTRemapOps::CompressionCacheEntry> TTRemapOps::compressionCache;
std::mutex TTRemapOps::cacheMutex;

namespace {

// compressUnflatten writes into cords the coordinates of flat over sizes, dimension 0 fastest
// when firstDimFastest, the last dimension fastest otherwise.
void compressUnflatten(int flat, const std::vector<int>& sizes, bool firstDimFastest, std::vector<int>& cords)
{
  // Peels off one coordinate per step by remainder and division, starting with the fastest
  // dimension. For sizes [4, 8] and flat 13, the result is [1, 5] with the last dimension fastest
  // and [1, 3] with the first fastest.
  const int n = static_cast<int>(sizes.size());
  cords.resize(n);
  for (int k = 0; k < n; ++k) {
    const int dim = firstDimFastest ? k : n - 1 - k;
    cords[dim] = flat % sizes[dim];
    flat /= sizes[dim];
  }
}

} // namespace

// Example: a dimension of original size 32 and tile size 4 spans 8 tiles, and one of original size
// 3 and tile size 16 has room floor(16 / 3) = 5, so factor is 5.
bool TTRemapOps::getSingleIterationCompressDims(const TTShape& shape, int& srcDim, int& dstDim, int& factor)
{
  srcDim = -1;
  dstDim = -1;
  if (shape.getNumDims() == 0)
    return false;
  // Starting both at 1 and comparing strictly means that a found source has at least 2 tiles and a
  // found destination room for at least 2 copies of its size. So factor is at least 2, and the two
  // dimensions differ, since a destination has exactly one tile.
  int largestExternalSize = 1;
  int largestRoom = 1;
  for (int i = 0; i < shape.getNumDims(); ++i) {
    const TTDim& dim = shape.getDim(i);
    const int externalSize = dim.getExternalSize();
    if (externalSize > largestExternalSize) {
      srcDim = i;
      largestExternalSize = externalSize;
    }
    if (externalSize == 1) {
      const int room = static_cast<int>(
          std::floor(static_cast<double>(dim.getTileSize()) / static_cast<double>(dim.getOriginalSize())));
      if (room > largestRoom) {
        dstDim = i;
        largestRoom = room;
      }
    }
  }
  if (srcDim == -1 || dstDim == -1)
    return false;
  factor = std::min(largestExternalSize, largestRoom);
  return true;
}

bool TTRemapOps::requiresCompress(const TTShape& shape)
{
  int srcDim = -1;
  int dstDim = -1;
  int factor = 0;
  return getSingleIterationCompressDims(shape, srcDim, dstDim, factor);
}

bool TTRemapOps::getSingleIterationCompressInfo(const TTShape& shape, TTShape& compressedShape, SlotPermutation& perm)
{
  int srcDim = -1;
  int dstDim = -1;
  int factor = 0;
  if (!getSingleIterationCompressDims(shape, srcDim, dstDim, factor))
    return false;
  const int srcTileSize = shape.getDim(srcDim).getTileSize();
  const int srcTiles = MathUtils::integerDivisionCeil(shape.getDim(srcDim).getExternalSize(), factor);
  const int dstOriginalSize = shape.getDim(dstDim).getOriginalSize();

  // Source tile n along srcDim goes to tile n / factor, shifted along dstDim by
  // (n % factor) * dstOriginalSize slots, which stays in the tile: factor * dstOriginalSize is at
  // most dstDim's tile size.
  TTShape walkShape(shape);
  // Duplications and unknown flags are dropped before slots are numbered, the same normalisation
  // getCompressInfo applies to its key, so layouts sharing a key can share a plan.
  walkShape.clearUnknowns();
  walkShape.removeDuplications();
  TTShape result(walkShape);
  // The size is rounded up to whole tiles because source tiles are moved whole. With 8 tiles of
  // size 4 and factor 5, srcTiles is 2 and the new original size 8, while a destination of size 3
  // grows to 15 of its 16 slots.
  result.getDim(srcDim) = TTDim(srcTiles * srcTileSize, srcTileSize);
  result.getDim(dstDim) = TTDim(dstOriginalSize * factor, shape.getDim(dstDim).getTileSize());

  const std::vector<int> srcExternalSizes = walkShape.getExternalSizes();
  const std::vector<int> tileSizes = walkShape.getTileSizes();
  const std::vector<int> destExternalSizes = result.getExternalSizes();
  SlotPermutation res(walkShape.getNumOriginalSlots());
  std::vector<int> tileCords;
  std::vector<int> slotCords;
  TTIterator it(walkShape);
  do {
    const int srcTile = it.getExternalPos();
    compressUnflatten(srcTile, srcExternalSizes, true, tileCords);
    const int n = tileCords[srcDim];
    tileCords[srcDim] = n / factor;
    // The tile index is computed over the new external sizes, as there are fewer tiles along
    // srcDim. Slot indexes use tileSizes on both sides, because a step leaves tile sizes
    // unchanged.
    const int destTile = PermutationUtils::cordsToFlat(destExternalSizes, tileCords, true);
    const int shift = (n % factor) * dstOriginalSize;
    do {
      if (!it.isUsed())
        continue;
      const int srcSlot = it.getInternalPos();
      compressUnflatten(srcSlot, tileSizes, false, slotCords);
      // With factor 5 and destination size 3, source tile 7 goes to tile 1 with shift (7 % 5) * 3
      // = 6, so its positions 0 to 2 along dstDim become 6 to 8, clear of tiles 5 and 6 at 0 to 5.
      slotCords[dstDim] += shift;
      // Entries are placed by the element's original position, not in the order of the walk, which
      // goes tile by tile.
      res.at(it.getOriginalPos()) =
          std::make_pair(FlatIndexDetails(destTile, PermutationUtils::cordsToFlat(tileSizes, slotCords, false)),
                         FlatIndexDetails(srcTile, srcSlot));
    } while (it.nextInTile());
  } while (it.nextTile());

  compressedShape = std::move(result);
  perm = std::move(res);
  return true;
}

bool TTRemapOps::getMultiIterationsCompressInfo(const TTShape& shape, TTShape& compressedShape, SlotPermutation& perm)
{
  TimerSection timer("TTRemapOps::getMultiIterationsCompressInfo");
  TTShape working(shape);
  // The incoming perm is an input too, the start of the composition. getCompressInfo passes a
  // fresh one, so that a cached plan describes its own layout alone.
  SlotPermutation composed(perm);
  bool applied = false;
  TTShape stepShape;
  SlotPermutation stepPerm;
  // The loop ends because each step cuts the tiles along its source dimension by a factor of at
  // least 2, rounded up, while the destination stays at one tile. A further step can use another
  // dimension with room, or room left over by the previous one.
  while (getSingleIterationCompressInfo(working, stepShape, stepPerm)) {
    composed = PermutationUtils::composePermutations(composed, stepPerm);
    working = stepShape;
    applied = true;
  }
  if (applied) {
    compressedShape = std::move(working);
    perm = std::move(composed);
  }
  return applied;
}

bool TTRemapOps::getCompressInfo(const TTShape& shape, TTShape& compressedShape, SlotPermutation& perm)
{
  TimerSection timer("TTRemapOps::getCompressInfo");
  TTShape key(shape);
  key.removeDuplications();
  key.clearUnknowns();
  {
    // The plan is copied out while the lock is held, since an append by another thread may
    // reallocate the vector and invalidate entry. The block ends the lock before the costly
    // computation below.
    std::lock_guard<std::mutex> lock(cacheMutex);
    for (const CompressionCacheEntry& entry : compressionCache) {
      if (entry.key != key)
        continue;
      // Layouts that do not compress are cached as well, so a repeated request for one is answered
      // without a new search, and the outputs stay untouched.
      if (entry.compressible) {
        compressedShape = entry.compressedShape;
        perm = entry.perm;
      }
      return entry.compressible;
    }
  }
  // Computed without the lock: threads that miss on one layout at once compute equal plans and
  // each appends one; lookups find the first.
  CompressionCacheEntry entry;
  entry.key = key;
  entry.compressible = getMultiIterationsCompressInfo(shape, entry.compressedShape, entry.perm);
  if (entry.compressible) {
    compressedShape = entry.compressedShape;
    perm = entry.perm;
  }
  std::lock_guard<std::mutex> lock(cacheMutex);
  // The outputs were copied before this move empties entry. The result is read from back() with
  // the lock still held, so it is the element just appended.
  compressionCache.push_back(std::move(entry));
  return compressionCache.back().compressible;
}

CTileTensor TTRemapOps::getCompress(const CTileTensor& ctt)
{
  TimerSection timer("TTRemapOps::getCompress");
  ctt.validatePacked();
  TTShape compressedShape;
  SlotPermutation perm;
  if (!getCompressInfo(ctt.getShape(), compressedShape, perm))
    return ctt;
  CTileTensor res(ctt.getHeContext());
  TTPermutator(ctt, perm, compressedShape, 1).getPermutation(res, "TTRemapOps::getCompress");
  return res;
}

CTileTensor TTRemapOps::getUncompress(const CTileTensor& ctt, const TTShape& uncompressedShape)
{
  TimerSection timer("TTRemapOps::getUncompress");
  ctt.validatePacked();
  TTShape compressedShape;
  SlotPermutation perm;
  // Looks up the plan by the uncompressed layout, the same one getCompress used, so the two
  // directions agree slot by slot.
  if (!getCompressInfo(uncompressedShape, compressedShape, perm))
    return ctt;
  const TTShape& shape = ctt.getShape();
  always_assert(shape.getIncompleteTileSizesAndInterleaved() == compressedShape.getIncompleteTileSizesAndInterleaved());
  always_assert(shape.getOriginalSizes() == compressedShape.getOriginalSizes());
  always_assert(shape.getTileSizes() == uncompressedShape.getTileSizes());
  // Each step enlarges the original size of its destination dimension, so equal sizes would mean
  // that ctt is still in the uncompressed layout.
  always_assert(shape.getOriginalSizes() != uncompressedShape.getOriginalSizes());
  // The plan numbers its uncompressed slots over the layout without duplications and unknown
  // flags, so the target must have that form too.
  TTShape target(uncompressedShape);
  target.clearUnknowns();
  target.removeDuplications();
  CTileTensor res(ctt.getHeContext());
  // Reversing swaps the slots of each pair, so values travel from the compressed slot back to the
  // original one.
  TTPermutator(ctt, PermutationUtils::getReversedPermutation(perm), target, 1)
      .getPermutation(res, "TTRemapOps::getUncompress");
  return res;
}

} // namespace orvane
