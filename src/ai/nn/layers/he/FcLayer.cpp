/*
 * Multiplies an encrypted [batch, features] tensor by a weight matrix, sums over the features and
 * adds a bias. deduceInfo turns the input's packing into a plan, which the rest reads from info:
 * init stores it, initWeights lays out weights and bias by it, and forward and backward take their
 * dims from it. The steps depend on each other in that order, so init must finish before the
 * weights are built, and the weights must exist before running or saving. load goes round init: it
 * reads base fields, plan and sizes into temporaries, recomputes scales and layouts, then replaces
 * the members together.
 */
#include "ai/nn/layers/he/FcLayer.h"

#include "ai/profile/ModelMode.h"
#include "ai/tc/BinaryBroadcastingUtils.h"
#include "ai/tc/nodes/FcNode.h"
#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/MathUtils.h"
#include "math/algorithms/TTRemapOps.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TileTensor.h"

#include <optional>
#include <utility>
#include <vector>

namespace orvane {

namespace {

// fcRequireSingleOutput checks that the weights hold one output: every packed dim but the summed
// one has original size 1.
void fcRequireSingleOutput(const std::shared_ptr<TileTensor>& weights, int sumDim)
{
  // With sumDim 0, original sizes [8, 1, 1] pass, while [8, 3, 1] stops at dim 1 because three
  // outputs are packed there.
  for (int dim = 0; dim < weights->getShape().getNumDims(); ++dim)
    if (dim != sumDim)
      always_assert(weights->getShape().getOriginalSizes().at(dim) == 1);
}

// fcWeightScales returns the scales of the weights (output / input scale) and of the bias (the
// output scale): one per weight slot, the bias's too when absent, as the debug checks compare them.
std::vector<double> fcWeightScales(const TcNode& node)
{
  // The ratio makes the product land on the output scale. With input scale 2 and output scale 8
  // the weights are scaled by 4, so (2x)(4w) = 8xw, and a bias scaled by 8 can be added to it
  // directly.
  const double outputScale = node.getOutputScaleFactor();
  return {outputScale / node.getInputScaleFactors().at(0), outputScale};
}

// fcWeightLayouts returns the mappings of the weights and the bias as the plan info lays them out.
std::vector<TensorDimensionMapping> fcWeightLayouts(const BinaryOpInfo& info, bool transformer)
{
  if (transformer)
    return {TensorDimensionMapping({0, 1, std::nullopt}), TensorDimensionMapping({1, 0, std::nullopt})};
  // The weights lie as permToApplyOnOther placed them: features on the summed dim, outputs on the
  // dim that takes the weights' dim 1; the bias holds the outputs alone.
  const int order = static_cast<int>(info.permToApplyOnOther.size());
  // Dims left unset hold no original dim. A permutation {1, 0, 2} with sumDim 1 gives weights {1,
  // 0, none} and bias {0, none, none}.
  std::vector<std::optional<int>> weightMap(order);
  std::vector<std::optional<int>> biasMap(order);
  for (int p = 0; p < order; ++p)
    if (info.permToApplyOnOther[p] == 1) {
      weightMap[p] = 1;
      biasMap[p] = 0;
    }
  weightMap.at(info.sumDim) = 0;
  return {TensorDimensionMapping(weightMap), TensorDimensionMapping(biasMap)};
}

} // namespace

// The two names create two weight slots, indexed by position throughout: 0 for the weights, 1 for
// the bias. Slot 1 stays null for a node without bias, so test it before use.
FcLayer::FcLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : HeLayer(he, nnContext, layerIndex, {"weights", "bias"})
{
  (void)dynamic_cast<const FcNode&>(getTcNode());
  type = FULLY_CONNECTED_NODE;
}

// The copy goes through HeLayer's copy constructor, which leaves the weight slots null. load
// relies on this to get a blank layer for the same node.
std::shared_ptr<HeLayer> FcLayer::shallowClone() const { return std::make_shared<FcLayer>(*this); }

bool FcLayer::isTransformerMode() const { return getMode() == ModelMode::TRANSFORMER_MODE; }

// ---------------------------------------------------------------- saved form

std::streamoff FcLayer::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  // The base part comes first and also checks that the weights are initialised, so an unready
  // layer writes nothing. load reads the fields in this same order.
  HeLayer::save(stream);
  info.save(stream);
  BinIoUtils::writeDimInt(stream, inputSize);
  BinIoUtils::writeDimInt(stream, outputSize);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff FcLayer::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  // Reading goes into a clone, so a stream that fails halfway leaves this layer as it was.
  const std::shared_ptr<HeLayer> copy = shallowClone();
  copy->HeLayer::load(stream);
  BinaryOpInfo loadedInfo;
  loadedInfo.load(stream);
  const int loadedInputSize = BinIoUtils::readDimInt(stream);
  const int loadedOutputSize = BinIoUtils::readDimInt(stream);
  // The weights' layouts and scales are not saved: they follow from the plan and the node's
  // scales, as initialisation made them; decryptDecode reads them.
  std::vector<double> loadedScales = fcWeightScales(getTcNode());
  std::vector<TensorDimensionMapping> loadedLayouts = fcWeightLayouts(loadedInfo, isTransformerMode());
  // Everything that can fail on bad input or a missing scale has run by now; what follows only
  // moves finished values into place. Keep new reads and checks above this point.
  takeLoadedBase(*copy);
  info = std::move(loadedInfo);
  inputSize = loadedInputSize;
  outputSize = loadedOutputSize;
  weightScales = std::move(loadedScales);
  weightLayouts = std::move(loadedLayouts);
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

// ---------------------------------------------------------------- plan

BinaryOpInfo FcLayer::deduceInfo(const std::vector<TensorDimensionMapping>& layouts) const
{
  const TensorDimensionMapping& inputLayout = layouts.at(0);
  // Three packed dims are the minimum: one for the features, one to receive the outputs and one
  // left for the batch.
  always_assert(inputLayout.getOrder() >= 3);
  always_assert(inputLayout.getOrigOrder() == 2);
  BinaryOpInfo res;

  if (isTransformerMode() && inputLayout.isGeneralMapping()) {
    // The features spread over packed dims 2 and 0; forward merges them into dim 0.
    const TensorDimensionMapping expected = TensorDimensionMapping::createOriginalToPackedGeneral({{}, {2, 0}}, 3);
    always_assert(inputLayout == expected);
    // A fixed plan: the outputs go on dim 1, the sum runs over dim 0, and the weights are
    // duplicated along dim 2, which no longer separates features once forward has merged them.
    res.dimsToDupInStable = {1};
    res.sumDim = 0;
    res.permToApplyOnOther = {0, 1, 2};
    res.dimsToDupInOther = {2};
    res.outputLayout = TensorDimensionMapping::createOriginalToPackedGeneral({{1}}, 3);
    return res;
  }

  // h holds the features (the weights' input dim), o the outputs (the weights' output dim).
  const int h = inputLayout.origToPackedDim(1);
  // The outputs take the lower of dims 0 and 1 that the features do not use: h = 0 gives o = 1,
  // while h = 1 or h = 2 gives o = 0.
  const int o = h == 0 ? 1 : 0;
  res.sumDim = h;
  res.dimsToDupInStable = {o};
  // The -1 entries are those still open when fillPerm is called. For order 3 with h = 1 and o = 0
  // the vector is {1, 0, -1} at that point, and index 2 is the only one unused.
  res.permToApplyOnOther.assign(inputLayout.getOrder(), -1);
  res.permToApplyOnOther.at(h) = 0;
  res.permToApplyOnOther.at(o) = 1;
  MathUtils::fillPerm(res.permToApplyOnOther);
  for (int p = 0; p < inputLayout.getOrder(); ++p)
    if (p != h && p != o)
      res.dimsToDupInOther.push_back(p);
  // The output keeps the input's packing except on two dims: h is emptied by the sum and o now
  // carries the outputs. An input {1, none, 0} has h = 0 and o = 1 and becomes {none, 1, 0}, with
  // the batch still on dim 2.
  std::vector<std::optional<int>> packedToOriginal = inputLayout.getPackedToOrigMapping();
  packedToOriginal.at(h) = std::nullopt;
  packedToOriginal.at(o) = 1;
  res.outputLayout = TensorDimensionMapping(packedToOriginal);
  return res;
}

TensorDimensionMapping FcLayer::calculateOutputLayout(const TcNode& /*node*/) const
{
  // Deduces the plan afresh instead of reading info, so the result does not depend on init having
  // stored info yet.
  return deduceInfo(inputLayouts).outputLayout;
}

const BinaryOpInfo& FcLayer::getInfo() const
{
  validateInit();
  return info;
}

int FcLayer::getDimDuplicated() const
{
  validateInit();
  always_assert(info.dimsToDupInStable.size() == 1);
  return info.dimsToDupInStable[0];
}

int FcLayer::getDimSummedOver() const
{
  validateInit();
  return info.sumDim;
}

bool FcLayer::requiresClear() const
{
  // Decided from the expected input shape, not from a live tensor, so initWeights and forward
  // reach the same answer. That matters because the weights' chain index is chosen by it. A single
  // output needs no copies along this dim, hence the test for two or more.
  const int dim = getDimDuplicated();
  return expectedInputsShapes.at(0).getDim(dim).getAreUnusedSlotsUnknown() && outputSize >= 2;
}

bool FcLayer::requiresDuplicate() const
{
  const int dim = getDimDuplicated();
  return !expectedInputsShapes.at(0).getDim(dim).isFullyDuplicated() && outputSize >= 2;
}

// ---------------------------------------------------------------- initialisation

void FcLayer::init(const TcNode& node)
{
  // The order matters: the plan needs the input layouts, and building the weights needs both the
  // plan and the two sizes, against which the plain weights are checked.
  initCommonInfo(node, true);
  info = deduceInfo(inputLayouts);
  inputSize = node.inputShapes.at(0).getHeight();
  outputSize = node.outputShape.getHeight();
  validateInputShapesInInit();
  loadWeightsFromPlain(node);
}

void FcLayer::loadWeightsFromPlain(const TcNode& node)
{
  validateInit();
  const FcNode& fc = dynamic_cast<const FcNode&>(node);
  const std::vector<double> scales = fcWeightScales(fc);
  weightScales = scales;

  // On the empty simulation context both tensors stay without content. An engaged b then only
  // tells initWeights that a bias exists, and initWeights supplies the shapes.
  DoubleTensor w;
  std::optional<DoubleTensor> b;
  if (fc.hasBias)
    b = DoubleTensor();
  if (!he.getTraits().getIsDebugEmpty()) {
    w = fc.getPlainWeights().at(0);
    w.assertShapeEquals({inputSize, outputSize});
    w.multiplyScalar(scales[0]);
    BinaryBroadcastingUtils::applyPermOnOther(w, info.permToApplyOnOther);
    if (b) {
      b = fc.getPlainWeights().at(1);
      b->assertShapeEquals({outputSize});
      // The bias becomes [1, outputs], so the permutation used for the weights puts its outputs on
      // o and its size-1 dim on the summed dim.
      b->addDim(0, 1);
      b->multiplyScalar(scales[1]);
      BinaryBroadcastingUtils::applyPermOnOther(*b, info.permToApplyOnOther);
    }
  }
  initWeights(w, b);
}

void FcLayer::initWeights(DoubleTensor& weightVals, std::optional<DoubleTensor>& biasVals)
{
  TimerSection timer("FcLayer::initWeights");
  markInitWeights();
  const TTShape base = expectedInputsShapes.at(0).getIncompleteTileSizesAndInterleaved();
  const TTShape weightLayout = base.getWithDuplicatedDims(info.dimsToDupInOther);
  // The bias has no feature extent, so it is also duplicated along the summed dim. With sumDim 0
  // and dimsToDupInOther {2}, the weights repeat along 2 and the bias along 2 and 0.
  std::vector<int> biasDups = info.dimsToDupInOther;
  biasDups.push_back(info.sumDim);
  const TTShape biasLayout = base.getWithDuplicatedDims(biasDups);
  // Clearing the input in forward costs one chain index: the weights meet it one lower.
  const int chainIndex = getAdjustedWeightCi(inputChainIndexes.at(0) - (requiresClear() ? 1 : 0), true);

  if (he.getTraits().getIsDebugEmpty()) {
    weightVals = DoubleTensor({inputSize, outputSize});
    BinaryBroadcastingUtils::applyPermOnOther(weightVals, info.permToApplyOnOther);
    if (biasVals) {
      biasVals = DoubleTensor({1, outputSize});
      BinaryBroadcastingUtils::applyPermOnOther(*biasVals, info.permToApplyOnOther);
    }
  }

  std::shared_ptr<TileTensor> w = buildWeight(weightLayout, weightVals, chainIndex, 0);
  // Stays null without a bias. The product with the weights costs one chain index, so the bias is
  // encoded one below them to match the result it is added to: weights at 8 mean a bias at 7.
  std::shared_ptr<TileTensor> b;
  if (biasVals)
    b = buildWeight(biasLayout, *biasVals, chainIndex - 1, 1);
  if (isTransformerMode())
    always_assert(biasVals.has_value());
  weightLayouts = fcWeightLayouts(info, isTransformerMode());
  weights.at(0) = std::move(w);
  weights.at(1) = std::move(b);
}

// ---------------------------------------------------------------- running

void FcLayer::forward(const CTensors& inputs, CTileTensor& output) const
{
  TimerSection timer("FcLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  // Works on a copy, so the caller's input is unchanged and each later step updates output in
  // place.
  output = *inputs[0];
  if (isTransformerMode() && inputLayouts.at(0).isGeneralMapping()) {
    // The fixed plan sums over dim 0 alone; features still spread along dim 2 would be missing
    // from that sum, so the merge must come before the product.
    TTRemapOps::specialMergeDimensions(output, 2, 0);
    output.clearUnknowns();
  }
  if (requiresClear())
    output.clearUnknowns();
  // Must follow the clearing, or unknown slot values would be carried into the copies.
  if (requiresDuplicate())
    output.duplicateOverDim(getDimDuplicated());
  const std::shared_ptr<TileTensor>& w = weights.at(0);
  // The weights are awake only around their use; each wakeup is paired with a sleep.
  wakeupWeights(w);
  w->multiplyAndSumTo(output, getDimSummedOver());
  sleepWeights(w);
  const std::shared_ptr<TileTensor>& b = weights.at(1);
  if (b != nullptr) {
    wakeupWeights(b);
    b->addTo(output);
    sleepWeights(b);
  }
}

void FcLayer::backward(const CTileTensor& outputGradient, const CTensors& inputs,
                       std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  TimerSection timer("FcLayer::backward");
  validateInitWeights();
  validateInputs(inputs);
  always_assert(inputs.size() == 1);
  const std::shared_ptr<TileTensor>& w = weights.at(0);
  fcRequireSingleOutput(w, info.sumDim);
  const double weightScale = weightScales.at(0);
  const double o = getTcNode().getOutputScaleFactor();
  const double s = getTcNode().getInputScaleFactors().at(0);

  // The batch lies on packed dim 2: the gradients of the weights and bias sum over it.
  CTileTensor weightGradient = *inputs[0];
  // Input times output gradient, summed over the batch, gives one value per weight. Clearing and
  // duplicating along dim 2 then restores the repeated form the weights have there.
  weightGradient.multiplyAndSum(outputGradient, 2);
  weightGradient.clearUnknowns();
  weightGradient.duplicateOverDim(2);
  // The product carries scale o * s and must end at the weights' scale. With s = 2, o = 8 and
  // weight scale 4 it is at 16, and the factor 4 / 16 brings it to 4.
  weightGradient.multiplyScalar(weightScale / (o * s));
  updateGradient(0, weightGradient);

  if (weights.at(1) != nullptr) {
    // No rescaling here: the output gradient is already at the output scale, which is also the
    // bias's.
    CTileTensor biasGradient = outputGradient;
    biasGradient.sumOverDim(2);
    biasGradient.clearUnknowns();
    biasGradient.duplicateOverDim(2);
    updateGradient(1, biasGradient);
  }

  // With one output there is nothing to sum over the outputs, so an elementwise product is enough.
  // At the scales above it sits at 8 * 4 = 32, and the factor 2 / 32 returns it to the input scale
  // 2.
  auto inputGradient = std::make_shared<CTileTensor>(outputGradient);
  wakeupWeights(w);
  w->multiplyTo(*inputGradient);
  sleepWeights(w);
  inputGradient->multiplyScalar(s / (o * weightScale));
  inputGradients.push_back(inputGradient);
}

} // namespace orvane
