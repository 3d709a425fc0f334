#pragma once

#include <cstddef>
#include <vector>

namespace orvane {

/// TensorIteratorTarget receives the index changes of a driving TensorIterator: set(dim, value)
/// means that the driver's dimension dim now has index value.
class TensorIteratorTarget
{
public:
  virtual ~TensorIteratorTarget() = default;

  /// Tells the target that the driver's dimension dim now has index value.
  virtual void set(int dim, int value) = 0;

  /// Calls set(i, indexes[i]) for every i in increasing order.
  void setIndexes(const std::vector<int>& indexes)
  {
    for (std::size_t i = 0; i < indexes.size(); ++i)
      set(static_cast<int>(i), indexes[i]);
  }
};

} // namespace orvane
