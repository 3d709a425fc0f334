/*
 * Evaluates a fully connected layer homomorphically on an image whose rows, columns, channels and
 * batch each keep a packed dimension of their own. Initialisation finds those dimensions in the
 * input layout, then scales, reshapes and encodes the plain weights so that they line up with the
 * input tiles, with the outputs along a packed dimension the image leaves free. The forward pass
 * multiplies input and weights elementwise, sums over the image dimensions and adds the bias.
 * Clearing, duplication, chain indexes and the output layout all depend on that same free
 * dimension, so the methods ask one function for it. Loading rebuilds the weight layouts and
 * scales rather than reading them.
 */
#include "ai/nn/layers/he/InterleavedFcLayer.h"

#include "ai/tc/NeuralNetConfig.h"
#include "ai/tc/NeuralNetContext.h"
#include "ai/tc/nodes/FcNode.h"
#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/MathUtils.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TileTensor.h"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {

namespace {

// interleavedFcWeightLayouts returns the mappings of the weights and the bias as
// loadWeightsFromPlain packs them: the weights' features (the flattened image) spread over the
// image's packed dims, the channels the most significant digit (channels first) or the least
// (channels last), and the outputs on outDim; the bias holds the outputs alone. Nothing when the
// weights carry the input's per-feature scales, which one scale per weight cannot take back out
// (such an input comes only from a convolution, whose own weights are refused).
std::vector<TensorDimensionMapping> interleavedFcWeightLayouts(const TcNode& node, int order, int rowsDim, int colsDim,
                                                               int channelsDim, int outDim, bool channelsLast)
{
  if (!node.getInputPerFeatureScaleFactors().empty())
    return {};
  const std::vector<int> features =
      channelsLast ? std::vector<int>{rowsDim, colsDim, channelsDim} : std::vector<int>{channelsDim, rowsDim, colsDim};
  // Entries left empty are dimensions the bias does not vary over; only the output dimension maps
  // to its single original dimension.
  std::vector<std::optional<int>> bias(order);
  bias.at(outDim) = 0;
  return {TensorDimensionMapping::createOriginalToPackedGeneral({features, {outDim}}, order),
          TensorDimensionMapping(bias)};
}

// interleavedFcWeightScales returns the scales of the weights (output / input scale) and of the
// bias (the output scale), or nothing with no layouts.
std::vector<double> interleavedFcWeightScales(const TcNode& node, const std::vector<TensorDimensionMapping>& layouts)
{
  if (layouts.empty())
    return {};
  return {node.getOutputScaleFactor() / node.getInputScaleFactors().at(0), node.getOutputScaleFactor()};
}

} // namespace

// The order of the names matches the weight slots used throughout: 0 holds the weights, 1 the
// bias, which stays null when the node has none.
InterleavedFcLayer::InterleavedFcLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : HeLayer(he, nnContext, layerIndex, {"Weights", "Bias"})
{
  type = FULLY_CONNECTED_NODE;
}

InterleavedFcLayer::~InterleavedFcLayer() = default;

std::shared_ptr<HeLayer> InterleavedFcLayer::shallowClone() const
{
  return std::make_shared<InterleavedFcLayer>(*this);
}

bool InterleavedFcLayer::performsFlattening() const { return dynamic_cast<const FcNode&>(getTcNode()).performFlatten; }

// ---------------------------------------------------------------- initialisation

void InterleavedFcLayer::init(const TcNode& node)
{
  if (node.isFirstNode())
    throw std::invalid_argument("Interleaved Fully-Connected layer cannot be a first layer of an NN");
  // The order matters: the common info supplies the input shapes and layouts, the size check needs
  // inputSize, and the weight loading needs the dimensions and sizes that the check records.
  initCommonInfo(node, true);
  inputSize = node.inputShapes.at(0).getHeight();
  outputSize = node.outputShape.getHeight();
  validateInputShapesInInit();
  loadWeightsFromPlain(node);
}

// Nothing is refused at this point; the layout's orders are asserted in validateInputShapesInInit,
// together with the input shape.
void InterleavedFcLayer::validateInputLayouts(const TcNode&) const {}

