/*
 * Walks an N-dimensional shape like a counter whose digits have different bases. Construction
 * computes the step of each dimension, then the list of dimensions able to move; an advance
 * increments the fastest of them and carries into the next on a wrap. Index and flat position
 * change together by that step, so neither is recomputed during a walk. Clamping shortens the
 * list, a reset restores it, and index changes are passed on to the attached target.
 */
#include "math/tensor/TensorIterator.h"

#include "hebase/utils/MathUtils.h"
#include "hebase/utils/PrintUtils.h"

#include <stdexcept>
#include <string>

namespace orvane {

TensorIterator::TensorIterator(const std::vector<int>& shape, bool colMajor)
    : shape(shape), colMajor(colMajor), indices(shape.size(), 0)
{
  calcDimSteps();
  calcScanDims();
}

void TensorIterator::calcDimSteps()
{
  const int n = getNumDims();
  dimSteps.assign(n, 0);
  dimMaxOffsets.assign(n, 0);
  int step = 1;
  for (int k = 0; k < n; ++k) {
    const int d = colMajor ? k : n - 1 - k;
    dimSteps[d] = step;
    // What a wrap to 0 subtracts from the position. Shape {2,3,4} in column-major order gives
    // steps {1,2,6}, offsets {1,4,18} and total 24.
    dimMaxOffsets[d] = (shape[d] - 1) * step;
    step *= shape[d];
  }
  totalSize = step;
}

// Must run again whenever the clamps change, because next() follows this list without looking at
// them.
void TensorIterator::calcScanDims()
{
  const int n = getNumDims();
  scanDims.clear();
  for (int k = 0; k < n; ++k) {
    const int d = colMajor ? k : n - 1 - k;
    if (canMove(d))
      scanDims.push_back(d);
  }
}

void TensorIterator::set(int dim, int value)
{
  if (dim < 0 || dim >= getNumDims())
    throw std::out_of_range("Dim " + std::to_string(dim) + " out of range");
  // Comes before the clamp test, so a clamped dimension accepts the value it already holds.
  if (indices[dim] == value)
    return;
  if (!clamped.empty() && clamped[dim])
    throw std::runtime_error("Cannot set value to clamped dim " + std::to_string(dim));
  pos += (value - indices[dim]) * dimSteps[dim];
  indices[dim] = value;
  if (target != nullptr)
    target->set(dim, value);
}

bool TensorIterator::nextDim(int dim)
{
  if (!clamped.empty() && clamped.at(dim))
    return false;
  if (shape.at(dim) < 2)
    return false;
  return nextDimImpl(dim);
}

bool TensorIterator::nextFromDim(int dim)
{
  always_assert(isValid());
  const int n = getNumDims();
  const int step = colMajor ? 1 : -1;
  // Dimensions faster than dim keep their indices; false means that the ones tried have all
  // wrapped to 0.
  for (int d = dim; d >= 0 && d < n; d += step)
    if (canMove(d) && nextDimImpl(d))
      return true;
  return false;
}

void TensorIterator::reset()
{
  const bool hadClamps = !clamped.empty();
  // The clamps go first, since set() throws for a clamped dimension whose index is not 0.
  clamped.clear();
  for (int d = 0; d < getNumDims(); ++d)
    set(d, 0);
  if (hadClamps)
    calcScanDims();
}

void TensorIterator::setPos(int p)
{
  if (!clamped.empty())
    throw std::runtime_error("Setting flat index to a clamped iterator not supported");
  if (p < 0 || p >= totalSize)
    throw std::out_of_range("Position " + std::to_string(p) + " out of range");
  pos = p;
  const int n = getNumDims();
  for (int k = 0; k < n; ++k) {
    const int d = colMajor ? k : n - 1 - k;
    // The remainder is this index and the quotient carries the slower ones: column-major {2,3} at
    // position 5 gives 5 % 2 = 1, then 2 % 3 = 2.
    indices[d] = p % shape[d];
    p /= shape[d];
    if (target != nullptr)
      target->set(d, indices[d]);
  }
}

void TensorIterator::clamp(int dim, int value)
{
  if (clamped.empty())
    clamped.assign(shape.size(), false);
  if (dim < 0 || dim >= getNumDims())
    throw std::out_of_range("Dim " + std::to_string(dim) + " out of range");
  if (clamped[dim]) {
    if (indices[dim] == value)
      return;
    throw std::invalid_argument("Can't clamp dim " + std::to_string(dim) + " to " + std::to_string(value) +
                                ", it is already clamped to a different value " + std::to_string(indices[dim]));
  }
  set(dim, value);
  // Marked after set(), which refuses to move a clamped dimension.
  clamped[dim] = true;
  calcScanDims();
}

void TensorIterator::setTarget(TensorIteratorTarget& newTarget)
{
  target = &newTarget;
  for (int d = 0; d < getNumDims(); ++d)
    target->set(d, indices[d]);
}

void TensorIterator::debugPrint(std::ostream& out) const
{
  out << "TensorIterator for " << shape << std::endl;
  out << "\tCurrent indices: " << indices << std::endl;
  out << "\tPos: " << pos;
  if (!clamped.empty()) {
    out << std::endl << "\tClamped:";
    for (bool c : clamped)
      out << " " << PrintUtils::boolToString(c);
  }
}

std::ostream& operator<<(std::ostream& out, const TensorIterator& it)
{
  it.debugPrint(out);
  return out;
}

} // namespace orvane
