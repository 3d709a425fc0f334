/*
 * Joins two tensors along one axis and splits the gradient back the same way. Validation resolves
 * the axis, checks that the other dimensions agree and derives the joined shape; the forward and
 * backward passes then rely on that stored axis, so validation has to come first.
 */
#include "ai/tc/nodes/ConcatNode.h"

#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/OrvaneTimer.h"

#include <climits>
#include <cstdint>
#include <stdexcept>

namespace orvane {

std::streamoff ConcatNode::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  BinaryOpNode::save(stream);
  BinIoUtils::writeInt32(stream, axis);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff ConcatNode::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  BinaryOpNode::load(stream);
  axis = BinIoUtils::readInt32(stream);
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

std::shared_ptr<TcNode> ConcatNode::cloneWithoutWeights() const { return std::make_shared<ConcatNode>(*this); }

void ConcatNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  // The resolved axis is written back to the field because the shape checks below and both passes
  // use it directly as an index.
  axis = validateAxis(axis);
  const NnDataShape& s0 = inputShapes.at(0);
  const NnDataShape& s1 = inputShapes.at(1);
  bool same = s0.getOrder() == s1.getOrder();
  // The loop stops at the first mismatch and is skipped when the orders differ, so s1 is never
  // indexed beyond its own order.
  for (int d = 0; same && d < s0.getOrder(); ++d)
    same = d == axis || s0.getDimSize(d) == s1.getDimSize(d);
  if (!same)
    throw std::runtime_error("The two inputs of Concat layer must be of the same shape along the non-concatenated "
                             "axis, received inputs " +
                             s0.toString(VERBOSITY_REGULAR) + " and " + s1.toString(VERBOSITY_REGULAR) + " with axis " +
                             std::to_string(axis));
  // The sum is taken in 64 bits because two valid int sizes, such as 1500000000 each, can exceed
  // INT_MAX. On axis 1, shapes [2, 3, 4] and [2, 5, 4] join to [2, 8, 4].
  const int64_t joinedSize = static_cast<int64_t>(s0.getDimSize(axis)) + s1.getDimSize(axis);
  if (joinedSize > INT_MAX)
    throw std::overflow_error("Concatenated size of node " + getTypeAndNameAsString() +
                              " exceeds the 32-bit integer range");
  NnDataShape joined = s0;
  joined.setDimSize(axis, static_cast<int>(joinedSize));
  outputShape = joined;
}

DoubleTensor ConcatNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  OrvaneTimer timer("ConcatNode::tcComputeForwardPlain");
  DoubleTensor res = inputs.at(0);
  res.putSlice(axis, -1, inputs.at(1));
  return res;
}

std::vector<DoubleTensor> ConcatNode::tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                             const std::vector<DoubleTensor>& inputs) const
{
  OrvaneTimer timer("ConcatNode::tcComputeBackwardPlain");
  std::vector<DoubleTensor> res;
  // The offset runs along the axis in input order, matching the forward join: sizes 3 and 5 take
  // the slices starting at 0 and 3.
  int offset = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const int length = inputs.at(i).getDimSize(axis);
    res.push_back(outputGradient.getSlice(axis, offset, length));
    offset += length;
    always_assert(res.at(i).getShape() == inputs.at(i).getShape());
  }
  return res;
}

} // namespace orvane
