#pragma once

#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

namespace orvane {

/// FlatIndexDetails names one slot of a tile tensor: the flat index of its tile (dimension 0
/// fastest over the external sizes) and its index inside the tile (last dimension fastest).
struct FlatIndexDetails
{
  int32_t tileIndex = 0;
  int32_t indexInTile = 0;

  FlatIndexDetails() = default;
  FlatIndexDetails(int32_t tileIndex, int32_t indexInTile) : tileIndex(tileIndex), indexInTile(indexInTile) {}

  /// Orders by tile index, then by index in tile.
  bool operator<(const FlatIndexDetails& other) const
  {
    return tileIndex != other.tileIndex ? tileIndex < other.tileIndex : indexInTile < other.indexInTile;
  }
  bool operator==(const FlatIndexDetails& other) const
  {
    return tileIndex == other.tileIndex && indexInTile == other.indexInTile;
  }
  bool operator!=(const FlatIndexDetails& other) const { return !(*this == other); }
};

/// Writes "Tile index: t, index in tile: s".
std::ostream& operator<<(std::ostream& out, const FlatIndexDetails& details);

/// SlotPermutation is a list of slot moves, each a pair (destination slot, source slot).
using SlotPermutation = std::vector<std::pair<FlatIndexDetails, FlatIndexDetails>>;

} // namespace orvane
