/*
 * Splits a flat source position into its column-major indices and rebuilds from them a position in
 * each of two broadcast shapes, using steps computed once at construction. A dimension of size 1
 * adds nothing to its position.
 */
#include "math/tensor/TensorProjector.h"

#include <stdexcept>

namespace orvane {

TensorProjector::TensorProjector(const std::vector<int>& srcShape, const std::vector<int>& shape1,
                                 const std::vector<int>& shape2)
    : srcShape(srcShape), shape1(shape1), shape2(shape2)
{
  if (shape1.size() != srcShape.size() || shape2.size() != srcShape.size())
    throw std::invalid_argument("Internal error: mismatching sizes");
  int step1 = 1;
  int step2 = 1;
  for (std::size_t d = 0; d < srcShape.size(); ++d) {
    if ((shape1[d] != 1 && shape1[d] != srcShape[d]) || (shape2[d] != 1 && shape2[d] != srcShape[d]))
      throw std::invalid_argument("Internal error: projected tensors are incompatible with src tensor");
    steps1.push_back(step1);
    steps2.push_back(step2);
    step1 *= shape1[d];
    step2 *= shape2[d];
  }
}

void TensorProjector::project(int pos, int& pos1, int& pos2) const
{
  pos1 = 0;
  pos2 = 0;
  // Stops once pos is 0, as the remaining indices are 0 too. Source {2,3} with shapes {2,1} and
  // {1,3}: position 5 has indices 1 and 2, giving pos1 = 1 and pos2 = 2.
  for (std::size_t d = 0; pos > 0 && d < srcShape.size(); ++d) {
    const int digit = pos % srcShape[d];
    pos /= srcShape[d];
    if (digit == 0)
      continue;
    if (shape1[d] != 1)
      pos1 += digit * steps1[d];
    if (shape2[d] != 1)
      pos2 += digit * steps2[d];
  }
}

} // namespace orvane
