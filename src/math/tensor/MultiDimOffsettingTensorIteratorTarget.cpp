/*
 * Adds a fixed offset to the indices of chosen dimensions before passing them to the wrapped
 * iterator. The constructor spreads the offsets into a table with one entry per wrapped dimension,
 * so set finds its entry directly by dimension number.
 */
#include "math/tensor/MultiDimOffsettingTensorIteratorTarget.h"

#include "hebase/utils/MathUtils.h"

namespace orvane {

MultiDimOffsettingTensorIteratorTarget::MultiDimOffsettingTensorIteratorTarget(TensorIterator& wrapped,
                                                                               const std::vector<int>& offsettedDims,
                                                                               const std::vector<int>& _offsets,
                                                                               bool modulo)
    : WrappingTensorIteratorTarget(wrapped), modulo(modulo)
{
  always_assert(offsettedDims.size() == _offsets.size());
  always_assert(!offsettedDims.empty());
  const std::vector<int>& extents = wrapped.getShape();
  dimOffsets.assign(extents.size(), DimOffset());
  for (std::size_t i = 0; i < offsettedDims.size(); ++i) {
    const int dim = offsettedDims[i];
    const int offset = _offsets[i];
    always_assert(dim >= 0);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare" // dim is known non-negative here
    always_assert(dim < extents.size());
#pragma GCC diagnostic pop
    always_assert(offset >= 0);
    always_assert(offset < extents.at(dim));
    dimOffsets[dim] = {offset, true};
  }
}

void MultiDimOffsettingTensorIteratorTarget::set(int d, int value)
{
  const DimOffset& entry = dimOffsets.at(d);
  if (entry.active)
    value += entry.offset;
  // The remainder is taken for dimensions without an offset too. With size 5, offset 3 and value
  // 4, the sum 7 becomes 2; without modulo, 7 is forwarded as it is.
  if (modulo)
    value = MathUtils::mod(value, wrapped.getShape().at(d));
  wrapped.set(d, value);
}

} // namespace orvane
