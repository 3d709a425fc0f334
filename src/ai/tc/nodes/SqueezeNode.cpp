/*
 * Removes size-1 dimensions from a tensor, with the work split between validation and the forward
 * pass. Validation turns the requested axes into normalised ones, derives the output shape and
 * stores both; the forward pass then squeezes a copy of its input by the stored axes.
 */
#include "ai/tc/nodes/SqueezeNode.h"

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/OrvaneTimer.h"
#include "math/tensor/DoubleTensorOperators.h"

#include <algorithm>
#include <stdexcept>

namespace orvane {

std::streamoff SqueezeNode::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  TcNode::save(stream);
  BinIoUtils::writeDimIntVector(stream, axes);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff SqueezeNode::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  TcNode::load(stream);
  // Fields must be read in the order save writes them: the base body, then the axes.
  axes = BinIoUtils::readDimIntVector(stream, MAX_LOADED_WEIGHT_SHAPE_DIMS);
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

std::shared_ptr<TcNode> SqueezeNode::cloneWithoutWeights() const { return std::make_shared<SqueezeNode>(*this); }

void SqueezeNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const NnDataShape& in = inputShapes.at(0);
  const std::vector<int>& sizes = in.getDimSizes();
  const bool batchFree = !in.getModelSpecifiedFixedBatchSize();
  const std::string batchMessage = "Illegal axis 0 for squeeze, cannot squeeze the batch dimension";
  // The batch axis is refused before its unknown size meets the size-1 check.
  const int order = in.getOrder();
  // Both spellings of the batch axis are caught: for a 4-D input, 0 and -4.
  if (batchFree && std::any_of(axes.begin(), axes.end(), [order](int a) { return a == 0 || a == -order; }))
    throw std::runtime_error(batchMessage);
  std::vector<int> normalised = DoubleTensorOperators::modifySqueezeAxes(axes, sizes);
  // An empty list passes the first check, yet normalising it selects every size-1 dimension, which
  // may include the batch.
  if (batchFree && std::find(normalised.begin(), normalised.end(), 0) != normalised.end())
    throw std::runtime_error(batchMessage);
  NnDataShape res = in.copyWithNewDimSizes(DoubleTensorOperators::getSqueezeOutputShape(normalised, sizes));
  // The node's axes are replaced only after the output shape has been built, so a refusal leaves
  // them as they were.
  axes = std::move(normalised);
  outputShape = res;
}

DoubleTensor SqueezeNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  OrvaneTimer timer("SqueezeNode::tcComputeForwardPlain");
  DoubleTensor res = inputs.at(0);
  DoubleTensorOperators::squeeze(res, axes);
  return res;
}

} // namespace orvane
