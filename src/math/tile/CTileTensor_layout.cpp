// Layout changes of CTileTensor: clearing unknown slots, merging and reordering dimensions,
// adding and removing trivial dimensions. Apart from clearUnknowns they rewrite the shape and
// move whole tiles; the slots inside every tile keep their meaning.
#include "math/tile/CTileTensor.h"

#include "hebase/HeContext.h"
#include "hebase/LevelCheck.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"

#include <stdexcept>
#include <utility>

namespace orvane {

void CTileTensor::clearUnknowns()
{
  TimerSection timer("CTileTensor::clearUnknowns");
  validatePacked();
  // A tensor without unknown slots returns here and keeps its level.
  if (!shape.containsUnknownUnusedSlots())
    return;
  // The product by a mask of ones consumes the level (after its own automatic bootstrapping).
  if (!he->getAutomaticBootstrapping())
    LevelCheck::require(*he, getChainIndex(), 1, "CTileTensor.clear_unknowns");
  multiplyScalar(1.0);
}

void CTileTensor::internalChangeMetadata(const TTShape& newShape)
{
  // Tiles are neither created nor dropped here: they keep their flat order and only the extents
  // around them change, for example from [2,1,3] to [2,3]. Both counts are compared before the
  // reshape, so a mismatch stops while tiles and shape still agree.
  always_assert(shape.getNumUsedTiles() == newShape.getNumUsedTiles());
  always_assert(shape.getNumUsedTiles() == tiles.size());
  tiles.reshape(newShape.getExternalSizes());
  commitShape(newShape);
}

// Merges the half-open range from startDim up to but excluding endDim, so 1 and 3 merge dimensions
// 1 and 2. No ciphertext is computed on; only the description of the slots changes.
void CTileTensor::flatten(int startDim, int endDim)
{
  TimerSection timer("CTileTensor::flatten");
  validatePacked();
  if (endDim <= startDim)
    throw std::runtime_error("In flatten, startDim must be < endDim");
  // A range of one dimension is already flat and returns before the packing checks below.
  if (endDim == startDim + 1)
    return;
  int tileSize = 1;
  bool allInterleaved = true;
  bool allFullyDuplicated = true;
  bool allClean = true;
  for (int d = startDim; d < endDim; ++d) {
    shape.allowDimPacking(d, {BASIC_TILING_METHOD, INTERLEAVED_TILING_METHOD},
                          {UNKNOWN_UNUSED_SLOTS_DIM_FLAG, FULLY_DUPLICATED_DIM_FLAG, CUSTOM_DUPLICATED_DIM_FLAG},
                          "flatten");
    const TTDim& dim = shape.getDim(d);
    // With one value per dimension, each has a single tile along it, and so has the merged
    // dimension. That keeps the tile count which internalChangeMetadata asserts.
    if (dim.getOriginalSize() != 1)
      shape.reportError("The flattened dimensions must all be of original size 1", d);
    tileSize *= dim.getTileSize();
    allInterleaved = allInterleaved && dim.isInterleaved();
    allFullyDuplicated = allFullyDuplicated && dim.isFullyDuplicated();
    allClean = allClean && dim.getNumDuplicated() <= 1 && !dim.getAreUnusedSlotsUnknown();
  }
  // The merged slots are describable only when every part holds one value followed by zeros, or
  // every part is fully duplicated. Merging a fully duplicated part of tile size 4 with an
  // unduplicated one of tile size 2 gives 8 slots that are neither, so they are declared unknown.
  const bool unknown = !(allClean || allFullyDuplicated);
  TTShape res;
  for (int d = 0; d < startDim; ++d)
    res.addDim(shape.getDim(d));
  // A merged tile size of 1 has no unused slots, hence the extra condition on the unknown flag.
  res.addDim(TTDim(1, tileSize, allFullyDuplicated ? tileSize : 1, unknown && tileSize > 1, allInterleaved, false));
  for (int d = endDim; d < shape.getNumDims(); ++d)
    res.addDim(shape.getDim(d));
  internalChangeMetadata(res);
}

void CTileTensor::flattenFullDims(int startDim, int endDim)
{
  TimerSection timer("CTileTensor::flattenFullDims");
  validatePacked();
  if (endDim <= startDim)
    throw std::runtime_error("In flatten, startDim must be < endDim");
  if (endDim == startDim + 1)
    return;
  int tileSize = 1;
  int originalSize = 1;
  for (int d = startDim; d < endDim; ++d) {
    shape.allowDimPacking(d, {BASIC_TILING_METHOD}, {UNKNOWN_UNUSED_SLOTS_DIM_FLAG}, "flatten");
    const TTDim& dim = shape.getDim(d);
    // Only the first dimension may span several tiles or end partly filled. Otherwise the merged
    // dimension would have gaps between its values, or need a different order of tiles.
    if (d > startDim && dim.getExternalSize() > 1)
      shape.reportError("All flattened dimensions after the first one must have external size 1", d);
    if (d > startDim && dim.getNumUnusedSlots() > 0)
      shape.reportError("All flattened dimensions after the first one must have no unused slots", d);
    tileSize *= dim.getTileSize();
    originalSize *= dim.getOriginalSize();
  }
  TTShape res;
  for (int d = 0; d < startDim; ++d)
    res.addDim(shape.getDim(d));
  // Sizes multiply: a first dimension of 5 values in tiles of 4, merged with a full one of 8 in
  // tiles of 8, becomes 40 values in tiles of 32, still 2 tiles. The unknown flag comes from the
  // first dimension alone, since the others have no unused slots.
  res.addDim(TTDim(originalSize, tileSize, 1, shape.getDim(startDim).getAreUnusedSlotsUnknown(), false, false));
  for (int d = endDim; d < shape.getNumDims(); ++d)
    res.addDim(shape.getDim(d));
  internalChangeMetadata(res);
}

void CTileTensor::reorderDims(const std::vector<int>& dimOrder)
{
  TimerSection timer("CTileTensor::reorderDims");
  validatePacked();
  if (shape.isDiagonalized())
    shape.reportError("Currently reordering dims of  a diagonal shape is not supported", -1);
  const int n = shape.getNumDims();
  if (static_cast<int>(dimOrder.size()) != n)
    throw std::runtime_error("Reordering dimensions: the order lists " + std::to_string(dimOrder.size()) +
                             " dimensions, the tensor has " + std::to_string(n) + "; list each dimension once");
  // The shape's own reordering refuses an order that is not a permutation.
  TTShape res(shape);
  // Done on a copy, so a refused order leaves the tensor as it was.
  res.reorderDims(dimOrder);
  // Dimensions of tile size above 1 keep their relative order: the slots inside a tile stay.
  int expected = 0;
  // For tile sizes 4, 1, 8 the order 1, 0, 2 passes: 1 is skipped, 0 matches, then expected moves
  // past 1 to match 2. The order 2, 1, 0 throws at once, as 2 arrives where 0 is expected.
  for (int d : dimOrder) {
    if (shape.getDim(d).getTileSize() == 1)
      continue;
    while (expected < n && shape.getDim(expected).getTileSize() == 1)
      ++expected;
    if (d != expected)
      throw std::runtime_error("The relative order of dimensions with tile size > 1 is not the same as in dimOrder.");
    ++expected;
  }

  const std::vector<int> oldExtents = tiles.getExtents();
  const std::vector<uint64_t> oldStrides = tiles.getStrides();
  std::vector<int> newExtents(n);
  for (int i = 0; i < n; ++i)
    newExtents[i] = oldExtents[dimOrder[i]];
  // The tile at new position p is the old tile at q with q[dimOrder[i]] = p[i].
  std::vector<CTile> moved;
  moved.reserve(tiles.size());
  TensorIterator it(newExtents, true);
  for (int k = 0; k < tiles.size(); ++k) {
    // With old extents [2,3] and order 1, 0 the new extents are [3,2], and new position (2,1)
    // resolves to the old tile at (1,2).
    uint64_t q = 0;
    for (int i = 0; i < n; ++i)
      q += oldStrides[dimOrder[i]] * static_cast<uint64_t>(it.getIndices()[i]);
    // The order is a permutation, so each old tile is reached exactly once and no moved-from tile
    // is read again.
    moved.push_back(std::move(tiles[static_cast<int>(q)]));
    it.next();
  }
  tiles.assign(newExtents, std::move(moved));
  commitShape(res);
}

void CTileTensor::addDim(int dim)
{
  // A dimension of original size 1 and tile size 1 adds an extent of 1, so the tile count and the
  // slots stay the same and no level is spent.
  TTShape res(shape);
  res.addDim(TTDim(1, 1), dim);
  tiles.reshape(res.getExternalSizes());
  commitShape(res);
}

void CTileTensor::removeDim(int dim)
{
  shape.validateDimExists(dim);
  const TTDim& d = shape.getDim(dim);
  // Both sizes being 1 means a single tile along the dimension, so dropping its extent loses no
  // tile and shifts no slot.
  if (d.getOriginalSize() != 1 || d.getTileSize() != 1)
    shape.reportError("Cannot remove dimension: it must have original size 1 and tile size 1.", -1);
  TTShape res(shape);
  res.removeDim(dim);
  tiles.reshape(res.getExternalSizes());
  commitShape(res);
}

void CTileTensor::setDimInterleaved(int dim, bool interleaved)
{
  // Only switching interleaving on is refused for the first two dimensions of a diagonalized
  // shape; switching it off passes.
  if ((dim == 0 || dim == 1) && shape.isDiagonalized() && interleaved)
    shape.reportError("Setting interleaved is not supported for first and second dimensions of a diagonalized shapes",
                      -1);
  shape.validateDimExists(dim);
  if (shape.getDim(dim).getOriginalSize() != 1)
    throw std::runtime_error("Dim tile size must be 1.");
  TTShape res(shape);
  res.getDim(dim).setInterleaved(interleaved, 1);
  tiles.reshape(res.getExternalSizes());
  commitShape(res);
}

CTileTensor CTileTensor::getFlatten(int startDim, int endDim) const
{
  CTileTensor res(*this);
  res.flatten(startDim, endDim);
  return res;
}

CTileTensor CTileTensor::getClearUnknowns() const
{
  CTileTensor res(*this);
  res.clearUnknowns();
  return res;
}

} // namespace orvane
