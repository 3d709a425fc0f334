/*
 * Compares the number and shapes of given model inputs with what the model expects, throwing on a
 * mismatch and working on a copy of the given shape.
 */
#include "ai/metadata/ModelIoChecks.h"

#include "hebase/utils/PrintUtils.h"
#include "math/tensor/TensorUtils.h"

#include <stdexcept>
#include <string>

namespace orvane {

void ModelIoChecks::validateNumInputs(int32_t numGiven, int32_t numRequired)
{
  if (numGiven != numRequired)
    throw std::runtime_error("The model requires " + std::to_string(numRequired) + " input(s), " +
                             std::to_string(numGiven) + " input(s) given");
}

void ModelIoChecks::validateGivenInputShape(const std::vector<int32_t>& givenShape,
                                            const std::vector<int32_t>& expectedShape, std::optional<int> batchDim)
{
  std::vector<int32_t> shape = givenShape;
  while (shape.size() > expectedShape.size() && shape.back() == 1)
    shape.pop_back();
  // Stops at the first missing size that is not 1, leaving the orders different for the final
  // comparison to refuse. Given [5], expected [5, 1, 1] is filled up, but [5, 1, 3] only reaches
  // [5, 1].
  while (shape.size() < expectedShape.size() && expectedShape[shape.size()] == 1)
    shape.push_back(1);
  if (batchDim.has_value() && *batchDim < static_cast<int>(shape.size())) {
    const int d = *batchDim;
    // A negative index names no dimension of either shape.
    if (d < 0 || d >= static_cast<int>(expectedShape.size()))
      throw std::invalid_argument("Batch dimension " + std::to_string(d) +
                                  " is not a valid dimension in the expected shape " + vectorToString(expectedShape));
    // Copying the expected size makes the batch dimension match whatever was given.
    shape[d] = expectedShape[d];
  }
  TensorUtils::assertShapeEquals(expectedShape, shape, 0);
}

} // namespace orvane