void InterleavedFcLayer::validateInputShapesInInit()
{
  const TTShape& inputShape = expectedInputsShapes.at(0);
  always_assert(!inputShape.isIncomplete());
  always_assert(inputLayouts.at(0).getOrder() == inputShape.getNumDims());
  always_assert(inputLayouts.at(0).getOrigOrder() == 4);
  const TensorDimensionMapping& m = inputLayouts.at(0);
  const bool channelsLast = getNeuralNetContext().getConfig().getChannelsLast();
  // The original input has four dimensions with the batch at 0. Channels first puts channels, rows
  // and columns at 1, 2 and 3; channels last puts rows, columns and channels there.
  rowsDim = m.origToPackedDim(channelsLast ? 1 : 2);
  colsDim = m.origToPackedDim(channelsLast ? 2 : 3);
  channelsDim = m.origToPackedDim(channelsLast ? 3 : 1);
  batchDim = m.origToPackedDim(0);
  rowsSize = inputShape.getDim(rowsDim).getOriginalSize();
  colsSize = inputShape.getDim(colsDim).getOriginalSize();
  channelsSize = inputShape.getDim(channelsDim).getOriginalSize();

  // The product is taken in 64 bits so that large sizes cannot wrap: 2048 * 2048 * 1024 is 2^32,
  // which does not fit in an int.
  const int64_t product = int64_t(rowsSize) * colsSize * channelsSize;
  if (product != inputSize)
    inputShape.reportError("Interleaved FC input shape original sizes X*Y*C should equal " + std::to_string(inputSize) +
                               " but equal " + std::to_string(product),
                           -1);
  const NnDataShape& plain = inputPlainShapes.at(0);
  const TTDim& batch = inputShape.getDim(batchDim);
  // A batch size fixed by the model must match exactly. Otherwise the batch size is free, but the
  // batch dimension may not hold two or more copies of its values.
  if (plain.getModelSpecifiedFixedBatchSize()) {
    if (batch.getOriginalSize() != plain.getDimSize(0))
      inputShape.reportError(
          "Interleaved FC input shape should have batch size of " + std::to_string(plain.getDimSize(0)), batchDim);
  } else if (batch.getNumDuplicated() >= 2) {
    inputShape.reportError("Interleaved FC input shape should have no duplicated values", batchDim);
  }
}

