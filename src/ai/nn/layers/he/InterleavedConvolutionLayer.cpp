// InterleavedConvolutionLayer: construction, initialisation, the weights, the forward pass, the
// accounting and the saved form.

#include "ai/nn/layers/he/InterleavedConvolutionLayer.h"

#include "ai/model/ModelLoaders.h"
#include "ai/nn/modes/NeuralNetModes.h"
#include "ai/nn/network/NeuralNet.h"
#include "ai/tc/NeuralNetContext.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/MathUtils.h"
#include "math/algorithms/TTConvConfig.h"
#include "math/algorithms/TTConvFilters.h"
#include "math/algorithms/TTConvolutionInterleaved.h"
#include "math/algorithms/TTRemapOps.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TileTensor.h"

#include <iostream>
#include <stdexcept>
#include <utility>

namespace orvane {

// The node is cast once, here, and kept as a reference, so it must outlive the layer. A node of
// another type throws std::bad_cast during construction.
InterleavedConvolutionLayer::InterleavedConvolutionLayer(const HeContext& he, const NeuralNetContext& nnContext,
                                                         int layerIndex)
    : HeLayer(he, nnContext, layerIndex, {}), convNode(dynamic_cast<const ConvolutionNode&>(getTcNode()))
{
  type = CONV_2D_NODE;
}

// The members are listed by hand because filters must be left out; a field added to the class has
// to be added here too, or clones get its default value.
InterleavedConvolutionLayer::InterleavedConvolutionLayer(const InterleavedConvolutionLayer& other)
    : HeLayer(other), convNode(other.convNode), reduceInputChainIndex(other.reduceInputChainIndex),
      convInfo(other.convInfo), rowsDim(other.rowsDim), colsDim(other.colsDim), channelsDim(other.channelsDim),
      filtersDim(other.filtersDim), physicalPadding(other.physicalPadding), filtersPerGroup(other.filtersPerGroup),
      numInputChannels(other.numInputChannels), outputChannelsDim(other.outputChannelsDim)
{}

InterleavedConvolutionLayer::~InterleavedConvolutionLayer() = default;

std::shared_ptr<HeLayer> InterleavedConvolutionLayer::shallowClone() const
{
  return std::make_shared<InterleavedConvolutionLayer>(*this);
}

// Needed besides validateInitWeights, because a clone copies the base state but not the filters.
void InterleavedConvolutionLayer::requireFilters() const
{
  if (filters == nullptr)
    throw std::runtime_error("Layer weights have not been initialized yet");
}

// ---------------------------------------------------------------- initialisation

void InterleavedConvolutionLayer::init(const TcNode& node)
{
  initCommonInfo(node, false);
  validateInputShapesInInit();
  const TensorDimensionMapping& mapping = inputLayouts.at(0);
  rowsDim = getRowsDim(mapping, convNode);
  colsDim = getColsDim(mapping, convNode);
  channelsDim = getChannelsDim(mapping, convNode);
  filtersDim = getFiltersDim();
  convInfo = calculateConvInfo(getMode(), expectedInputsShapes.at(0), mapping, convNode);
  const bool multiGroups = convNode.hasMultiGroups();
  // In a multi-group node each input channel has one filter of its own; otherwise every filter
  // spans all input channels.
  filtersPerGroup = multiGroups ? 1 : convNode.numFilters;
  numInputChannels = convNode.inputShapes.at(0).getNumChannels();
  // A single-group convolution sums the channels away and its results lie along the filters
  // dimension. A multi-group one keeps channels apart, so its outputs stay where the inputs were.
  outputChannelsDim = multiGroups ? channelsDim : filtersDim;
  outputLayout = calculateOutputLayout(node);
  deduceTTConvolutionPhysicalPadding();
  // Comes last because initFilters reads the dimensions, strides and filtersPerGroup set above.
  loadWeightsFromPlain(node);
}

void InterleavedConvolutionLayer::loadWeightsFromPlain(const TcNode& node)
{
  validateInit();
  DoubleTensor plainFilters;
  std::optional<DoubleTensor> plainBiases;
  // Set from the node before any values are read, so that a debug-empty context, which skips the
  // reading, still builds biases.
  if (convNode.hasBias)
    plainBiases.emplace();
  if (!he.getTraits().getIsDebugEmpty()) {
    plainFilters = node.getPlainWeights().at(node.getWeightIndexByName("filters"));
    plainFilters.assertShapeEquals({convNode.kernelHeight, convNode.kernelWidth, numInputChannels, filtersPerGroup});
    const TcNode& spec = getTcNode();
    const double outputScale = spec.getOutputScaleFactor();
    // The input arrives multiplied by the input scale and the result must carry the output scale.
    // With scales 2 and 10, filter 0.3 becomes 1.5 and input 4 arrives as 8; their product 12 is
    // 10 times the true 1.2.
    plainFilters.multiplyScalar(outputScale / spec.getInputScaleFactors().at(0));
    // Dimension 2 runs over input channels, and the inverse factors cancel the separate scale each
    // channel arrived with.
    if (!spec.getInputPerFeatureScaleFactors().empty())
      plainFilters.multiplyScalarsDimWise(2, MathUtils::getInverse(spec.getInputPerFeatureScaleFactors()));
    const std::vector<double>& outputPerFeature = spec.getOutputPerFeatureScaleFactors();
    // With one filter per group, dimension 3 has size 1 and the output channel is identified by
    // dimension 2 instead.
    if (!outputPerFeature.empty())
      plainFilters.multiplyScalarsDimWise(convNode.hasMultiGroups() ? 2 : 3, outputPerFeature);
    if (plainBiases) {
      DoubleTensor& b = *plainBiases;
      b = node.getPlainWeights().at(node.getWeightIndexByName("bias"));
      b.assertShapeEquals({1, convNode.numFilters});
      // A bias is added without being multiplied by the input, so it takes the output scale alone:
      // 0.2 at scale 10 becomes 2.
      b.multiplyScalar(outputScale);
      if (!outputPerFeature.empty())
        b.multiplyScalarsDimWise(1, outputPerFeature);
      b.reshape({convNode.numFilters});
    }
  }
  initFilters(plainFilters, plainBiases);
}

void InterleavedConvolutionLayer::initFilters(DoubleTensor& plainFilters, std::optional<DoubleTensor>& plainBiases)
{
  TimerSection timer("InterleavedConvolutionLayer::initFilters");
  validateInit();
  const NeuralNet& net = getNeuralNetContext().getNeuralNet();
  TTConvConfig config(he, expectedInputsShapes.at(0), convNode.kernelHeight, convNode.kernelWidth, filtersPerGroup,
                      plainBiases.has_value());
  // Channels are summed only for a single-group node. Lazy-load indexes 0 and 1 keep the filters
  // and the biases in separate files.
  config.setStrides(convInfo.strideRows, convInfo.strideCols)
      .setInternalStrides(convInfo.internalStrideRows, convInfo.internalStrideCols)
      .setDims(rowsDim, colsDim, filtersDim, {channelsDim})
      .setPadding(convNode.padding)
      .setSumOverChannels(!convNode.hasMultiGroups())
      .setAllInterleaved(!NeuralNetModes::isConvInternalStrideFlattening(getMode()))
      .setLazyMode(net.getProfile().getLazyMode(), getWeightLazyLoadFile(0), getWeightLazyLoadFile(1))
      .setEncodeOnTheFly(getNeuralNetContext().getConfig().getExtraLowMemory())
      .setEncrypted(getTcNode().isEncryptedParameters());
  // This call also settles reduceInputChainIndex, so the level the filters are encoded at and the
  // lowering done in forward come from one decision.
  const std::pair<int, int> chainIndexes = getFiltersAndBiasesChainIndexes();
  config.setChainIndices(chainIndexes.first, chainIndexes.second);
  if (he.getTraits().getIsDebugEmpty()) {
    // The empty context computes nothing: zero weights of the declared shapes.
    plainFilters = DoubleTensor({convNode.kernelHeight, convNode.kernelWidth, numInputChannels, filtersPerGroup});
    if (plainBiases)
      plainBiases = DoubleTensor({convNode.numFilters});
  }
  filters = std::make_shared<TTConvFilters>(config, &plainFilters, plainBiases ? &*plainBiases : nullptr);
  // Marked only once the filters exist; an exception from their construction leaves the mark
  // unset.
  markInitWeights();
}

// ---------------------------------------------------------------- running

void InterleavedConvolutionLayer::forward(const CTensors& inputs, CTileTensor& output) const
{
  TimerSection timer("InterleavedConvolutionLayer::forward");
  validateInitWeights();
  requireFilters();
  validateInputs(inputs);
  if (isVerbose()) {
    TileTensor::printTtInfo(filters->getFilters(), "filters");
    TileTensor::printTtInfo(filters->getBiases(), "biases");
  }

  // The input is used as given until a step changes it; the first such step takes a copy.
  std::shared_ptr<const CTileTensor> in = inputs[0];
  std::shared_ptr<CTileTensor> own;
  // Returns the private copy, making it on first use and pointing in at it. Later steps reuse that
  // copy, so the caller's tensor is never modified and at most one copy is made here.
  const auto ownInput = [&]() -> CTileTensor& {
    if (own == nullptr) {
      own = std::make_shared<CTileTensor>(*in);
      in = own;
    }
    return *own;
  };
  if (!convInfo.modifiedExternalSizes.empty()) {
    own = std::make_shared<CTileTensor>(TTRemapOps::getModifyInterleavedDims(*in, convInfo.modifiedExternalSizes, 1.0));
    in = own;
    // The filters sit one chain index below the input, where a re-packing by masks leaves it; one
    // that only moves whole tiles (an image of one element per tile) keeps it, and is lowered.
    const int repacked = inputs[0]->getChainIndex() - 1;
    // For an input at chain index 8 the target is 7. Re-packing by masks already ends there, while
    // a move of whole tiles stays at 8 and is lowered to match the filters.
    if (own->getChainIndex() > repacked)
      own->setChainIndex(repacked);
  } else if (requiresClear()) {
    // Reached only without re-packing, which clears the unknown slots itself.
    ownInput().clearUnknowns();
  }
  // Duplication lets slots that hold different filters meet the same input values. It follows the
  // clearing, so the cleared content is what gets copied.
  if (requiresDuplicate())
    ownInput().duplicateOverDim(filtersDim);
  if (reduceInputChainIndex) {
    CTileTensor& t = ownInput();
    // An input already at the lowest index for bootstrapping would fall below it when reduced, so
    // it is bootstrapped first. With a minimum of 3, an input at 5 simply goes to 4, but one at 3
    // is raised before the reduction.
    if (he.getAutomaticBootstrapping() && t.getChainIndex() == he.getMinChainIndexForBootstrapping())
      t.bootstrap();
    t.reduceChainIndex();
  }

  const bool lazy = getNeuralNetContext().getNeuralNet().getProfile().getLazyMode() != NONE;
  if (lazy)
    filters->wakeup();
  // A failing convolution must still put the filters back to sleep, or their tiles would stay in
  // memory; the exception then continues to the caller.
  try {
    TTConvolutionInterleaved conv(in, *filters);
    output = conv.getConvolution();
  } catch (...) {
    if (lazy)
      filters->sleep();
    throw;
  }
  if (lazy)
    filters->sleep();
  // calculateOutputLayout reports a flattened layout in this mode, so the tensor has to be merged
  // the same way for the two to agree.
  if (NeuralNetModes::isConvInternalStrideFlattening(getMode()))
    flattenCTileTensor(output, getLayoutAfterConv());
}

// ---------------------------------------------------------------- accounting

std::map<int, int> InterleavedConvolutionLayer::getUsedTiles() const
{
  // The tiles live in TTConvFilters and not in the base class's weights vector, so the base count
  // would miss them. The base class's always-awake estimate also gets its numbers through this
  // override.
  validateInitWeights();
  requireFilters();
  std::map<int, int> res;
  addUsedTilesCount(res, filters->getFilters());
  addUsedTilesCount(res, filters->getBiases());
  return res;
}

std::map<int, int> InterleavedConvolutionLayer::getUsedConstantTiles() const
{
  validateInitWeights();
  requireFilters();
  std::map<int, int> res;
  addUsedConstantTilesCount(res, filters->getFilters());
  addUsedConstantTilesCount(res, filters->getBiases());
  return res;
}

std::pair<int64_t, int64_t> InterleavedConvolutionLayer::getEstimatedMemoryUsageBytes() const
{
  validateInitWeights();
  requireFilters();
  // Sums the two, unlike the base class, because forward wakes filters and biases together for one
  // convolution.
  return getEstimatedMemoryUsageBytesForList({filters->getFilters(), filters->getBiases()}, true);
}

// ---------------------------------------------------------------- saved form

std::streamoff InterleavedConvolutionLayer::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  HeLayer::save(stream);
  // The flag lets a layer without filters, such as a shallow clone, be saved and tells load
  // whether a filters object follows.
  BinIoUtils::writeBool(stream, filters != nullptr);
  if (filters != nullptr)
    filters->save(stream);
  convInfo.save(stream);
  BinIoUtils::writeBool(stream, physicalPadding);
  BinIoUtils::writeBool(stream, reduceInputChainIndex);
  // The order is part of the saved form: load assigns ints[0] to ints[6] by position, so both
  // lists must change together.
  for (int v : {filtersPerGroup, numInputChannels, outputChannelsDim, rowsDim, colsDim, channelsDim, filtersDim})
    BinIoUtils::writeInt32(stream, v);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff InterleavedConvolutionLayer::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  // The whole body is read into temporaries before anything of this layer changes.
  const std::shared_ptr<HeLayer> copy = shallowClone();
  // The qualified name bypasses virtual dispatch; a plain load call would enter this method again
  // and recurse without end.
  copy->HeLayer::load(stream);
  std::shared_ptr<TTConvFilters> loadedFilters;
  if (BinIoUtils::readBool(stream))
    loadedFilters = castLoadedObject<TTConvFilters>(Saveable::load(he, stream), "TTConvFilters");
  ConvInfo loadedInfo;
  loadedInfo.load(stream);
  const bool loadedPhysicalPadding = BinIoUtils::readBool(stream);
  const bool loadedReduce = BinIoUtils::readBool(stream);
  std::array<int, 7> ints{};
  for (int& v : ints)
    v = BinIoUtils::readInt32(stream);
  // Done while this layer is still unchanged, because writing the tiles to a file may throw.
  if (loadedFilters != nullptr)
    takeLoadedFilters(*loadedFilters);

  // The first step that changes this layer; all reading from the stream is finished by now.
  takeLoadedBase(*copy);
  filters = std::move(loadedFilters);
  convInfo = std::move(loadedInfo);
  physicalPadding = loadedPhysicalPadding;
  reduceInputChainIndex = loadedReduce;
  filtersPerGroup = ints[0];
  numInputChannels = ints[1];
  outputChannelsDim = ints[2];
  rowsDim = ints[3];
  colsDim = ints[4];
  channelsDim = ints[5];
  filtersDim = ints[6];
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

void InterleavedConvolutionLayer::takeLoadedFilters(TTConvFilters& loaded)
{
  // A loaded tile tensor carries no lazy-load file: a LAZY_LOADING one is saved once into the
  // library's private file, so that the first sleep after a forward pass finds its tiles there.
  for (const std::shared_ptr<TileTensor>& t : {loaded.getFilters(), loaded.getBiases()})
    if (t != nullptr && t->getLazyMode() == LAZY_LOADING)
      t->sleep(true);
}

} // namespace orvane
