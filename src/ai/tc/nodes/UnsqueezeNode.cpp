/*
 * Inserts dimensions of size 1 into a tensor without touching its values. Validation turns the
 * requested axes into final output positions and stores them back, and the forward pass uses that
 * stored list, so validation should come first. For input shape [8, 5], axes [1] gives [8, 1, 5].
 */
#include "ai/tc/nodes/UnsqueezeNode.h"

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/OrvaneTimer.h"
#include "math/tensor/DoubleTensorOperators.h"

#include <algorithm>
#include <stdexcept>

namespace orvane {

std::streamoff UnsqueezeNode::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  TcNode::save(stream);
  BinIoUtils::writeDimIntVector(stream, axes);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff UnsqueezeNode::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  TcNode::load(stream);
  axes = BinIoUtils::readDimIntVector(stream, MAX_LOADED_WEIGHT_SHAPE_DIMS);
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

std::shared_ptr<TcNode> UnsqueezeNode::cloneWithoutWeights() const { return std::make_shared<UnsqueezeNode>(*this); }

void UnsqueezeNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const NnDataShape& in = inputShapes.at(0);
  const std::vector<int>& sizes = in.getDimSizes();
  std::vector<int> normalised = DoubleTensorOperators::modifyUnsqueezeAxes(axes, sizes);
  // Tests the normalised list, because only that one holds real output positions; a 0 there would
  // push the batch dimension to second place.
  if (!in.getModelSpecifiedFixedBatchSize() && std::find(normalised.begin(), normalised.end(), 0) != normalised.end())
    throw std::runtime_error("Illegal axis 0 for unsqueeze, cannot unsqueeze before the batch dimension");
  NnDataShape res = in.copyWithNewDimSizes(DoubleTensorOperators::getUnsqueezeOutputShape(normalised, sizes));
  // Stored only after the output shape has been computed, so rejected axes stay as the caller gave
  // them.
  axes = std::move(normalised);
  outputShape = res;
}

DoubleTensor UnsqueezeNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  OrvaneTimer timer("UnsqueezeNode::tcComputeForwardPlain");
  DoubleTensor res = inputs.at(0);
  DoubleTensorOperators::unsqueeze(res, axes);
  return res;
}

} // namespace orvane
