/*
 * Runs operations on two encrypted inputs by adapting one of them, the other operand, to the tile
 * layout of the stable one. init deduces the broadcasting plan, and info and indexOfOther then
 * steer each later step. In forward the other operand is remapped or copied, both operands are
 * cleared and duplicated where planned, both are bootstrapped if needed, and the concrete layer's
 * performBinaryOp combines them. That order matters: the planned dims are those of the stable
 * layout, so duplication has to follow the remap. Loading is split into a reading and a taking
 * half, which derived layers can reuse around their own fields.
 */
#include "ai/nn/layers/he/BinaryOpLayer.h"

#include "ai/nn/modes/NeuralNetModes.h"
#include "ai/nn/network/NeuralNet.h"
#include "ai/profile/ModelMode.h"
#include "ai/tc/BinaryBroadcastingUtils.h"
#include "ai/tc/NeuralNetContext.h"
#include "ai/tc/nodes/BinaryOpNode.h"
#include "ai/tc/utils/TensorCircuitUtils.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/algorithms/MatrixEvaluator.h"
#include "math/algorithms/TTRemapOps.h"
#include "math/tile/CTileTensor.h"

#include <iostream>

namespace orvane {

BinaryOpLayer::BinaryOpLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : HeLayer(he, nnContext, layerIndex, {})
{}

// ---------------------------------------------------------------- saved form

std::streamoff BinaryOpLayer::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  HeLayer::save(stream);
  // The order base, plan, index is the stream format; readBinaryOpBody must read in the same
  // order.
  info.save(stream);
  BinIoUtils::writeInt32(stream, indexOfOther);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

void BinaryOpLayer::readBinaryOpBody(std::istream& stream, HeLayer& copy, BinaryOpInfo& loadedInfo,
                                     int& loadedIndexOfOther) const
{
  // Qualified to bypass virtual dispatch: the copy has the concrete layer's type, so a plain load
  // call would enter the override that is already running.
  copy.HeLayer::load(stream);
  loadedInfo.load(stream);
  loadedIndexOfOther = BinIoUtils::readInt32(stream);
}

void BinaryOpLayer::takeBinaryOpBody(HeLayer& copy, BinaryOpInfo&& loadedInfo, int loadedIndexOfOther)
{
  // Does no reading, so a derived load can first read its own trailing fields and call this once
  // nothing in the stream can fail any more.
  takeLoadedBase(copy);
  info = std::move(loadedInfo);
  indexOfOther = loadedIndexOfOther;
}

std::streamoff BinaryOpLayer::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  const std::shared_ptr<HeLayer> copy = shallowClone();
  BinaryOpInfo loadedInfo;
  int loadedIndexOfOther = -1;
  readBinaryOpBody(stream, *copy, loadedInfo, loadedIndexOfOther);
  takeBinaryOpBody(*copy, std::move(loadedInfo), loadedIndexOfOther);
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

// ---------------------------------------------------------------- initialisation

void BinaryOpLayer::init(const TcNode& node)
{
  initCommonInfo(node, true);
  indexOfOther = dynamic_cast<const BinaryOpNode&>(getTcNode()).getIndexOfOther();
  // Needs the inputLayouts that initCommonInfo provides, and must come before any plan query,
  // since those read info.
  info = deduceInfo(node, inputLayouts);
  validateInputShapesInInit();
  // The operands are combined tile by tile, so their tile sizes must agree; the mode that flattens
  // strides internally is exempt from the check.
  if (!NeuralNetModes::isConvInternalStrideFlattening(getMode()))
    always_assert(expectedInputsShapes.at(0).getTileSizes() == expectedInputsShapes.at(1).getTileSizes());
  loadWeightsFromPlain(node);
}

TensorDimensionMapping BinaryOpLayer::calculateOutputLayout(const TcNode& node) const
{
  validateInit();
  // Deduces the plan afresh from the node passed in, so the answer does not depend on info having
  // been set.
  return deduceInfo(node, inputLayouts).outputLayout;
}

const BinaryOpInfo& BinaryOpLayer::getInfo() const
{
  validateInit();
  return info;
}

TTShape BinaryOpLayer::getNewTileLayoutForOther() const
{
  validateInit();
  // Drops the stable input's original sizes and keeps how tiles are cut and interleaved, so the
  // other operand can retain its own extents, such as a dim of size 1 that is to be broadcast.
  return expectedInputsShapes.at(1 - indexOfOther).getIncompleteTileSizesAndInterleaved();
}

// forward hands this to the bootstrapping checks, so a concrete operation that uses up chain
// indexes must override it with the number it consumes.
int BinaryOpLayer::getConsumedDepth() const { return 0; }

std::map<int, int> BinaryOpLayer::getUsedTiles() const
{
  validateInitWeights();
  return {};
}

std::map<int, int> BinaryOpLayer::getUsedConstantTiles() const
{
  validateInitWeights();
  return {};
}

std::pair<int64_t, int64_t> BinaryOpLayer::getEstimatedMemoryUsageBytes() const
{
  validateInitWeights();
  always_assert(getNeuralNetContext().getNeuralNet().getProfile().getLazyMode() != NONE);
  return getEstimatedMemoryUsageBytesAlwaysAwakeLayer();
}

// ---------------------------------------------------------------- plan queries

bool BinaryOpLayer::shouldReorderDimsAndModifyTileLayoutOfOther() const
{
  validateInit();
  if (expectedInputsShapes.at(0).getNumDims() != expectedInputsShapes.at(1).getNumDims())
    return true;
  // An entry of -1 names no dim of the other input and so moves nothing. {0, -1, 2} needs no
  // remap, while {1, 0, 2} does, as entry 0 already differs from its position.
  const std::vector<int>& perm = info.permToApplyOnOther;
  for (std::size_t i = 0; i < perm.size(); ++i)
    if (perm[i] != static_cast<int>(i) && perm[i] != -1)
      return true;
  // Without a remap the other operand keeps its tiles as they are, so the two tile layouts must
  // already be equal.
  always_assert(expectedInputsShapes.at(0).getIncompleteTileSizesAndInterleaved() ==
                expectedInputsShapes.at(1).getIncompleteTileSizesAndInterleaved());
  return false;
}

// Asks a node built from the type alone, so the answer depends on the kind of operation and not on
// this node's settings.
bool BinaryOpLayer::isMultiplicativeOp() const { return TcNode::constructByType(type)->isMultiplicativeBinaryOp(); }

bool BinaryOpLayer::shouldExplicitlyMultOther() const
{
  // The remap receives otherMultFactor itself, so multiplying again would apply it twice: a factor
  // of 0.5 would act as 0.25.
  if (isMultiplicativeOp() || shouldReorderDimsAndModifyTileLayoutOfOther())
    return false;
  return !MathUtils::isEqual(dynamic_cast<const BinaryOpNode&>(getTcNode()).otherMultFactor, 1.0, 1e-10);
}

// ---------------------------------------------------------------- forward

void BinaryOpLayer::clearAndDupOtherIfNeeded(CTileTensor& other) const
{
  validateInit();
  // The other operand's own shape: after a remap its dim d is the stable layout's dim d.
  const TTShape& shape = other.getShape();
  bool clear = false;
  for (int d : info.dimsToDupInOther)
    clear = clear || shape.getDim(d).getAreUnusedSlotsUnknown();
  // Must precede the duplication, which would otherwise spread unknown slot contents into the
  // copies. One clearing covers the whole tensor, however many dims asked for it.
  if (clear)
    other.clearUnknowns();
  for (int d : info.dimsToDupInOther)
    if (!other.getShape().getDim(d).isFullyDuplicated())
      other.duplicateOverDim(d);
}

void BinaryOpLayer::clearAndDupStableIfNeeded(std::shared_ptr<const CTileTensor>& stable) const
{
  validateInit();
  // Judged by the expected shape, against which forward has already validated the input; unlike
  // the other operand, the stable one has not been remapped since.
  const TTShape& expected = expectedInputsShapes.at(1 - indexOfOther);
  bool clear = false;
  bool duplicate = false;
  for (int d : info.dimsToDupInStable) {
    clear = clear || expected.getDim(d).getAreUnusedSlotsUnknown();
    duplicate = duplicate || !expected.getDim(d).isFullyDuplicated();
  }
  // The usual shared tensor is kept when nothing has to change, which saves copying its
  // ciphertexts.
  if (!clear && !duplicate)
    return;
  auto copy = std::make_shared<CTileTensor>(*stable);
  if (clear)
    copy->clearUnknowns();
  for (int d : info.dimsToDupInStable)
    if (!expected.getDim(d).isFullyDuplicated())
      copy->duplicateOverDim(d);
  // Redirects forward's local pointer to the changed copy; the caller's tensor keeps its contents.
  stable = std::move(copy);
}

CTileTensor BinaryOpLayer::adaptOther(const CTileTensor& other) const
{
  const BinaryOpNode& node = dynamic_cast<const BinaryOpNode&>(getTcNode());
  if (!shouldReorderDimsAndModifyTileLayoutOfOther()) {
    // Even with no remap a copy is needed, because forward goes on to modify this operand and
    // finally returns it as the result.
    CTileTensor res = other;
    if (shouldExplicitlyMultOther())
      res.multiplyScalar(node.otherMultFactor);
    return res;
  }
  const std::vector<int>& perm = info.permToApplyOnOther;
  if (isVerbose())
    std::cout << "   Preprocessing: reordering input " << indexOfOther << " using " << vectorToString(perm)
              << std::endl;
  // A transformer's matrix that only swaps its two matrix dims is transposed along the diagonals.
  if (getMode() == ModelMode::TRANSFORMER_MODE && perm.size() == 3 && perm[0] == 1 && perm[1] == 0 &&
      node.otherMultFactor == 1.0) {
    if (isVerbose())
      std::cout << "TRANSFORMER MODE: diagonal transposing " << indexOfOther << std::endl;
    // No factor is passed to the transposition, which is why this branch requires otherMultFactor
    // to be exactly 1.0. A swap with factor 0.5 takes the general remap below, which applies it.
    MatrixEvaluator evaluator(he, other.getShape().getTileSizes(), true);
    CTileTensor res(he);
    evaluator.transpose(other, res);
    return res;
  }
  // Reorders the dims, changes the tile layout and applies the factor in one call. The target
  // layout comes from a virtual method, so a concrete layer can choose another one.
  CTileTensor res =
      TTRemapOps::getReorderDimsAndModifyTileLayout(other, perm, getNewTileLayoutForOther(), node.otherMultFactor,
                                                    getNeuralNetContext().getConfig().getExtraLowMemory());
  if (isVerbose())
    res.printInfo("      Result", std::cout);
  return res;
}

void BinaryOpLayer::forward(const CTensors& inputs, CTileTensor& output) const
{
  TimerSection timer("BinaryOpLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  // Shares the caller's tensor without copying it. With indexOfOther 1, input 0 is the stable one,
  // and the reverse.
  std::shared_ptr<const CTileTensor> stable = inputs.at(1 - indexOfOther);
  CTileTensor other(he);
  {
    TimerSection preprocessing("preprocessing");
    other = adaptOther(*inputs.at(indexOfOther));
    clearAndDupOtherIfNeeded(other);
    clearAndDupStableIfNeeded(stable);
    // Placed after clearing and duplicating because clearing itself costs a chain index, so what
    // is left for the operation is known just now. The stable operand uses the form that returns a
    // pointer, since it may still be the caller's tensor.
    TensorCircuitUtils::bootstrapIfNeededInPlace(other, getConsumedDepth(), isVerbose());
    stable = TensorCircuitUtils::bootstrapIfNeeded(stable, getConsumedDepth(), isVerbose());
  }
  // The result replaces other, which is then moved out; operand order for a non-commutative
  // operation has to be recovered from indexOfOther.
  performBinaryOp(other, *stable, indexOfOther);
  output = std::move(other);
}

BinaryOpInfo BinaryOpLayer::elementWiseInfo(const TcNode& node, const std::vector<TensorDimensionMapping>& inputLayouts)
{
  // Taken from the node and not from the member, as this static method has no layer state to read.
  const int indexOfOther = dynamic_cast<const BinaryOpNode&>(node).getIndexOfOther();
  const TensorDimensionMapping& stableLayout = inputLayouts.at(1 - indexOfOther);
  const TensorDimensionMapping& otherLayout = inputLayouts.at(indexOfOther);
  const std::vector<int> stableShape = node.inputShapes.at(1 - indexOfOther).getDimSizesWithNonDegenerateBatchSize();
  const std::vector<int> otherShape = node.inputShapes.at(indexOfOther).getDimSizesWithNonDegenerateBatchSize();
  if (stableLayout.isGeneralMapping()) {
    // The general path returns without converting a permutation, so it is limited to inputs whose
    // layouts already coincide.
    always_assert(inputLayouts.at(1 - indexOfOther) == inputLayouts.at(indexOfOther));
    return BinaryBroadcastingUtils::deduceElementWiseInfoForBinGeneralized(stableLayout, stableShape, otherShape);
  }
  BinaryOpInfo res = BinaryBroadcastingUtils::deduceElementWiseInfo(stableLayout, stableShape, otherShape);
  // The planner names original dims, but the remap works on the other input's packed dims. If that
  // input packs original dim 0 as packed dim 1, an entry 0 must become 1, or the remap would move
  // the wrong dim.
  otherLayout.convertPermFromOrigToPacked(res.permToApplyOnOther);
  return res;
}

} // namespace orvane
