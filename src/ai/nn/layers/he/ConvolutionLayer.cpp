/*
 * Runs a convolution on an encrypted image, either as one multiply-and-sum over unfolded windows
 * or, in batch packing, as a sliding tile-tensor convolution. init records the input shapes,
 * completes and checks them, then scales the plain weights and passes them to initFilters, which
 * arranges and encodes them for the packing in use. isBatchPackingMode reads the packing from the
 * recorded input shape, so the shape, weight and forward code all branch on the same test and must
 * stay in agreement.
 */
#include "ai/nn/layers/he/ConvolutionLayer.h"

#include "ai/tc/NeuralNetConfig.h"
#include "ai/tc/NeuralNetContext.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "math/algorithms/TTConvolution.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TileTensor.h"

#include <stdexcept>
#include <string>

namespace orvane {

// The bare convNode() call is made for its cast alone, so a node of the wrong class is refused at
// construction.
ConvolutionLayer::ConvolutionLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : HeLayer(he, nnContext, layerIndex, {"Filters", "Bias"})
{
  (void)convNode();
  type = CONV_2D_NODE;
}

std::shared_ptr<HeLayer> ConvolutionLayer::shallowClone() const { return std::make_shared<ConvolutionLayer>(*this); }

std::streamoff ConvolutionLayer::save(std::ostream& stream) const { return HeLayer::save(stream); }

std::streamoff ConvolutionLayer::load(std::istream& stream) { return HeLayer::load(stream); }

const ConvolutionNode& ConvolutionLayer::convNode() const { return dynamic_cast<const ConvolutionNode&>(getTcNode()); }

int ConvolutionLayer::numOutputPositions() const
{
  const NnDataShape& out = convNode().outputShape;
  return out.getHeight() * out.getWidth();
}

bool ConvolutionLayer::isBatchPackingMode() const
{
  validateInit();
  const TTShape& in = expectedInputsShapes.at(0);
  return in.getDim(0).getTileSize() == 1 && in.getDim(1).getTileSize() == 1;
}

// ---------------------------------------------------------------- initialisation

void ConvolutionLayer::init(const TcNode& node)
{
  if (!node.isFirstNode())
    throw std::invalid_argument("Convolution layer of image to column packing must be the first layer of the NN");
  // Must precede the packing test, which reads the recorded input shape. The checks and weight
  // building that follow depend on that shape too.
  initCommonInfo(node, true);
  // The tile-tensor convolution slides over the image as it is: a padded node would compute
  // outputs of another size than the node's.
  if (isBatchPackingMode() && !convNode().padding.allZero())
    throw std::invalid_argument("Convolution layer in batch packing takes no padding");
  validateInputShapesInInit();
  loadWeightsFromPlain(node);
}

void ConvolutionLayer::validateInputShapesInInit()
{
  validateInit();
  // Runs before the checks below, so that they see a completed shape.
  handleIncompleteInputShapes();
  const TTShape& in = expectedInputsShapes.at(0);
  if (in.getNumDims() != 3)
    in.reportError("Convolution input shape must be 3D", -1);
  if (in.getNumSlotsInTile() != he.slotCount())
    in.reportError("Convolution input shape must have " + std::to_string(he.slotCount()) + " slots", -1);
  // The expected shape takes its tile sizes from the recorded one, so the comparison is really
  // about the remaining properties, above all the original sizes.
  const TTShape expected = getInputShapeForEncoding(0);
  for (int d : {0, 1})
    if (in.getDim(d) != expected.getDim(d))
      in.reportError("Convolution input shape does not equal expected at dim " + std::to_string(d), expected);
  // With a batch size fixed by the model the batch dim must match in full; otherwise its size is
  // free and only duplication is refused.
  if (inputPlainShapes.at(0).getModelSpecifiedFixedBatchSize()) {
    if (in.getDim(2) != expected.getDim(2))
      in.reportError("Convolution input shape does not equal expected at dim 2", expected);
  } else if (in.getDim(2).getNumDuplicated() >= 2) {
    in.reportError("Convolution input shape should have no duplicated values at dim 2", 2);
  }
}

TTShape ConvolutionLayer::getInputShapeForEncoding(int index) const
{
  validateInit();
  always_assert(index == 0);
  const ConvolutionNode& node = convNode();
  TTShape res = expectedInputsShapes.at(0).getIncompleteTileSizesAndInterleaved();
  const NnDataShape& in = node.inputShapes.at(0);
  if (isBatchPackingMode()) {
    res.getDim(0).setOriginalSize(in.getHeight());
    res.getDim(1).setOriginalSize(in.getWidth());
  } else {
    // A 3x3 kernel with 4x4 output positions and 2 filters gives 9 by 32.
    res.getDim(0).setOriginalSize(node.kernelHeight * node.kernelWidth);
    res.getDim(1).setOriginalSize(numOutputPositions() * node.numFilters);
  }
  if (inputPlainShapes.at(0).getModelSpecifiedFixedBatchSize())
    res.getDim(2).setOriginalSize(in.getDimSize(0));
  return res;
}

void ConvolutionLayer::loadWeightsFromPlain(const TcNode& node)
{
  validateInit();
  const ConvolutionNode& conv = dynamic_cast<const ConvolutionNode&>(node);
  const int kH = conv.kernelHeight;
  const int kW = conv.kernelWidth;
  const int numFilters = conv.numFilters;
  const double outputScale = conv.getOutputScaleFactor();
  const std::vector<double>& perFeature = conv.getOutputPerFeatureScaleFactors();

  DoubleTensor w = conv.getPlainWeights().at(conv.getWeightIndexByName("filters"));
  w.assertShapeEquals({kH, kW, 1, numFilters});
  // The input already carries its own scale, so the filters add only the missing ratio: with input
  // scale 2 and output scale 6 they are multiplied by 3. The bias meets no input and takes the
  // full 6.
  w.multiplyScalar(outputScale / conv.getInputScaleFactors().at(0));
  // Only the single input scale is divided out above, so separate scales per input feature cannot
  // be honoured.
  always_assert(getTcNode().getInputPerFeatureScaleFactors().empty());
  if (!perFeature.empty())
    w.multiplyScalarsDimWise(3, perFeature);
  // Drops the input-channel dim, which the shape check has just confirmed to be 1.
  w.reshape({kH, kW, numFilters});

  std::optional<DoubleTensor> b;
  if (conv.hasBias) {
    b = conv.getPlainWeights().at(conv.getWeightIndexByName("bias"));
    b->assertShapeEquals({1, numFilters});
    b->multiplyScalar(outputScale);
    if (!perFeature.empty())
      b->multiplyScalarsDimWise(1, perFeature);
    // Turns [1, F] into [1, 1, F], so that biases have the same rank as the filters, with the
    // filter index last.
    b->addDim(0, 1);
  }
  initFilters(w, b);
}

void ConvolutionLayer::initFilters(const DoubleTensor& w, const std::optional<DoubleTensor>& b)
{
  TimerSection timer("ConvolutionLayer::initFilters");
  markInitWeights();
  const auto [filterShape, biasShape] = buildFiltersAndBiasesShapes();
  const auto [filterValues, biasValues] = buildFiltersAndBiasesTensors(w, b);
  const int chainIndex = getAdjustedWeightCi(inputChainIndexes.at(0), true);
  std::shared_ptr<TileTensor> filters = buildWeight(filterShape, filterValues, chainIndex, 0);
  std::shared_ptr<TileTensor> biases;
  // Multiplying by the filters uses up one chain index, so the biases are encoded where they will
  // meet the product.
  if (biasValues)
    biases = buildWeight(biasShape, *biasValues, chainIndex - 1, 1);
  weights.at(0) = std::move(filters);
  // Without a bias this stores a null pointer, which forward tests for.
  weights.at(1) = std::move(biases);
}

std::pair<TTShape, TTShape> ConvolutionLayer::buildFiltersAndBiasesShapes() const
{
  const TTShape& in = expectedInputsShapes.at(0);
  const int t2 = in.getDim(2).getTileSize();
  // The batch dim of either holds one value repeated over every sample of the tile.
  const TTDim batch(1, t2, t2);
  TTShape filters;
  if (isBatchPackingMode()) {
    // Rows, columns and filters get tile size 1, so each tile holds a single weight repeated over
    // the batch slots.
    for (int i = 0; i < 3; ++i)
      filters.addDim(TTDim(-1, 1));
    filters.addDim(batch);
    return {filters, filters};
  }
  const int t0 = in.getDim(0).getTileSize();
  filters.addDim(TTDim(-1, t0));
  filters.addDim(TTDim(-1, in.getDim(1).getTileSize()));
  filters.addDim(batch);
  TTShape biases = filters;
  // The window dim is summed away before the biases are added, so they have one row there,
  // repeated across the t0 slots.
  biases.getDim(0).setOriginalSize(1).setNumDuplicated(t0);
  return {filters, biases};
}

std::pair<DoubleTensor, std::optional<DoubleTensor>>
ConvolutionLayer::buildFiltersAndBiasesTensors(const DoubleTensor& w, const std::optional<DoubleTensor>& b) const
{
  if (isBatchPackingMode()) {
    DoubleTensor filters = w;
    // Appends the batch dim of size 1, giving [kH, kW, F, 1] to match the four dims of the tile
    // layout.
    filters.addDim(3, 1);
    std::optional<DoubleTensor> biases = b;
    if (biases)
      biases->addDim(3, 1);
    return {filters, biases};
  }
  const int kH = w.getDimSize(0);
  const int kW = w.getDimSize(1);
  const int numFilters = w.getDimSize(2);
  const int positions = numOutputPositions();
  // Each filter is written once per output position: a 3x3 kernel with 2 filters has 18 weights,
  // but 16 positions expand them to 9 * 32 = 288 values.
  DoubleTensor filters({kH * kW, positions * numFilters, 1});
  std::optional<DoubleTensor> biases;
  if (b)
    biases = DoubleTensor({1, positions * numFilters, 1});
  // Must produce the same order as the unfolded input. With kW = 3 and 4 filters, weight (1, 2) of
  // filter 1 at position 2 lands in row 1 * 3 + 2 = 5, column 2 * 4 + 1 = 9.
  for (int f = 0; f < numFilters; ++f)
    for (int p = 0; p < positions; ++p) {
      for (int i = 0; i < kH; ++i)
        for (int j = 0; j < kW; ++j)
          filters.at(i * kW + j, p * numFilters + f, 0) = w.at(i, j, f);
      if (biases)
        biases->at(0, p * numFilters + f, 0) = b->at(0, 0, f);
    }
  return {filters, biases};
}

// ---------------------------------------------------------------- running

void ConvolutionLayer::forward(const CTensors& inputs, CTileTensor& output) const
{
  TimerSection timer("ConvolutionLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  const std::shared_ptr<TileTensor>& filters = weights.at(0);
  const std::shared_ptr<TileTensor>& biases = weights.at(1);
  wakeupWeights(filters);
  if (isBatchPackingMode()) {
    // The convolution call takes filters and biases together, so both have to be awake at once.
    wakeupWeights(biases);
    const ConvolutionNode& node = convNode();
    output = TTConvolution::getConvolution(*inputs[0], *filters, biases.get(), node.strideHeight, node.strideWidth);
    sleepWeights(filters);
  } else {
    // The multiply-and-sum works in place, so it is given a copy and the caller's input stays as
    // it was.
    output = *inputs[0];
    filters->multiplyAndSumTo(output, 0);
    // The filters go back to sleep before the biases are woken, which keeps only one of the two
    // awake at a time.
    sleepWeights(filters);
    if (biases != nullptr) {
      wakeupWeights(biases);
      biases->addTo(output);
    }
  }
  // Shared by both branches, and reached even when the bias slot is empty.
  sleepWeights(biases);
}

TensorDimensionMapping ConvolutionLayer::calculateOutputLayout(const TcNode& /*node*/) const
{
  validateInit();
  // The accepted mapping follows the configured channel order, and the check applies to both
  // packings although the message names only one.
  const TensorDimensionMapping& expected = getNeuralNetContext().getConfig().getChannelsLast()
                                               ? TENSOR_DIM_MAPPING_XYB_C_CHANNELS_LAST
                                               : TENSOR_DIM_MAPPING_XYB_C;
  if (inputLayouts.at(0) != expected)
    throw std::invalid_argument(
        "Convolution layer of image to column packing must have an input in XYB__C dimension mapping");
  return TENSOR_DIM_MAPPING_XB;
}

std::pair<int64_t, int64_t> ConvolutionLayer::getEstimatedMemoryUsageBytes() const
{
  // The flag mirrors forward, where batch packing holds both weights awake together; a change to
  // the wake order there must be reflected here.
  return getEstimatedMemoryUsageBytesForList({weights.at(0), weights.at(1)}, isBatchPackingMode());
}

} // namespace orvane
