/*
 * Forwards each index change of a driver to the wrapped iterator, shifting one dimension on the
 * way.
 */
#include "math/tensor/OffsettingTensorIteratorTarget.h"

#include "hebase/utils/MathUtils.h"

namespace orvane {

void OffsettingTensorIteratorTarget::set(int d, int value)
{
  if (d == dim)
    value += offset;
  // The wrap follows the shift: value 2 with offset 3 and size 4 becomes 5, then 1.
  if (modulo)
    value = MathUtils::mod(value, wrapped.getShape().at(d));
  wrapped.set(d, value);
}

} // namespace orvane