// Brings the node's plain weights and bias to the input's packed dimension order and to the
// layer's scales, then hands them to initWeights for encoding.
void InterleavedFcLayer::loadWeightsFromPlain(const TcNode& node)
{
  const FcNode& fc = dynamic_cast<const FcNode&>(node);
  std::optional<DoubleTensor> bias;
  if (fc.hasBias)
    bias.emplace();
  // An engaged but still empty bias tells initWeights that the layer has one, which is all the
  // empty context needs, since it never reads the plain values.
  DoubleTensor w;
  if (he.getTraits().getIsDebugEmpty()) {
    initWeights(w, bias);
    return;
  }
  const TcNode& spec = getTcNode();
  const double outputScale = spec.getOutputScaleFactor();
  w = node.getPlainWeights().at(node.getWeightIndexByName("weights"));
  w.assertShapeEquals({inputSize, outputSize});
  // The input already carries its own scale, so the weights take only the ratio. With input scale
  // 2 and output scale 6 the weights are multiplied by 3 and the bias by 6: 2x * 3w + 6b = 6(xw +
  // b).
  w.multiplyScalar(outputScale / spec.getInputScaleFactors().at(0));

  // Plain dimension i of the weights lines up with packed dimension i of the input.
  const int order = inputLayouts.at(0).getOrder();
  const int outDim = getDimDuplicated();
  std::vector<int> perm(order, -1);
  if (getNeuralNetContext().getConfig().getChannelsLast()) {
    // Sizes are listed from the least significant digit of the flattened feature index to the
    // most, so this order must agree with the one in interleavedFcWeightLayouts. Here the channel
    // runs fastest; in the other branch the column does, so with 2 rows and 3 columns feature 10
    // is channel 1, row 1, column 1 (1 * 6 + 1 * 3 + 1).
    w.reshape({channelsSize, colsSize, rowsSize, outputSize});
    perm.at(rowsDim) = 2;
    perm.at(colsDim) = 1;
    perm.at(channelsDim) = 0;
  } else {
    w.reshape({colsSize, rowsSize, channelsSize, outputSize});
    perm.at(rowsDim) = 1;
    perm.at(colsDim) = 0;
    perm.at(channelsDim) = 2;
  }
  perm.at(outDim) = 3;
  // Entries still at -1, such as the batch dimension's, take the source dimensions not yet used,
  // which are those that changeOrder appends. With rows, columns, channels, outputs and batch
  // packed at 0 to 4, channels first gives {1, 0, 2, 3, 4}.
  MathUtils::fillPerm(perm);
  w.changeOrder(order);
  w.reorderDims(perm);
  // This has to follow the reordering because channelsDim is a packed index. Dividing a channel's
  // weights by that channel's input scale leaves all products at one common scale, which the sum
  // over channels requires.
  if (!spec.getInputPerFeatureScaleFactors().empty())
    w.multiplyScalarsDimWise(channelsDim, MathUtils::getInverse(spec.getInputPerFeatureScaleFactors()));
  // Only the single output scale was applied above, so separate scales per output feature cannot
  // be honoured.
  always_assert(getTcNode().getOutputPerFeatureScaleFactors().empty());

  if (bias) {
    DoubleTensor& b = *bias;
    b = node.getPlainWeights().at(node.getWeightIndexByName("bias"));
    b.assertShapeEquals({outputSize});
    b.multiplyScalar(outputScale);
    std::vector<int> biasPerm(order, -1);
    biasPerm.at(outDim) = 0;
    MathUtils::fillPerm(biasPerm);
    b.changeOrder(order);
    b.reorderDims(biasPerm);
  }
  initWeights(w, bias);
}

// Derives both shapes from the input's so that their tiles match it. Unused slots count as known
// zeros, so the products also wipe out whatever the input holds in unused slots of the summed
// dimensions.
std::pair<TTShape, TTShape> InterleavedFcLayer::buildWeightsAndBiasShapes() const
{
  TTShape w = expectedInputsShapes.at(0);
  w.clearUnknowns();
  // The input repeats its values along this dimension, while the weights hold a different output
  // in each position, hence no duplication.
  w.getDim(getDimDuplicated()).setNumDuplicated(1).setOriginalSize(outputSize);
  // One set of weights serves the whole batch, so it is repeated in every batch slot. The bias
  // inherits this, and is repeated over the summed dimensions too, because those slots all hold
  // the same sum by the time it is added.
  w.getDim(batchDim).setOriginalSize(1).setFullyDuplicated();
  TTShape b = w;
  for (int d : getSummedDims())
    b.getDim(d).setOriginalSize(1).setFullyDuplicated();
  return {w, b};
}

// Encodes the prepared tensors, whose dimensions must already be in packed order. In the empty
// context both arguments are overwritten with zero tensors of the same sizes.
void InterleavedFcLayer::initWeights(DoubleTensor& plainWeights, std::optional<DoubleTensor>& plainBias)
{
  TimerSection timer("InterleavedFcLayer::initWeights");
  markInitWeights();
  const std::pair<TTShape, TTShape> shapes = buildWeightsAndBiasShapes();
  const int inputChainIndex = inputChainIndexes.at(0);
  // Clearing costs the input one level before the product, so the weights are then requested one
  // chain index lower, for instance 9 for an input at 10. The bias goes one below the weights
  // because it is added after the rescale. This must stay in step with the operations in forward.
  const int ci = getAdjustedWeightCi(requiresClear() ? inputChainIndex - 1 : inputChainIndex, true);
  if (he.getTraits().getIsDebugEmpty()) {
    // The empty context computes nothing: zeros of the weights' layouts.
    const int order = inputLayouts.at(0).getOrder();
    std::vector<int> sizes(order, 1);
    sizes.at(rowsDim) = rowsSize;
    sizes.at(colsDim) = colsSize;
    sizes.at(channelsDim) = channelsSize;
    sizes.at(getDimDuplicated()) = outputSize;
    plainWeights = DoubleTensor(sizes);
    if (plainBias) {
      std::vector<int> biasSizes(order, 1);
      biasSizes.at(getDimDuplicated()) = outputSize;
      plainBias = DoubleTensor(biasSizes);
    }
  }
  std::shared_ptr<TileTensor> w = buildWeight(shapes.first, plainWeights, ci, 0);
  std::shared_ptr<TileTensor> b;
  if (plainBias)
    b = buildWeight(shapes.second, *plainBias, ci - 1, 1);
  weightLayouts = interleavedFcWeightLayouts(getTcNode(), inputLayouts.at(0).getOrder(), rowsDim, colsDim, channelsDim,
                                             getDimDuplicated(), getNeuralNetContext().getConfig().getChannelsLast());
  weightScales = interleavedFcWeightScales(getTcNode(), weightLayouts);
  weights.at(0) = std::move(w);
  weights.at(1) = std::move(b);
}

