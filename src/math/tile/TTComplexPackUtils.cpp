#include "math/tile/TTComplexPackUtils.h"

#include <stdexcept>

namespace orvane {

void TTComplexPackUtils::validateDimValues(const TTDim& dim)
{
  if (!dim.getIsComplexPacked())
    return;
  if (dim.isInterleaved())
    throw std::invalid_argument("complex-packing currently does not support the interleaved mode");
  if (dim.getNumDuplicated() == 1) {
    if (dim.getOriginalSize() >= 1 && dim.getOriginalSize() % 2 == 1)
      throw std::invalid_argument("complex-packing currently supports only even number of values");
  } else if (dim.getNumDuplicated() % 2 != 0) {
    throw std::invalid_argument("complex-packing currently supports only even number of duplicated values");
  }
}

bool TTComplexPackUtils::isCompatible(const TTDim& a, const TTDim& b, ActionType actionType)
{
  const bool ca = a.getIsComplexPacked();
  const bool cb = b.getIsComplexPacked();
  if (!ca && !cb)
    return true;
  switch (actionType) {
  case ADDITIVE_ACTION_TYPE: return ca && cb;
  case MULTIPLICATIVE_ACTION_TYPE: {
    if (ca == cb)
      return false;
    const TTDim& packed = ca ? a : b;
    const TTDim& other = ca ? b : a;
    return packed.getNumDuplicated() < 2 && other.isFullyDuplicated();
  }
  default: return false;
  }
}

} // namespace orvane
