/*
 * Cuts index ranges out of chosen dimensions of a tensor and derives the resulting shape. The
 * three lists are parallel: entry i of each describes one cut, and they are saved and loaded in
 * the same order.
 */
#include "ai/tc/nodes/SliceNode.h"

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/OrvaneTimer.h"

#include <climits>
#include <cstdint>

namespace orvane {

std::streamoff SliceNode::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  TcNode::save(stream);
  BinIoUtils::writeDimIntVector(stream, starts);
  BinIoUtils::writeDimIntVector(stream, ends);
  BinIoUtils::writeDimIntVector(stream, axes);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff SliceNode::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  TcNode::load(stream);
  std::vector<int> loadedStarts = BinIoUtils::readDimIntVector(stream, MAX_LOADED_WEIGHT_SHAPE_DIMS);
  std::vector<int> loadedEnds = BinIoUtils::readDimIntVector(stream, MAX_LOADED_WEIGHT_SHAPE_DIMS);
  // This is the last read, so axes can be assigned directly; the other two lists wait in locals
  // until it succeeds.
  axes = BinIoUtils::readDimIntVector(stream, MAX_LOADED_WEIGHT_SHAPE_DIMS);
  starts = std::move(loadedStarts);
  ends = std::move(loadedEnds);
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

std::shared_ptr<TcNode> SliceNode::cloneWithoutWeights() const { return std::make_shared<SliceNode>(*this); }

void SliceNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  const NnDataShape& in = inputShapes.at(0);
  std::vector<int> sizes = in.getDimSizes();
  // Dimensions not listed keep their size: sizes {4, 10} with start 2, end 7 and axis 1 become {4,
  // 5}. The at() calls turn a short list or a bad axis, negative ones included, into an exception.
  for (std::size_t i = 0; i < axes.size(); ++i) {
    // Subtracted in 64 bits because an int difference can overflow, for example INT_MAX - (-1).
    const int64_t size = static_cast<int64_t>(ends.at(i)) - starts.at(i);
    // A size beyond the int range is as invalid as a negative one: the shape refuses both.
    sizes.at(axes[i]) = size > INT_MAX || size < INT_MIN ? -1 : static_cast<int>(size);
  }
  outputShape = in.copyWithNewDimSizes(sizes);
}

DoubleTensor SliceNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  OrvaneTimer timer("SliceNode::tcComputeForwardPlain");
  return inputs.at(0).getMultiDimSlice(starts, ends, axes);
}

} // namespace orvane
