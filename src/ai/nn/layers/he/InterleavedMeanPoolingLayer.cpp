/*
 * Averages windows of an encrypted interleaved image by summing them, with no weight tiles and no
 * division under encryption. Initialisation fixes the geometry step by step: image dims, convInfo,
 * output layout, then the padding decision, with later steps reading the fields set by earlier
 * ones. The forward pass re-packs or clears the input as that geometry asks, runs the interleaved
 * convolution with null filters, and flattens the result in the same mode in which
 * calculateOutputLayout declares a flattened layout. Saving and loading carry the geometry in one
 * fixed field order.
 */
#include "ai/nn/layers/he/InterleavedMeanPoolingLayer.h"

#include "ai/nn/layers/he/InterleavedConvolutionLayer.h"
#include "ai/nn/modes/NeuralNetModes.h"
#include "ai/tc/NeuralNetConfig.h"
#include "ai/tc/NeuralNetContext.h"
#include "ai/tc/nodes/AveragePoolingNode.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/algorithms/TTConvConfig.h"
#include "math/algorithms/TTConvFilters.h"
#include "math/algorithms/TTConvolutionInterleaved.h"
#include "math/algorithms/TTRemapOps.h"
#include "math/tile/CTileTensor.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace orvane {

InterleavedMeanPoolingLayer::InterleavedMeanPoolingLayer(const HeContext& he, const NeuralNetContext& nnContext,
                                                         int layerIndex)
    : HeLayer(he, nnContext, layerIndex, {}), poolNode(dynamic_cast<const AveragePoolingNode&>(getTcNode()))
{
  type = AVERAGE_POOLING_NODE;
}

InterleavedMeanPoolingLayer::InterleavedMeanPoolingLayer(const InterleavedMeanPoolingLayer& other) = default;

InterleavedMeanPoolingLayer::~InterleavedMeanPoolingLayer() = default;

std::shared_ptr<HeLayer> InterleavedMeanPoolingLayer::shallowClone() const
{
  return std::make_shared<InterleavedMeanPoolingLayer>(*this);
}

void InterleavedMeanPoolingLayer::init(const TcNode& node)
{
  initCommonInfo(node, false);
  validateInputShapesInInit();
  const TensorDimensionMapping& mapping = inputLayouts.at(0);
  rowsDim = InterleavedConvolutionLayer::getRowsDim(mapping, poolNode);
  colsDim = InterleavedConvolutionLayer::getColsDim(mapping, poolNode);
  channelsDim = InterleavedConvolutionLayer::getChannelsDim(mapping, poolNode);
  convInfo = InterleavedConvolutionLayer::calculateConvInfo(getMode(), expectedInputsShapes.at(0), mapping, poolNode);
  // Must follow the dims and convInfo, because getLayoutAfterPooling reads them; earlier, it would
  // work from the -1 defaults.
  outputLayout = calculateOutputLayout(node);
  deduceTTConvolutionPhysicalPadding();
  loadWeightsFromPlain(node);
}

void InterleavedMeanPoolingLayer::deduceTTConvolutionPhysicalPadding()
{
  // Without padding the flag is left as it is, false on a new layer, so requiresClear then asks
  // for no clearing.
  if (poolNode.padding.allZero())
    return;
  physicalPadding = InterleavedConvolutionLayer::supportsPhysicalPadding(
      expectedInputsShapes.at(0), convInfo, poolNode.padding, rowsDim, colsDim,
      getNeuralNetContext().getConfig().getClearForPhysicalPadding());
}

bool InterleavedMeanPoolingLayer::requiresClear() const
{
  return physicalPadding && expectedInputsShapes.at(0).containsUnknownUnusedSlots();
}

