/*
 * Reorders tensor dimensions according to perm. Validation proves that perm is a true permutation
 * of the input's dimensions and derives the output shape; the forward pass applies perm and the
 * backward pass applies its inverse. In saved form perm follows the common node body, so save and
 * load both handle the base class first.
 */
#include "ai/tc/nodes/TransposeNode.h"

#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/OrvaneTimer.h"
#include "hebase/utils/PrintUtils.h"

#include <algorithm>
#include <stdexcept>

namespace orvane {

std::streamoff TransposeNode::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  TcNode::save(stream);
  BinIoUtils::writeDimIntVector(stream, perm);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff TransposeNode::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  TcNode::load(stream);
  perm = BinIoUtils::readDimIntVector(stream, MAX_LOADED_WEIGHT_SHAPE_DIMS);
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

std::shared_ptr<TcNode> TransposeNode::cloneWithoutWeights() const { return std::make_shared<TransposeNode>(*this); }

void TransposeNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const NnDataShape& in = inputShapes.at(0);
  const std::string opening = "NN transpose illegal permutation " + vectorToString(perm) + " for tensor of shape " +
                              in.toString(VERBOSITY_REGULAR);
  const int order = in.getOrder();
  if (static_cast<int>(perm.size()) != order)
    throw std::runtime_error(opening + ", permutation and tensor must have the same order");
  // Together with the equal length checked above, finding every dimension proves that each occurs
  // exactly once. For order 3, perm [0, 2, 2] is rejected because dimension 1 is missing.
  for (int i = 0; i < order; ++i)
    if (std::find(perm.begin(), perm.end(), i) == perm.end())
      throw std::runtime_error(opening + ", permutation must include all dimensions, missing dimension " +
                               std::to_string(i));
  if (!in.getModelSpecifiedFixedBatchSize() && perm[0] != 0)
    throw std::runtime_error(opening + ", permutation cannot move the batch dimension (0)");
  // Starting from a copy keeps the other properties of the input shape. Sizes are read from the
  // input, not from the copy being overwritten: [2, 3, 4] with perm [0, 2, 1] gives [2, 4, 3].
  NnDataShape res = in;
  for (int j = 0; j < order; ++j)
    res.setDimSize(j, in.getDimSize(perm[j]));
  outputShape = res;
}

DoubleTensor TransposeNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  OrvaneTimer timer("TransposeNode::tcComputeForwardPlain");
  DoubleTensor res = inputs.at(0);
  res.reorderDims(perm);
  return res;
}

std::vector<DoubleTensor> TransposeNode::tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                                const std::vector<DoubleTensor>& inputs) const
{
  OrvaneTimer timer("TransposeNode::tcComputeBackwardPlain");
  // If output dimension i came from input dimension perm[i], the way back sends perm[i] to i. For
  // perm [1, 2, 0] the loop produces [2, 0, 1].
  std::vector<int> inverse(perm.size());
  for (std::size_t i = 0; i < perm.size(); ++i)
    inverse.at(perm[i]) = static_cast<int>(i);
  always_assert(inputs.size() == 1);
  DoubleTensor res = outputGradient;
  res.reorderDims(inverse);
  return {res};
}

} // namespace orvane
