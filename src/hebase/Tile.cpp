/*
 * Reduces rotation offsets, keeping their sign: for b = 8, -10 becomes -2.
 */
#include "hebase/Tile.h"

#include "hebase/utils/MathUtils.h"

namespace orvane {

int Tile::mod(int a, int b)
{
  if (a >= b)
    return MathUtils::mod(a, b);
  if (a > -b)
    return a;
  const int r = MathUtils::mod(a, b);
  return r == 0 ? 0 : r - b;
}

} // namespace orvane
