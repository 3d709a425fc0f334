/*
 * Reshapes a 4-D image shape or tensor to [batch, features]: initialization checks the order and
 * derives the output shape, and the plain forward pass flattens a copy of the data to match. The
 * saved form is the base node's body followed by one byte, so save and load must keep that order.
 * Encrypted execution throws.
 */
#include "ai/tc/nodes/FlattenNode.h"

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/OrvaneTimer.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace orvane {

std::streamoff FlattenNode::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  TcNode::save(stream);
  BinIoUtils::writeBool(stream, performFlatten);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff FlattenNode::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  TcNode::load(stream);
  uint8_t flags = 0;
  // Read as a raw byte, not as a bool, because 2 and 3 carry meaning too: 3 gives performFlatten
  // true plus the tag, 2 gives false plus the tag.
  BinIoUtils::readEndiannessSafe(stream, &flags, sizeof(flags));
  if (flags > 3)
    throw std::runtime_error("Input stream is corrupt. A flatten layer's flags hold the byte " + std::to_string(flags) +
                             " where a saved network holds 0 to 3. The saved data is damaged: give an undamaged copy.");
  performFlatten = (flags & 1) != 0;
  if ((flags & 2) != 0)
    tags.insert(TAG_FILE_RESHAPE);
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

std::shared_ptr<TcNode> FlattenNode::cloneWithoutWeights() const { return std::make_shared<FlattenNode>(*this); }

void FlattenNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const NnDataShape& in = inputShapes.at(0);
  if (in.getOrder() != 4)
    throw std::runtime_error("Flatten layer must have a 4D input, received the following input: " +
                             in.toString(VERBOSITY_REGULAR));
  // A fixed batch is counted in the elements and has to be divided out: [8,3,4,4] has 384 elements
  // and becomes [8,48]. Otherwise the count covers one sample, and 0 marks the open batch size.
  const int elements = in.getNumElements();
  std::vector<int> sizes;
  if (in.getModelSpecifiedFixedBatchSize())
    sizes = {in.getDimSize(0), elements / in.getDimSize(0)};
  else
    sizes = {0, elements};
  outputShape = in.copyWithNewDimSizes(sizes);
}

DoubleTensor FlattenNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  OrvaneTimer timer("FlattenNode::tcComputeForwardPlain");
  DoubleTensor res = inputs.at(0);
  res.flatten(1, false);
  return res;
}

void FlattenNode::stepRunHe(const std::vector<std::shared_ptr<const CTileTensor>>& /*inputs*/,
                            CTileTensor& /*output*/) const
{
  throw std::runtime_error("FlattenNode::stepRunHe not implemented");
}

} // namespace orvane
