/*
 * Precomputes, for a complete shape, which tensor element each tile slot holds, then fills tiles
 * by looking those indexes up. The constructor walks the shape once with TTIterator and records
 * the largest index it meets. Both fillTile overloads go through one template, which compares that
 * maximum with the tensor's size before it reads elements without further checks.
 */
#include "math/tile/TTTileMapping.h"

#include "math/tensor/ComplexTensor.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/TTIterator.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace orvane {

TTTileMapping::TTTileMapping(const TTShape& shapeVal) : shape(shapeVal)
{
  TTIterator it(shape);
  const int numSlots = shape.getNumSlotsInTile();
  mapping.resize(shape.getNumUsedTiles());
  do {
    std::vector<int>& entry = mapping.at(it.getExternalPos());
    // Slots that the walk does not report as used keep -1, which fillTileImpl turns into 0.
    entry.assign(numSlots, -1);
    do {
      if (it.isUsed()) {
        entry[it.getInternalPos()] = it.getOriginalPos();
        maxIndex = std::max(maxIndex, it.getOriginalPos());
      }
    } while (it.nextInTile());
  } while (it.nextTile());
  for (std::vector<int>& entry : mapping)
    entry.shrink_to_fit();
  mapping.shrink_to_fit();
}

int64_t TTTileMapping::getMemoryUsage() const
{
  // The cast comes first so that the whole product is 64-bit: 16777216 tiles of 32768 slots take
  // 2199023255552 bytes, far beyond an int.
  return static_cast<int64_t>(shape.getNumUsedTiles()) * shape.getNumSlotsInTile() * 4;
}

template <typename T, typename Tensor>
void TTTileMapping::fillTileImpl(std::vector<T>& vals, const Tensor& t, int tileIndex) const
{
  const std::vector<int>& entry = mapping.at(tileIndex);
  const std::size_t n = entry.size();
  if (t.order() < 2 || maxIndex < 0) {
    // Checked access: order 0 accepts index 0 only, order 1 checks the range.
    vals.assign(n, T(0));
    for (std::size_t i = 0; i < n; ++i)
      if (entry[i] >= 0)
        vals[i] = t.at(entry[i]);
    return;
  }
  // One comparison covers the whole table: with maxIndex 11 the tensor needs at least 12 elements.
  // It also guarantees that element 0, whose address is taken below, exists.
  if (maxIndex >= t.size())
    throw std::out_of_range("The tensor has " + std::to_string(t.size()) + " elements, the shape " + shape.toString() +
                            " needs " + std::to_string(maxIndex + 1));
  // Every slot is written, so a vector reused from the previous tile needs no clearing.
  vals.resize(n);
  const T* src = &t.at(0);
  const int* idx = entry.data();
  T* dst = vals.data();
  for (std::size_t i = 0; i < n; ++i)
    dst[i] = idx[i] >= 0 ? src[idx[i]] : T(0);
}

void TTTileMapping::fillTile(std::vector<double>& vals, const DoubleTensor& t, int tileIndex) const
{
  fillTileImpl(vals, t, tileIndex);
}

void TTTileMapping::fillTile(std::vector<std::complex<double>>& vals, const ComplexTensor& t, int tileIndex) const
{
  fillTileImpl(vals, t, tileIndex);
}

} // namespace orvane
