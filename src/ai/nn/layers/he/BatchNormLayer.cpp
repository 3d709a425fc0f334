/*
 * Applies a per-feature linear map to one encrypted input, as an optional multiplication followed
 * by an addition. init fixes numFeatures and then builds the weights, and both weights pass
 * through buildWeightFromVals, which spreads each feature's value over the other tile dims. Slot 0
 * holds the factors and slot 1 the addends; the node's propagation mode decides whether slot 0 is
 * built and used. The same mode sets the addend's chain index, so the weight building and forward
 * must keep agreeing on it.
 */
#include "ai/nn/layers/he/BatchNormLayer.h"

#include "ai/tc/nodes/BatchNormNode.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TileTensor.h"

namespace orvane {

BatchNormLayer::BatchNormLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : HeLayer(he, nnContext, layerIndex, {"valsToMult", "valsToAdd"})
{
  // Fails construction for a node of another class; the later casts to BatchNormNode on
  // getTcNode() rely on this.
  type = BATCH_NORM_NODE;
  (void)dynamic_cast<const BatchNormNode&>(getTcNode());
}

std::shared_ptr<HeLayer> BatchNormLayer::shallowClone() const { return std::make_shared<BatchNormLayer>(*this); }

std::streamoff BatchNormLayer::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  HeLayer::save(stream);
  BinIoUtils::writeDimInt(stream, numFeatures);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff BatchNormLayer::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  const std::shared_ptr<HeLayer> copy = shallowClone();
  // The qualified call bypasses virtual dispatch. A plain copy->load would enter this override
  // again, clone again and recurse without end.
  copy->HeLayer::load(stream);
  const int loadedNumFeatures = BinIoUtils::readDimInt(stream);
  // Reached after the last read, so a truncated stream throws while this layer still has its
  // former state.
  takeLoadedBase(*copy);
  numFeatures = loadedNumFeatures;
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

void BatchNormLayer::init(const TcNode& node)
{
  initCommonInfo(node, true);
  // Must precede the weight building, which sizes its vectors and the feature dim by numFeatures.
  numFeatures = dynamic_cast<const BatchNormNode&>(node).getNumFeatures();
  validateInputShapesInInit();
  loadWeightsFromPlain(node);
}

TensorDimensionMapping BatchNormLayer::calculateOutputLayout(const TcNode&) const
{
  validateInit();
  return inputLayouts.at(0);
}

void BatchNormLayer::loadWeightsFromPlain(const TcNode& node)
{
  validateInit();
  // Set before the weights exist because initValsToMult and updateValsToAdd both begin with
  // validateInitWeights.
  markInitWeights();
  const BatchNormNode& bn = dynamic_cast<const BatchNormNode&>(node);
  const std::vector<double> m = bn.calcPlainMultFactor();
  // Without propagation the addend is scaled by the single input factor alone, so per-feature
  // factors on either side would not be accounted for; the assertions demand that there are none.
  if (getTcNode().perFeatureScalesPropagation == NO_PROPAGATION) {
    initValsToMult(m);
    always_assert(getTcNode().getInputPerFeatureScaleFactors().empty());
    always_assert(getTcNode().getOutputPerFeatureScaleFactors().empty());
  }
  updateValsToAdd(node);
}

void BatchNormLayer::initValsToMult(const std::vector<double>& m)
{
  validateInitWeights();
  always_assert(getTcNode().perFeatureScalesPropagation == NO_PROPAGATION);
  weights.at(0) = buildWeightFromVals(m, getAdjustedWeightCi(inputChainIndexes.at(0), true), 0);
}

void BatchNormLayer::updateValsToAdd(const TcNode& node)
{
  validateInitWeights();
  const BatchNormNode& bn = dynamic_cast<const BatchNormNode&>(node);
  const auto weightOf = [&bn](const std::string& name) {
    return bn.getPlainWeights().at(bn.getWeightIndexByName(name)).getFlattened();
  };
  const std::vector<double> means = weightOf("means");
  const std::vector<double> biases = weightOf("biases");
  // m[i] = scales[i] / sqrt(vars[i] + epsilon), with the node's check of every variance.
  const std::vector<double> m = bn.calcPlainMultFactor();
  const double s = bn.getInputScaleFactors().at(0);
  const PerFeatureScalesPropagation propagation = getTcNode().perFeatureScalesPropagation;
  std::vector<double> a(numFeatures);
  for (int i = 0; i < numFeatures; ++i) {
    // The addend must match the input's scale. With bias 3, mean 2, m 0.5 and s 4, a is (3 - 1) *
    // 4 = 8; input 6, held as 24, gives 24 * 0.5 + 8 = 20, which is the true result 5 times 4.
    a[i] = (biases.at(i) - means.at(i) * m.at(i)) * s;
    if (propagation == FORWARD_PROPAGATION)
      a[i] *= getTcNode().getOutputPerFeatureScaleFactors().at(i);
  }
  // When the layer multiplies, forward rescales before adding, which uses up one chain index. A
  // multiplication at index 7 therefore needs its addend at 6; without the multiplication the
  // input's own index fits.
  const int chainIndex =
      propagation == NO_PROPAGATION ? getAdjustedWeightCi(inputChainIndexes.at(0), true) - 1 : inputChainIndexes.at(0);
  weights.at(1) = buildWeightFromVals(a, chainIndex, 1);
}

std::shared_ptr<TileTensor> BatchNormLayer::buildWeightFromVals(const std::vector<double>& v, int chainIndex,
                                                                int weightIndex) const
{
  validateInit();
  // The node's axis counts original dims, while the tile shape is indexed by packed dims, so the
  // axis must be converted first.
  const int featureDim = inputLayouts.at(0).origToPackedDim(dynamic_cast<const BatchNormNode&>(getTcNode()).axis);
  const TTShape base = expectedInputsShapes.at(0).getIncompleteTileSizesAndInterleaved();
  std::vector<int> others;
  for (int d = 0; d < base.getNumDims(); ++d)
    if (d != featureDim)
      others.push_back(d);
  // Duplicating every dim but the feature dim lets one value per feature reach all slots of its
  // slice. With three dims and feature dim 1, dims 0 and 2 are duplicated.
  TTShape layout = base.getWithDuplicatedDims(others);
  layout.getDim(featureDim).setOriginalSize(numFeatures);
  DoubleTensor tensor(layout.getOriginalSizes());
  // The single running index relies on the feature dim being the one dim longer than 1. A v
  // shorter than numFeatures throws; extra entries are ignored.
  for (int j = 0; j < numFeatures; ++j)
    tensor.at(j) = v.at(j);
  return buildWeight(layout, tensor, chainIndex, weightIndex);
}

void BatchNormLayer::forward(const CTensors& inputs, CTileTensor& output) const
{
  TimerSection timer("BatchNormLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  CTileTensor res = *inputs[0];
  if (getTcNode().perFeatureScalesPropagation == NO_PROPAGATION) {
    const std::shared_ptr<TileTensor>& mult = weights.at(0);
    wakeupWeights(mult);
    mult->multiplyToRaw(res);
    sleepWeights(mult);
    // The raw product leaves these two steps to the caller. Rescaling brings the scale back down
    // and lowers the chain index to the one valsToAdd was encoded at.
    res.relinearize();
    res.rescale();
  }
  const std::shared_ptr<TileTensor>& add = weights.at(1);
  wakeupWeights(add);
  add->addTo(res);
  sleepWeights(add);
  output = std::move(res);
}

} // namespace orvane
