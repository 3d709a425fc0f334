#pragma once

// Builders shared by the tile layout tests.

#include "math/tile/TTDim.h"
#include "math/tile/TTShape.h"

#include <vector>

namespace orvane::test {

/// Returns a shape of the given dimensions, in order.
inline TTShape shapeOf(const std::vector<TTDim>& dims)
{
  TTShape s;
  for (const TTDim& d : dims)
    s.addDim(d);
  return s;
}

/// Returns a dimension whose single value fills a tile of tileSize slots (*/tileSize).
inline TTDim fullyDuplicated(int tileSize)
{
  TTDim d(1, tileSize);
  d.duplicate();
  return d;
}

/// Returns an interleaved dimension with the given external size.
inline TTDim interleavedDim(int originalSize, int tileSize, int externalSize, bool unknown = false)
{
  TTDim d(originalSize, tileSize, 1, unknown, true);
  d.setInterleavedExternalSize(externalSize);
  return d;
}

} // namespace orvane::test
