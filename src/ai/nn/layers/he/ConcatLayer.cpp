/*
 * Joins two encrypted tensors along one packed dimension and splits the gradient back along it.
 * The dimension is held in concatDim, which stays -1 until init derives it from the node's axis or
 * load restores it. deduceInfo plans how the other operand is permuted into the stable operand's
 * layout, getNewTileLayoutForOther relaxes that layout along concatDim, and performBinaryOp then
 * joins the operands in node order.
 */
#include "ai/nn/layers/he/ConcatLayer.h"

#include "ai/tc/nodes/ConcatNode.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/algorithms/TTRemapOps.h"
#include "math/tile/CTileTensor.h"

namespace orvane {

ConcatLayer::ConcatLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : BinaryOpLayer(he, nnContext, layerIndex)
{
  type = CONCAT_NODE;
}

std::shared_ptr<HeLayer> ConcatLayer::shallowClone() const { return std::make_shared<ConcatLayer>(*this); }

std::streamoff ConcatLayer::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  BinaryOpLayer::save(stream);
  BinIoUtils::writeDimInt(stream, concatDim);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff ConcatLayer::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  const std::shared_ptr<HeLayer> copy = shallowClone();
  BinaryOpInfo loadedInfo;
  int loadedIndexOfOther = -1;
  readBinaryOpBody(stream, *copy, loadedInfo, loadedIndexOfOther);
  // Read before the base body is taken over, so a failure here leaves this layer untouched; the
  // assignments come after the last read.
  const int loadedConcatDim = BinIoUtils::readDimInt(stream);
  takeBinaryOpBody(*copy, std::move(loadedInfo), loadedIndexOfOther);
  concatDim = loadedConcatDim;
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

void ConcatLayer::init(const TcNode& node)
{
  BinaryOpLayer::init(node);
  // The axis counts original dims while tile tensors are addressed by packed ones, hence the
  // translation, made after the base init has run.
  concatDim = getOutputLayout().origToPackedDim(dynamic_cast<const ConcatNode&>(getTcNode()).axis);
}

BinaryOpInfo ConcatLayer::deduceInfo(const TcNode& node, const std::vector<TensorDimensionMapping>& inputLayouts) const
{
  // The index is 0 or 1, so 1 - k selects the remaining input as the stable one.
  const int k = dynamic_cast<const BinaryOpNode&>(node).getIndexOfOther();
  const TensorDimensionMapping& otherLayout = inputLayouts.at(k);
  const TensorDimensionMapping& stableLayout = inputLayouts.at(1 - k);
  always_assert(otherLayout.getOrigOrder() == stableLayout.getOrigOrder());
  BinaryOpInfo res;
  // Indexed by the stable input's packed dim and holding the other input's packed dim; -1 stays
  // where no original dim lands. If stable packs original dims 0, 1, 2 at 2, 0, 1 and other packs
  // them at 0, 1, 2, the result is {1, 2, 0}.
  res.permToApplyOnOther.assign(stableLayout.getOrder(), -1);
  for (int i = 0; i < stableLayout.getOrigOrder(); ++i)
    res.permToApplyOnOther.at(stableLayout.origToPackedDim(i)) = otherLayout.origToPackedDim(i);
  res.outputLayout = stableLayout;
  return res;
}

TTShape ConcatLayer::getNewTileLayoutForOther() const
{
  TTShape res = BinaryOpLayer::getNewTileLayoutForOther();
  TTDim& dim = res.getDim(concatDim);
  // dim refers into res, so its tile size and interleaving are copied to fresh before the
  // assignment overwrites them. The original size is left open at -1 because the other input may
  // have, say, 5 entries here against 3 in the stable one.
  TTDim fresh(-1, dim.getTileSize());
  fresh.setInterleaved(dim.isInterleaved(), 1);
  dim = fresh;
  return res;
}

int ConcatLayer::getConsumedDepth() const { return 1; }

void ConcatLayer::performBinaryOp(CTileTensor& other, const CTileTensor& stable, int indexOfOther) const
{
  TimerSection timer("ConcatLayer::performBinaryOp");
  always_assert(concatDim != -1);
  // other is both an operand and the destination. When it is input 1 the stable tensor goes first,
  // otherwise other does, so the result follows node order whichever input was chosen as stable.
  other = indexOfOther == 1 ? TTRemapOps::getConcatenate(stable, other, concatDim)
                            : TTRemapOps::getConcatenate(other, stable, concatDim);
}

void ConcatLayer::backward(const CTileTensor& outputGradient, const CTensors& inputs,
                           std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  TimerSection timer("ConcatLayer::backward");
  validateInitWeights();
  validateInputs(inputs);
  always_assert(inputs.size() == 2);
  // The slices below are handed back without rescaling or reordering, so both inputs must share
  // the output's scale and the other input must not have been rearranged.
  always_assert(getTcNode().getInputScaleFactors().at(0) == getTcNode().getOutputScaleFactor());
  always_assert(getTcNode().getInputScaleFactors().at(1) == getTcNode().getOutputScaleFactor());
  always_assert(!shouldReorderDimsAndModifyTileLayoutOfOther());
  const int s0 = inputs[0]->getShape().getDim(concatDim).getOriginalSize();
  const int s1 = inputs[1]->getShape().getDim(concatDim).getOriginalSize();
  std::vector<std::shared_ptr<CTileTensor>> res(inputs.size());
  res[0] = std::make_shared<CTileTensor>(outputGradient.getSlice(concatDim, 0, s0));
  // The second slice starts where the first ends: with sizes 3 and 5, input 0 gets entries 0 to 2
  // and input 1 gets the 5 entries from 3 on.
  res[1] = std::make_shared<CTileTensor>(outputGradient.getSlice(concatDim, s0, s1));
  inputGradients = std::move(res);
}

} // namespace orvane
