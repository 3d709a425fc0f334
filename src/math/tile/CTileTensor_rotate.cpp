// Rotations of CTileTensor along one dimension: after rotating dim by n, index i holds what index
// i + n held. A dimension in one tile rotates each tile by n strides; an interleaved one moves
// every tile to a new position and rotates it by its own offset.
#include "math/tile/CTileTensor.h"

#include "hebase/utils/MathUtils.h"

#include <utility>

namespace orvane {

void CTileTensor::rotateAlongDim(int dim, int n) { pseudoRotateAlongDim(dim, n, true); }

void CTileTensor::pseudoRotateAlongDim(int dim, int n, bool real)
{
  validatePacked();
  shape.allowDimPacking(dim, {BASIC_TILING_METHOD, INTERLEAVED_TILING_METHOD}, {UNKNOWN_UNUSED_SLOTS_DIM_FLAG},
                        "pseudoRotateAlongDim");
  if (n == 0)
    return;
  const TTDim& d = shape.getDim(dim);
  if (!d.isInterleaved() && d.getExternalSize() != 1)
    shape.reportError(
        "pseudo-rotation failed: When the rotated dimension is not interleaved, it must have an external size of 1",
        dim);
  pseudoRotateAlongInterleavedDim(dim, n, real);
}

CTileTensor CTileTensor::getPseudoRotateAlongDim(int dim, int n, bool real) const
{
  CTileTensor res(*this);
  res.pseudoRotateAlongDim(dim, n, real);
  return res;
}

bool CTileTensor::isRealRotate(int dim) const
{
  shape.validateDimExists(dim);
  return shape.getDim(dim).getNumUnusedSlots() == 0 && shape.isFirstNonDegenerateTileDim(dim);
}

void CTileTensor::pseudoRotateAlongInterleavedDim(int dim, int n, bool real)
{
  if (real && !isRealRotate(dim))
    shape.reportError("Real rotation is only supported when dim is the first non-trivial dimension and it doesn't "
                      "contain any unused slots.",
                      dim);
  const int external = shape.getDim(dim).getExternalSize();
  if (n % external == 0) {
    rotateTilesAlongDim(dim, n / external);
    return;
  }
  std::vector<int> targets;
  std::vector<int> offsets;
  prepareRotateOffsets(targets, offsets, dim, n);
  doRotations(targets, offsets);
}

void CTileTensor::rotateTilesAlongDim(int dim, int k)
{
  const int r = k * shape.getRotateOffsetOfDim(dim);
  forEachTile([r](CTile& t) { t.rotate(r); });
}

void CTileTensor::prepareRotateOffsets(std::vector<int>& targets, std::vector<int>& offsets, int dim, int n) const
{
  const std::vector<int>& extents = tiles.getExtents();
  const std::vector<uint64_t> strides = tiles.getStrides();
  const int count = tiles.size();
  targets.assign(count, 0);
  offsets.assign(count, 0);
  const int external = shape.getDim(dim).getExternalSize();
  const int stride = shape.getRotateOffsetOfDim(dim);
  // Old element e = jE + i (tile i, slot j) ends at element e - n: tile (i - n) mod E, slot
  // j + floor((i - n) / E); a rotation by -floor((i - n) / E) strides moves slot j there.
  for (int p = 0; p < count; ++p) {
    const int i = static_cast<int>((static_cast<uint64_t>(p) / strides[dim]) % static_cast<uint64_t>(extents[dim]));
    const int t = i - n;
    targets[p] = p + (MathUtils::mod(t, external) - i) * static_cast<int>(strides[dim]);
    offsets[p] = (t < 0 ? MathUtils::integerDivisionCeil(-t, external) : -(t / external)) * stride;
  }
}

void CTileTensor::doRotations(const std::vector<int>& targets, const std::vector<int>& offsets)
{
  // The rotated tiles are computed into the new array first; the tiles that only move are moved
  // after that succeeded, so a failing rotation leaves every tile where it was.
  TileArray<CTile> fresh;
  fresh.reset(tiles.getExtents(), CTile(*he));
  const int slots = shape.getNumSlotsInTile();
  std::vector<int> rotated;
  for (int p = 0; p < tiles.size(); ++p)
    if (offsets[p] % slots != 0)
      rotated.push_back(p);
  detail::runTileLoop(static_cast<int>(rotated.size()), shouldParallelize(), [&](int k) {
    const int p = rotated[k];
    CTile moved(tiles[p]);
    moved.rotate(offsets[p]);
    fresh[targets[p]] = std::move(moved);
  });
  for (int p = 0; p < tiles.size(); ++p)
    if (offsets[p] % slots == 0)
      fresh[targets[p]] = std::move(tiles[p]);
  tiles.swap(fresh);
}

} // namespace orvane
