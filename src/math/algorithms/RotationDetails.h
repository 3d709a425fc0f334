#pragma once

#include <cstdint>

namespace orvane {

/// RotationDetails names one group of slot moves of a permutation plan: a source tile (its flat
/// index) and the left rotation, in [0, slot count), that brings the group's slots into place.
struct RotationDetails
{
  int32_t srcTileIndex = 0;
  int32_t rotation = 0;

  RotationDetails() = default;
  RotationDetails(int32_t srcTileIndex, int32_t rotation) : srcTileIndex(srcTileIndex), rotation(rotation) {}

  /// Orders by source tile, then by rotation.
  bool operator<(const RotationDetails& other) const
  {
    return srcTileIndex != other.srcTileIndex ? srcTileIndex < other.srcTileIndex : rotation < other.rotation;
  }
};

} // namespace orvane
