#pragma once

// An independent model of the slot walk of a (non-diagonalized) tile-tensor shape, computed
// from the layout rules by plain counting, to check TTIterator and TTTileMapping against.

#include "math/tile/TTShape.h"

#include <vector>

namespace orvane::test {

/// SlotRef is what one slot of one tile holds.
struct SlotRef
{
  int tile;                 // flat tile index, dimension 0 fastest
  int slot;                 // flat slot index in the tile, last dimension fastest
  bool used;                // every dimension's logical index lies below its logical size
  bool unknown;             // some dimension with unknown unused slots lies outside
  int original;             // flat original index (dimension 0 fastest); -1 when unused
  int imaginary;            // flat original index of the imaginary part of a complex-packed slot
  std::vector<int> logical; // logical index along every dimension (doubled if complex packed)
};

/// Returns every slot of every tile, tiles in flat order, slots in flat order.
inline std::vector<SlotRef> referenceWalk(const TTShape& shape)
{
  const int n = shape.getNumDims();
  std::vector<int> tile(n), ext(n), orig(n), logical(n), factor(n), stride(n);
  std::vector<bool> inter(n), unknown(n);
  int complexOffset = 0;
  for (int d = 0; d < n; ++d) {
    const TTDim& dim = shape.getDim(d);
    tile[d] = dim.getTileSize();
    ext[d] = dim.getExternalSize();
    orig[d] = dim.getOriginalSize();
    logical[d] = dim.getNumDuplicated() > 1 ? dim.getNumDuplicated() : dim.getOriginalSize();
    factor[d] = dim.getIsComplexPacked() ? 2 : 1;
    inter[d] = dim.isInterleaved();
    unknown[d] = dim.getAreUnusedSlotsUnknown();
    stride[d] = d == 0 ? 1 : stride[d - 1] * orig[d - 1];
    if (dim.getIsComplexPacked() && complexOffset == 0)
      complexOffset = stride[d];
  }
  const int numTiles = shape.getNumUsedTiles();
  const int numSlots = shape.getNumSlotsInTile();
  std::vector<SlotRef> res;
  std::vector<int> e(n), s(n);
  for (int t = 0; t < numTiles; ++t) {
    for (int rest = t, d = 0; d < n; ++d) {
      e[d] = rest % ext[d];
      rest /= ext[d];
    }
    for (int k = 0; k < numSlots; ++k) {
      for (int rest = k, d = n - 1; d >= 0; --d) {
        s[d] = rest % tile[d];
        rest /= tile[d];
      }
      SlotRef r{t, k, true, false, 0, 0, std::vector<int>(n)};
      for (int d = 0; d < n; ++d) {
        const int l = (inter[d] ? e[d] + s[d] * ext[d] : e[d] * tile[d] + s[d]) * factor[d];
        r.logical[d] = l;
        if (l >= logical[d]) {
          r.used = false;
          r.unknown = r.unknown || unknown[d];
        } else if (orig[d] >= 2) {
          r.original += l * stride[d];
        }
      }
      if (!r.used)
        r.original = -1;
      r.imaginary = r.used ? r.original + complexOffset : -1;
      res.push_back(r);
    }
  }
  return res;
}

} // namespace orvane::test