TensorDimensionMapping InterleavedMeanPoolingLayer::getLayoutAfterPooling() const
{
  if (!convInfo.hasInternalStrides())
    return inputLayouts.at(0);
  std::vector<std::optional<int>> map = inputLayouts.at(0).getPackedToOrigMapping();
  // The later position is filled first so that the earlier index still holds. With rows at 0, cols
  // at 1 and a map {1, 2, 3}, inserting at 2 gives {1, 2, none, 3}, and then inserting at 1 gives
  // {1, none, 2, none, 3}.
  map.insert(map.begin() + std::max(rowsDim, colsDim) + 1, std::nullopt);
  map.insert(map.begin() + std::min(rowsDim, colsDim) + 1, std::nullopt);
  return TensorDimensionMapping(map);
}

TensorDimensionMapping InterleavedMeanPoolingLayer::calculateOutputLayout(const TcNode&) const
{
  if (NeuralNetModes::isConvInternalStrideFlattening(getMode()))
    return InterleavedConvolutionLayer::getFlattenedTensorLayout(getLayoutAfterPooling());
  return getLayoutAfterPooling();
}

void InterleavedMeanPoolingLayer::forward(const CTensors& inputs, CTileTensor& output) const
{
  TimerSection timer("InterleavedMeanPoolingLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  std::shared_ptr<const CTileTensor> in = inputs[0];
  if (!convInfo.modifiedExternalSizes.empty()) {
    in = std::make_shared<CTileTensor>(TTRemapOps::getModifyInterleavedDims(*in, convInfo.modifiedExternalSizes, 1.0));
  } else if (requiresClear()) {
    // The input is shared and const, so a copy is cleared. Physical padding reads unused slots as
    // the zeros around the image; unknown values there would leak into the border sums.
    auto cleared = std::make_shared<CTileTensor>(*in);
    cleared->clearUnknowns();
    in = std::move(cleared);
  }
  {
    // Window sums: the convolution machinery without filters, rebuilt on every call.
    TimerSection sumTimer("intermeanpool:sum-pool");
    // Built from the shape of in, not of inputs[0], because re-packing may have changed it.
    TTConvConfig config(in->getHeContext(), in->getShape(), poolNode.kernelHeight, poolNode.kernelWidth, 0, false);
    config.setStrides(convInfo.strideRows, convInfo.strideCols)
        .setInternalStrides(convInfo.internalStrideRows, convInfo.internalStrideCols)
        .setDims(rowsDim, colsDim, -1, {channelsDim})
        .setPadding(poolNode.padding)
        .setSumOverChannels(false);
    const TTConvFilters windows(config, nullptr, nullptr);
    TTConvolutionInterleaved conv(in, windows);
    output = conv.getConvolution();
  }
  // The layout passed here is the one before flattening, which is what output has at this point.
  if (NeuralNetModes::isConvInternalStrideFlattening(getMode()))
    InterleavedConvolutionLayer::flattenCTileTensor(output, getLayoutAfterPooling());
}

std::streamoff InterleavedMeanPoolingLayer::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  HeLayer::save(stream);
  convInfo.save(stream);
  BinIoUtils::writeBool(stream, physicalPadding);
  BinIoUtils::writeInt32(stream, rowsDim);
  BinIoUtils::writeInt32(stream, colsDim);
  BinIoUtils::writeInt32(stream, channelsDim);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff InterleavedMeanPoolingLayer::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  // The whole body is read into temporaries before anything of this layer changes.
  const std::shared_ptr<HeLayer> copy = shallowClone();
  // The qualified call reads the base body only; a virtual call on the clone would enter this
  // method again and recurse.
  copy->HeLayer::load(stream);
  ConvInfo loadedInfo;
  loadedInfo.load(stream);
  const bool loadedPhysicalPadding = BinIoUtils::readBool(stream);
  const int loadedRows = BinIoUtils::readInt32(stream);
  const int loadedCols = BinIoUtils::readInt32(stream);
  const int loadedChannels = BinIoUtils::readInt32(stream);
  // Everything that reads the stream is done by now, so a truncated stream throws before this
  // layer is touched.
  takeLoadedBase(*copy);
  convInfo = std::move(loadedInfo);
  physicalPadding = loadedPhysicalPadding;
  rowsDim = loadedRows;
  colsDim = loadedCols;
  channelsDim = loadedChannels;
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

} // namespace orvane
