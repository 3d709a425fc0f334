#include "math/algorithms/FlatIndexDetails.h"

namespace orvane {

std::ostream& operator<<(std::ostream& out, const FlatIndexDetails& details)
{
  return out << "Tile index: " << details.tileIndex << ", index in tile: " << details.indexInTile;
}

} // namespace orvane
