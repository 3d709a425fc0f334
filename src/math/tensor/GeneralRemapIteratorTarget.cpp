/*
 * Splits each index of a driver dimension into digits, one for every wrapped dimension in its
 * group, and forwards them to the wrapped iterator. The constructor ensures that groups name
 * existing dimensions and share none, so no two driver dimensions move the same target. Neither
 * the constructor nor set calls validate, which has to be called separately to check the sizes.
 */
#include "math/tensor/GeneralRemapIteratorTarget.h"

#include "hebase/utils/PrintUtils.h"

#include <stdexcept>
#include <string>

namespace orvane {

GeneralRemapIteratorTarget::GeneralRemapIteratorTarget(TensorIterator& wrapped,
                                                       const std::vector<std::vector<int>>& dimMap)
    : WrappingTensorIteratorTarget(wrapped), dimMap(dimMap)
{
  const int order = wrapped.getNumDims();
  std::vector<bool> seen(order, false);
  for (const std::vector<int>& group : dimMap)
    for (int t : group) {
      if (t >= 0 && t < order && seen[t])
        throw std::invalid_argument("Map  contains a duplicate target dimension " + std::to_string(t));
      if (t < 0 || t >= order)
        throw std::invalid_argument("The dimension map names the target dimension " + std::to_string(t) +
                                    ", outside the " + std::to_string(order) + " target dimensions (0 to " +
                                    std::to_string(order - 1) + ")");
      seen[t] = true;
    }
}

void GeneralRemapIteratorTarget::validate(const std::vector<int>& srcShape) const
{
  if (dimMap.size() != srcShape.size())
    throw std::runtime_error("Mapping dim has " + std::to_string(dimMap.size()) + " dimensions, source shape has " +
                             std::to_string(srcShape.size()) + " dimensions");
  long long product = 1;
  for (int s : srcShape)
    product *= s;
  if (product != wrapped.getTotalSize())
    throw std::runtime_error("Trying to map a tensor with " + std::to_string(product) + " elements to a tensor with " +
                             std::to_string(wrapped.getTotalSize()) + " elements");
  const std::vector<int>& wrappedShape = wrapped.getShape();
  for (std::size_t i = 0; i < dimMap.size(); ++i) {
    long long groupSize = 1;
    for (int t : dimMap[i])
      groupSize *= wrappedShape[t];
    // An empty group has size 1 and so fits only a driver dimension of size 1.
    if (groupSize != srcShape[i])
      throw std::runtime_error("Input dim " + std::to_string(i) + " has size " + std::to_string(srcShape[i]) +
                               ", and is mapped to dimensions " + vectorToString(dimMap[i], false, false) +
                               " having a total size of " + std::to_string(groupSize));
  }
}

void GeneralRemapIteratorTarget::set(int d, int value)
{
  const std::vector<int>& group = dimMap.at(d);
  if (group.empty())
    return;
  // A single target receives the value as it is, without the remainder taken below.
  if (group.size() == 1) {
    wrapped.set(group[0], value);
    return;
  }
  const std::vector<int>& wrappedShape = wrapped.getShape();
  // Digits are taken from the last dimension backwards. For wrapped sizes 3 and 4 and value 7, the
  // last dimension gets 7 % 4 = 3 and the first gets 7 / 4 = 1.
  for (std::size_t k = group.size(); k-- > 0;) {
    const int t = group[k];
    const int size = wrappedShape.at(t);
    wrapped.set(t, value % size);
    value /= size;
  }
}

} // namespace orvane