// ---------------------------------------------------------------- layout

int InterleavedFcLayer::getDimDuplicated() const
{
  return inputLayouts.at(0).getUnmappedPackedDimWithLargestTile(expectedInputsShapes.at(0));
}

std::vector<int> InterleavedFcLayer::getFlattenedDims() const
{
  // Without flattening there is nothing to merge. Otherwise the three image dimensions must be
  // adjacent, since forward merges them as one range.
  if (!performsFlattening())
    return {};
  using std::vector;
  vector<int> res = getSummedDims();
  std::sort(res.begin(), res.end());
  always_assert((res == vector{0, 1, 2}) || (res == vector{1, 2, 3}));
  return res;
}

// Duplication adds shifted copies of a tile, so unknown values in unused slots would corrupt the
// real ones. A single output needs neither copies nor clearing.
bool InterleavedFcLayer::requiresClear() const
{
  return expectedInputsShapes.at(0).getDim(getDimDuplicated()).getAreUnusedSlotsUnknown() && outputSize >= 2;
}

bool InterleavedFcLayer::requiresDuplicate() const
{
  return !expectedInputsShapes.at(0).getDim(getDimDuplicated()).isFullyDuplicated() && outputSize >= 2;
}

TensorDimensionMapping InterleavedFcLayer::calculateOutputLayout(const TcNode& layerSpec) const
{
  always_assert(inputLayouts.size() == 1);
  always_assert(inputLayouts.at(0).getOrigOrder() == 4);
  const int resDim = getDimDuplicated();
  TensorDimensionMapping res;
  if (dynamic_cast<const FcNode&>(layerSpec).performFlatten) {
    always_assert(inputLayouts.at(0).getOrder() == 5);
    always_assert(resDim == 0 || resDim == 3);
    // Flattening turns five dimensions into three. With outputs at 0, dimensions 1 to 3 merge into
    // the unmapped middle one; with outputs at 3, dimensions 0 to 2 merge into the unmapped first
    // one. The batch, at 4, ends up last in both cases.
    res = resDim == 0 ? TensorDimensionMapping({1, std::nullopt, 0}) : TensorDimensionMapping({std::nullopt, 1, 0});
  } else {
    std::vector<std::optional<int>> map(inputLayouts.at(0).getOrder());
    // Without flattening the order is kept: the batch stays where it was, the outputs take the
    // duplicated dimension and the summed image dimensions become unmapped.
    map.at(inputLayouts.at(0).origToPackedDim(0)) = 0;
    map.at(resDim) = 1;
    res = TensorDimensionMapping(map);
  }
  always_assert(res.getOrigOrder() == layerSpec.outputShape.getOrder());
  return res;
}

// ---------------------------------------------------------------- running

