/*
 * Combines tiles as they arrive; count decides whether a push seeds output or is folded into it.
 */
#include "math/functions/SimpleCTileReducer.h"

#include "hebase/CTile.h"

namespace orvane {

SimpleCTileReducer::~SimpleCTileReducer() = default;

void SimpleCTileReducer::push(const CTile& tile)
{
  if (count == 0)
    output = tile;
  else
    runReduce(output, tile);
  ++count;
}

} // namespace orvane
