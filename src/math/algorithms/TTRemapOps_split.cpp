// Splitting a dimension into two (by tile rotations, or by metadata only) and merging two back.
#include "math/algorithms/TTRemapOps.h"

#include "hebase/utils/AssertError.h"
#include "hebase/utils/PrintUtils.h"
#include "math/algorithms/PermutationUtils.h"
#include "math/tensor/TensorIterator.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

namespace {

// splitTileAt returns the flat index of the tile at cords with coordinate dim replaced by index.
int splitTileAt(const std::vector<int>& external, std::vector<int> cords, int dim, int index)
{
  // The coordinates were taken by value, so the caller's iterator position is not disturbed.
  cords[dim] = index;
  return PermutationUtils::cordsToFlat(external, cords, true);
}

// splitProduct returns the product of the entries (1 for none), in 64 bits.
int64_t splitProduct(const std::vector<int>& v)
{
  int64_t res = 1;
  for (int x : v)
    res *= x;
  return res;
}

} // namespace

// Turns the d / e tiles along srcDimInd into indexes of dstDimInd, packing m of them into one tile
// by rotating and adding. With d = 12, e = 4 and m = 2, tile 0 starts target tile 0, tile 1 is
// rotated to index 1 of it, and tile 2 starts target tile 1.
void TTRemapOps::splitDimensionExcessLogical(CTileTensor& ctt, int srcDimInd, int dstDimInd)
{
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  shape.allowDimPacking(srcDimInd, {BASIC_TILING_METHOD}, {}, "splitDimensionExcessLogical");
  shape.allowDimPacking(dstDimInd, {BASIC_TILING_METHOD}, {}, "splitDimensionExcessLogical");
  const TTDim& srcDim = shape.getDim(srcDimInd);
  const TTDim& dstDim = shape.getDim(dstDimInd);
  const int d = srcDim.getOriginalSize();
  const int e = srcDim.getTileSize();
  // One tile already covers the source dimension, so there is no excess to move and ctt stays as
  // it is.
  if (e >= d)
    return;
  // A partly filled last tile would make d / e round down and lose its elements.
  always_assert_msg(srcDim.getOriginalSize() % srcDim.getTileSize() == 0, "src dim must not have unused slots");
  always_assert_msg(dstDim.getOriginalSize() == 1, "Dst dim must have original size 1");
  // Other tiles are added onto indexes 1 and up of this dimension, so an unknown value there would
  // be mixed into their elements.
  always_assert_msg(!dstDim.getAreUnusedSlotsUnknown(), "Dst dim must not have unknown slots");

  const int numTiles = d / e;
  const int m = dstDim.getTileSize();
  // A rotation by a multiple of the stride of dstDimInd carries the slots at its high indexes
  // into the next index of an earlier dimension, and the tile's last slots to its first: an
  // unknown value there would land on an element.
  if (m > 1)
    for (int i = 0; i < shape.getNumDims(); ++i)
      if (i != srcDimInd && i != dstDimInd)
        shape.allowDimPacking(i, {BASIC_TILING_METHOD, INTERLEAVED_TILING_METHOD},
                              {COMPLEX_PACKED_DIM_FLAG, FULLY_DUPLICATED_DIM_FLAG, CUSTOM_DUPLICATED_DIM_FLAG},
                              "splitDimensionExcessLogical");

  TTShape newShape(shape);
  newShape.getDim(srcDimInd).setOriginalSize(e);
  newShape.getDim(dstDimInd).setOriginalSize(numTiles);
  const int stride = shape.getRotateOffsetOfDim(dstDimInd);
  const std::vector<int> oldExternal = shape.getExternalSizes();
  const std::vector<int> newExternal = newShape.getExternalSizes();

  CTileTensor res(ctt.getHeContext(), newShape);
  std::vector<bool> filled(newShape.getNumUsedTiles(), false);
  std::vector<int> groupExternal = oldExternal;
  // The iterator visits each group of tiles that differ only along srcDimInd once; the inner loop
  // walks the group itself.
  groupExternal[srcDimInd] = 1;
  TensorIterator it(groupExternal, true);
  do {
    const std::vector<int>& cords = it.getIndices();
    for (int i = 0; i < numTiles; ++i) {
      const CTile& tile = ctt.getTileByFlatIndex(splitTileAt(oldExternal, cords, srcDimInd, i));
      const int target = splitTileAt(newExternal, cords, dstDimInd, i / m);
      CTile& dest = res.getTileByFlatIndexImpl(target);
      // Within a group i ascends, so the first tile to arrive at a target has i % m equal to 0 and
      // is copied without a rotation; later ones are added to it.
      if (!filled[target]) {
        dest = tile;
        filled[target] = true;
        continue;
      }
      CTile moved(tile);
      // The negative amount carries index 0 of dstDimInd to index i % m.
      moved.rotate(-(i % m) * stride);
      dest.add(moved);
    }
  } while (it.next());
  res.internalSetPacked();
  // The shape references may point into ctt, so it is replaced only after their last use.
  ctt = std::move(res);
}

