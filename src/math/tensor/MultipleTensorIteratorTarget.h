#pragma once

#include "math/tensor/TensorIteratorTarget.h"

#include <vector>

namespace orvane {

/// MultipleTensorIteratorTarget fans the driver's changes out to several targets (not owned),
/// in the order they were added.
class MultipleTensorIteratorTarget : public TensorIteratorTarget
{
public:
  MultipleTensorIteratorTarget() = default;

  /// Appends a target; it must outlive this object.
  void addTarget(TensorIteratorTarget& target) { targets.push_back(&target); }

  /// Calls set(d, value) on every target in the order added.
  void set(int d, int value) override
  {
    for (TensorIteratorTarget* t : targets)
      t->set(d, value);
  }

private:
  std::vector<TensorIteratorTarget*> targets;
};

} // namespace orvane
