/*
 * Stores, restores and validates the axis settings shared by the reducing nodes. Validation
 * rewrites axis in place, and later computations use that value.
 */
#include "ai/tc/nodes/ReduceNode.h"

#include "hebase/utils/BinIoUtils.h"

#include <stdexcept>

namespace orvane {

std::streamoff ReduceNode::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  TcNode::save(stream);
  BinIoUtils::writeDimInt(stream, axis);
  BinIoUtils::writeBool(stream, keepDims);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff ReduceNode::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  TcNode::load(stream);
  // Held in a local until keepDims has been read, so a failed read changes neither field.
  const int loadedAxis = BinIoUtils::readDimInt(stream);
  keepDims = BinIoUtils::readBool(stream);
  axis = loadedAxis;
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

void ReduceNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  // Must come before the size edits, which use axis directly as a position.
  axis = validateAxis(axis);
  const NnDataShape& in = inputShapes.at(0);
  std::vector<int> sizes = in.getDimSizes();
  // For sizes {8, 3, 5} and axis 1, keepDims gives {8, 1, 5}, and dropping gives {8, 5}. Dropping
  // an axis of a 2D input leaves one dimension and is refused below.
  if (keepDims)
    sizes.at(axis) = 1;
  else
    sizes.erase(sizes.begin() + axis);
  if (sizes.size() < 2)
    throw std::runtime_error("Cannot reduce a tensor of shape " + in.toString(VERBOSITY_REGULAR) +
                             " and not keep the reduced dim, tensor must be at least 2D");
  outputShape = in.copyWithNewDimSizes(sizes);
}

} // namespace orvane