// Element (s, t) of source and destination goes to index s * numDst + t of the merged dimension.
// With 8 destination elements in tiles of 4 and 3 source indexes, the merged size is 24 in 6
// tiles; output tile 3 is input tile 1 (3 % 2) rotated by one stride (3 / 2).
void TTRemapOps::specialMergeDimensions(CTileTensor& ctt, int srcDimInd, int dstDimInd)
{
  if (dstDimInd >= srcDimInd)
    throw std::runtime_error("Currently only dstDimInd<srcDimInd allowed");
  ctt.validatePacked();
  const TTShape& shape = ctt.getShape();
  shape.allowDimPacking(srcDimInd, {BASIC_TILING_METHOD}, {}, "specialMergeDimensions");
  shape.allowDimPacking(dstDimInd, {BASIC_TILING_METHOD}, {}, "specialMergeDimensions");
  const TTDim& srcDim = shape.getDim(srcDimInd);
  const TTDim& dstDim = shape.getDim(dstDimInd);
  // Unused slots at the end of the destination would become gaps between the merged runs.
  always_assert_msg(dstDim.getOriginalSize() % dstDim.getTileSize() == 0, "dst dim must not have unused slots");
  // With a single tile along the source, its indexes are all slots of that tile, so a rotation
  // alone can bring each one to index 0.
  always_assert_msg(srcDim.getExternalSize() == 1, "Source dim must have external size 1");
  const int numSrc = srcDim.getOriginalSize();
  if (numSrc == 1)
    return;

  const int numDst = dstDim.getOriginalSize();
  const int dstExternal = dstDim.getExternalSize();
  TTShape newShape(shape);
  newShape.getDim(dstDimInd).setOriginalSize(numSrc * numDst);
  // The rotated copies still hold the other source indexes in slots beyond index 0, so those slots
  // are declared unknown instead of being masked away.
  newShape.getDim(srcDimInd).setOriginalSize(1).setAreUnusedSlotsUnknown(true);
  const int stride = shape.getRotateOffsetOfDim(srcDimInd);
  const std::vector<int> oldExternal = shape.getExternalSizes();

  CTileTensor res(ctt.getHeContext(), newShape);
  TensorIterator it(newShape.getExternalSizes(), true);
  do {
    std::vector<int> cords = it.getIndices();
    const int u = cords[dstDimInd];
    cords[srcDimInd] = 0;
    CTile& dest = res.getTileByFlatIndexImpl(it.getPos());
    dest = ctt.getTileByFlatIndex(splitTileAt(oldExternal, cords, dstDimInd, u % dstExternal));
    // Index u div E of srcDimInd comes to index 0.
    if (u / dstExternal > 0)
      dest.rotate((u / dstExternal) * stride);
  } while (it.next());
  res.internalSetPacked();
  ctt = std::move(res);
}

// Moves no data: the equal products keep the slots where they are and only their description
// changes. A dimension of size 32 with tile size 8 can become logical sizes {8, 4} with tile sizes
// {2, 4}, which still gives 4 tiles.
void TTRemapOps::splitDimensionTile(CTileTensor& ctt, int dim, const std::vector<int>& newLogicalShape,
                                    const std::vector<int>& newTileShape)
{
  always_assert(newTileShape.size() == newLogicalShape.size());
  always_assert(newTileShape.size() > 1);
  const TTShape& shape = ctt.getShape();
  shape.allowDimPacking(dim, {BASIC_TILING_METHOD}, {}, "splitDimensionTile");
  const TTDim& old = shape.getDim(dim);
  if (splitProduct(newLogicalShape) != old.getOriginalSize())
    shape.reportError("Cannot split this dimension to logical sizes " + vectorToString(newLogicalShape), dim);
  if (splitProduct(newTileShape) != old.getTileSize())
    shape.reportError("Cannot split this dimension to tile sizes " + vectorToString(newTileShape), dim);
  // Each later dimension must fit exactly in one tile, so that the first alone spans several tiles
  // and the tile count is kept.
  for (size_t i = 1; i < newTileShape.size(); ++i)
    if (newTileShape[i] != newLogicalShape[i])
      throw std::invalid_argument("New tile shape must equal new logical shape for all but first dimension");

  // The first new dimension takes the place of dim, the others follow it.
  TTShape newShape(shape);
  newShape.getDim(dim) = TTDim(newLogicalShape[0], newTileShape[0]);
  // Ascending i puts each new dimension directly behind the one inserted before it.
  for (size_t i = 1; i < newTileShape.size(); ++i)
    newShape.insertDimAt(TTDim(newLogicalShape[i], newTileShape[i]), dim + static_cast<int>(i));
  ctt.internalChangeMetadata(newShape);
}

} // namespace orvane
