#pragma once

#include "hebase/CTile.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TileLoop.h"

#include <utility>
#include <vector>

namespace orvane::detail {

/// Returns the number of tiles c stores (the product of its tile extents; 0 when it holds none).
inline int storedTileCount(const CTileTensor& c)
{
  const std::vector<int>& extents = c.getTilesExtents();
  if (extents.empty())
    return 0;
  int n = 1;
  for (int e : extents)
    n *= e;
  return n;
}

/// Returns the number of tiles the shape of c uses, bounded by the tiles it stores.
inline int usedTileCount(const CTileTensor& c)
{
  const int used = c.getShape().getNumUsedTiles();
  const int stored = storedTileCount(c);
  return used < stored ? used : stored;
}

/// mapTilesCommitted applies op to copies of the tiles 0 .. n - 1 of c in one tile loop (parallel
/// when c.shouldParallelize()), then puts the results in place of the tiles. When an iteration
/// throws, its exception reaches the caller after the loop and c keeps all its tiles. A
/// complex-packed c is refused first: a function of a slot is a function of a complex number,
/// not of its two elements.
template <class F>
void mapTilesCommitted(CTileTensor& c, int n, F&& op)
{
  c.getShape().refuseComplexPacking("function evaluation");
  std::vector<CTile> out(static_cast<size_t>(n), CTile(c.getHeContext()));
  runTileLoop(n, c.shouldParallelize(), [&](int i) {
    out[i] = c.getTileByFlatIndex(i);
    op(out[i]);
  });
  for (int i = 0; i < n; ++i)
    c.getTileByFlatIndexImpl(i) = std::move(out[i]);
}

/// mapTilesCommitted over every tile c stores.
template <class F>
void mapAllTilesCommitted(CTileTensor& c, F&& op)
{
  mapTilesCommitted(c, storedTileCount(c), std::forward<F>(op));
}

} // namespace orvane::detail