void InterleavedFcLayer::forward(const CTensors& inputs, CTileTensor& output) const
{
  TimerSection timer("InterleavedFcLayer::forward");
  validateInitWeights();
  // A shallow clone keeps the initialisation flags but not the weights.
  if (weights.at(0) == nullptr)
    throw std::runtime_error("Layer weights have not been initialized yet");
  validateInputs(inputs);
  // All later steps work in place on the output. Clearing must come before duplication, which
  // would otherwise spread the unknown values.
  output = *inputs[0];
  if (requiresClear())
    output.clearUnknowns();
  if (requiresDuplicate())
    output.duplicateOverDim(getDimDuplicated());

  const std::shared_ptr<TileTensor>& w = weights.at(0);
  const std::vector<int> summed = getSummedDims();
  wakeupWeights(w);
  // Each output tile is summed as its products are made: the products of every weight tile
  // would otherwise be alive at once, as many ciphertexts as the weights have tiles.
  output.multiplyRawAndSumTiles(*w, summed);
  sleepWeights(w);
  // The products were summed raw, so relinearization and rescaling run once per output tile
  // instead of once per product. Relinearizing also has to precede the rotations that the sums
  // inside tiles use.
  output.relinearize();
  output.rescale();
  for (int d : summed)
    output.sumInTilesOverDim(d);

  // The bias is added after the sums inside the tiles; added earlier, its repeated copies would be
  // summed along with the products and counted many times.
  const std::shared_ptr<TileTensor>& b = weights.at(1);
  if (b != nullptr) {
    wakeupWeights(b);
    b->addTo(output);
    sleepWeights(b);
  }
  if (performsFlattening()) {
    const std::vector<int> d = getFlattenedDims();
    // The end of the range is exclusive: summed dimensions 1, 2 and 3 give flatten(1, 4).
    output.flatten(d.front(), d.back() + 1);
  }
}

// ---------------------------------------------------------------- saved form

std::streamoff InterleavedFcLayer::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  HeLayer::save(stream);
  // The order of these nine integers is the format: load picks them out by position.
  for (int v : {inputSize, outputSize, rowsDim, colsDim, channelsDim, batchDim, rowsSize, colsSize, channelsSize})
    BinIoUtils::writeInt32(stream, v);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff InterleavedFcLayer::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  // The whole body is read into temporaries before anything of this layer changes.
  const std::shared_ptr<HeLayer> copy = shallowClone();
  // The qualified call reads only the base part into the clone, so a failed read leaves this layer
  // as it was.
  copy->HeLayer::load(stream);
  std::array<int, 9> v{};
  for (int& x : v)
    x = BinIoUtils::readInt32(stream);
  // The weights' layouts and scales are not saved: they follow from the image's dims, the input
  // layout and the node's scales, as initialisation made them; decryptDecode reads them.
  const InterleavedFcLayer& loaded = dynamic_cast<const InterleavedFcLayer&>(*copy);
  const int order = loaded.inputLayouts.at(0).getOrder();
  const int outDim = loaded.getDimDuplicated();
  // Each dimension must lie within the input's order and occur once. For order 5, {0, 1, 2, 4, 3}
  // passes, while {0, 1, 3, 4, 3} is refused because the channels and the outputs would share
  // dimension 3.
  const std::array<int, 5> dims = {v[2], v[3], v[4], v[5], outDim};
  for (int d : dims)
    if (d < 0 || d >= order || std::count(dims.begin(), dims.end(), d) != 1)
      throw std::runtime_error("Invalid interleaved fully connected layer: its rows, columns, channels, batch and "
                               "output dims must be distinct dims of its " +
                               std::to_string(order) + "-dim input");
  std::vector<TensorDimensionMapping> loadedLayouts = interleavedFcWeightLayouts(
      getTcNode(), order, v[2], v[3], v[4], outDim, getNeuralNetContext().getConfig().getChannelsLast());
  std::vector<double> loadedScales = interleavedFcWeightScales(getTcNode(), loadedLayouts);
  // This is the first change to the layer itself, so everything that validates or builds the
  // loaded state has to stay above it.
  takeLoadedBase(*copy);
  inputSize = v[0];
  outputSize = v[1];
  rowsDim = v[2];
  colsDim = v[3];
  channelsDim = v[4];
  batchDim = v[5];
  rowsSize = v[6];
  colsSize = v[7];
  channelsSize = v[8];
  weightLayouts = std::move(loadedLayouts);
  weightScales = std::move(loadedScales);
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

} // namespace orvane
