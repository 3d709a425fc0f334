// InterleavedConvolutionLayer: the geometry shared with the mean pooling layer (stride split,
// re-packed external sizes, output layouts and their flattening) and the layer's own choices of
// filters dimension, physical padding and chain indexes.

#include "ai/nn/layers/he/InterleavedConvolutionLayer.h"

#include "ai/nn/modes/NeuralNetModes.h"
#include "ai/nn/network/NeuralNet.h"
#include "ai/tc/NeuralNetContext.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/MathUtils.h"
#include "math/algorithms/TTConvConfig.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTDim.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace orvane {

namespace {

// A packed-to-original map; two maps are equal when, position by position, both entries are
// absent or both hold the same original dimension.
using InterconvLayerMap = std::vector<std::optional<int>>;

} // namespace

// ---------------------------------------------------------------- static geometry

int InterleavedConvolutionLayer::getRowsDim(const TensorDimensionMapping& mapping, const Sliding2DNode& node)
{
  return mapping.origToPackedDim(node.inputShapes.at(0).getHeightDim());
}

int InterleavedConvolutionLayer::getColsDim(const TensorDimensionMapping& mapping, const Sliding2DNode& node)
{
  return mapping.origToPackedDim(node.inputShapes.at(0).getWidthDim());
}

int InterleavedConvolutionLayer::getChannelsDim(const TensorDimensionMapping& mapping, const Sliding2DNode& node)
{
  return mapping.origToPackedDim(node.inputShapes.at(0).getChannelsDim());
}

ConvInfo InterleavedConvolutionLayer::calculateConvInfo(const std::string& mode, const TTShape& layout,
                                                        const TensorDimensionMapping& mapping,
                                                        const Sliding2DNode& node)
{
  const int r = getRowsDim(mapping, node);
  const int c = getColsDim(mapping, node);
  const Padding2d& p = node.padding;
  const std::array<int, 3> rows = calculateConvInfoForDim(
      mode, layout.getDim(r), node.strideHeight, node.outputShape.getHeight(), node.kernelHeight, p.up, p.down);
  const std::array<int, 3> cols = calculateConvInfoForDim(
      mode, layout.getDim(c), node.strideWidth, node.outputShape.getWidth(), node.kernelWidth, p.left, p.right);
  ConvInfo res;
  res.strideRows = rows[1];
  res.internalStrideRows = rows[2];
  res.strideCols = cols[1];
  res.internalStrideCols = cols[2];
  if (rows[0] != -1 || cols[0] != -1) {
    res.modifiedExternalSizes.assign(layout.getNumDims(), -1);
    res.modifiedExternalSizes.at(r) = rows[0];
    res.modifiedExternalSizes.at(c) = cols[0];
  }
  return res;
}

std::array<int, 3> InterleavedConvolutionLayer::calculateConvInfoForDim(const std::string& mode, const TTDim& dim,
                                                                        int stride, int outputSize)
{
  always_assert(dim.isInterleaved());
  int e = -1;
  if (!NeuralNetModes::isConvInternalStride(mode)) {
    const int o = dim.getOriginalSize();
    const int x = dim.getExternalSize();
    if (outputSize != 1 && o > x && x % stride != 0) {
      e = static_cast<int>(std::ceil(static_cast<double>(o) / dim.getTileSize()));
      if (o > e)
        e = (e + stride - 1) / stride * stride;
    }
  }
  const std::pair<int, int> strides = calculateStrideInfo(mode, dim, stride, outputSize);
  return {e, strides.first, strides.second};
}

std::array<int, 3> InterleavedConvolutionLayer::calculateConvInfoForDim(const std::string& mode, const TTDim& dim,
                                                                        int stride, int outputSize, int filterSize,
                                                                        int padBefore, int padAfter)
{
  const std::array<int, 3> res = calculateConvInfoForDim(mode, dim, stride, outputSize);
  const int current = res[0] == -1 ? dim.getExternalSize() : res[0];
  if (isExternalSizeFit(dim, current, res[1], res[2], filterSize, padBefore, padAfter))
    return res;
  // The smallest external size, from the one that holds the input and lets the output tiles hold
  // the output; a multiple of the stride that also holds stride * outputSize (every output in a
  // tile of its own) always fits, unless the output is larger than the input.
  const bool powerOf2 = NeuralNetModes::isConvInternalStride(mode);
  const int64_t t = dim.getTileSize();
  const int64_t last = int64_t{stride} * outputSize;
  int64_t e = std::max<int64_t>((dim.getOriginalSize() + t - 1) / t, stride * ((outputSize + t - 1) / t));
  const auto align = [&](int64_t v) {
    return powerOf2 ? static_cast<int64_t>(MathUtils::roundUpToPowerOf2(static_cast<uint64_t>(v)))
                    : (v + stride - 1) / stride * stride;
  };
  const int64_t end = align(std::max(e, last));
  for (e = align(e); e <= end; e = powerOf2 ? 2 * e : e + stride)
    if (isExternalSizeFit(dim, static_cast<int>(e), stride, 1, filterSize, padBefore, padAfter))
      return {static_cast<int>(e), stride, 1};
  return res;
}

bool InterleavedConvolutionLayer::isExternalSizeFit(const TTDim& dim, int externalSize, int tileStride,
                                                    int internalStride, int filterSize, int padBefore, int padAfter)
{
  const int o = dim.getOriginalSize();
  const int64_t t = dim.getTileSize();
  const int x = externalSize;
  const int s = tileStride;
  const int out = MathUtils::getConvolutionOutputSize(o, filterSize, s, padBefore, padAfter);
  // The convolution shrinks an image dimension in place; it cannot grow one.
  if (out > o)
    return false;
  if (out == 1)
    return true;
  // Split by an internal stride: the windows at the tile stride (the external size) share one tile.
  if (internalStride > 1)
    return out <= t;
  // One element per tile: output j lies in tile j. A window position d = row - offset outside
  // [0, x) wraps around the tiles; with x a multiple of s it lands beyond the outputs or under the
  // padding's mask, otherwise it may add a wrong row to a real output.
  if (o == x) {
    if (int64_t{s} * (out - 1) >= x)
      return false;
    if (x % s == 0)
      return true;
    const auto wrapsIntoOutput = [&](int d) { return d % s == 0 && MathUtils::mod(d, x) / s < out; };
    for (int d = padBefore - filterSize + 1; d < 0; ++d)
      if (wrapsIntoOutput(d))
        return false;
    for (int d = x; d < x + padBefore; ++d)
      if (wrapsIntoOutput(d))
        return false;
    return true;
  }
  // The output spreads over min(out, x / s) tiles: output j at slot j / (x / s) of tile j mod
  // (x / s), which holds only when s divides x.
  if (x % s != 0)
    return false;
  return std::min(out, x / s) * t >= out;
}

std::pair<int, int> InterleavedConvolutionLayer::calculateStrideInfo(const std::string& mode, const TTDim& dim,
                                                                     int stride, int outputSize)
{
  if (!NeuralNetModes::isConvInternalStride(mode))
    return {stride, 1};
  always_assert(dim.isInterleaved());
  always_assert(MathUtils::isPowerOf2(stride));
  const int originalSize = dim.getOriginalSize();
  const int externalSize = dim.getExternalSize();
  if (outputSize == 1 || originalSize <= externalSize)
    return {stride, 1};
  always_assert(MathUtils::isPowerOf2(externalSize));
  if (externalSize % stride == 0)
    return {stride, 1};
  return {externalSize, stride / externalSize};
}

int InterleavedConvolutionLayer::getModifiedInterleavedExternalSize(const std::string& mode, const TTDim& dim,
                                                                    int stride, int outputSize)
{
  return calculateConvInfoForDim(mode, dim, stride, outputSize)[0];
}

bool InterleavedConvolutionLayer::isCurrExternalSizeOk(const TTDim& dim, int stride, int outputSize)
{
  if (outputSize == 1 || dim.getOriginalSize() <= dim.getExternalSize())
    return true;
  return dim.getExternalSize() % stride == 0;
}

int InterleavedConvolutionLayer::getRequiredExternalSize(const TTDim& dim, int stride, int outputSize)
{
  int e = static_cast<int>(std::ceil(static_cast<double>(dim.getOriginalSize()) / dim.getTileSize()));
  if (outputSize != 1 && dim.getOriginalSize() > e)
    e = (e + stride - 1) / stride * stride;
  return e;
}

TensorDimensionMapping InterleavedConvolutionLayer::getFlattenedTensorLayout(const TensorDimensionMapping& mapping)
{
  const InterconvLayerMap& in = mapping.getPackedToOrigMapping();
  InterconvLayerMap res;
  for (std::size_t i = 0; i < in.size(); ++i)
    if (in[i].has_value() || i + 1 == in.size() || in[i + 1].has_value())
      res.push_back(in[i]);
  return TensorDimensionMapping(res);
}

void InterleavedConvolutionLayer::flattenCTileTensor(CTileTensor& t, const TensorDimensionMapping& mapping)
{
  const InterconvLayerMap& map = mapping.getPackedToOrigMapping();
  int removed = 0;
  std::size_t i = 0;
  while (i < map.size()) {
    if (map[i].has_value()) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < map.size() && !map[end].has_value())
      ++end;
    // A run of one dimension stays as it is.
    if (end - i > 1) {
      const int start = static_cast<int>(i) - removed;
      t.flatten(start, start + static_cast<int>(end - i));
      removed += static_cast<int>(end - i) - 1;
    }
    i = end;
  }
}

// ---------------------------------------------------------------- the layer's choices

int InterleavedConvolutionLayer::getFiltersDim() const
{
  if (convNode.hasMultiGroups())
    return -1;
  const TensorDimensionMapping& mapping = inputLayouts.at(0);
  if (!NeuralNetModes::isConvInternalStrideFlattening(getMode()))
    return mapping.getUnmappedPackedDimWithLargestTile(expectedInputsShapes.at(0));

  const NnDataShape& shape = convNode.inputShapes.at(0);
  const std::optional<int> h = shape.getHeightDim();
  const std::optional<int> w = shape.getWidthDim();
  const std::optional<int> c = shape.getChannelsDim();
  const std::optional<int> b = 0;
  const std::optional<int> none;
  // The input layouts of the flattening mode and their filters dimension.
  const std::vector<std::pair<InterconvLayerMap, int>> table = {
      {{h, c, w, none, b}, 3},
      {{h, none, w, c, b}, 1},
      {{h, none, c, w, none, b}, 4},
      {{h, none, w, none, c, b}, 1},
  };
  const InterconvLayerMap& actual = mapping.getPackedToOrigMapping();
  for (const auto& [layout, dim] : table)
    if (actual == layout)
      return dim;
  std::ostringstream text;
  mapping.debugPrint("", VERBOSITY_REGULAR, text);
  throw std::runtime_error("Internal: unsupported input layout for ConvInternalStrideFlattening mode: " + text.str());
}

bool InterleavedConvolutionLayer::requiresClearIfNoPhysicalPadding() const
{
  if (filtersDim == -1)
    return false;
  return expectedInputsShapes.at(0).getDim(filtersDim).getAreUnusedSlotsUnknown();
}

bool InterleavedConvolutionLayer::requiresClear() const
{
  if (physicalPadding)
    return expectedInputsShapes.at(0).containsUnknownUnusedSlots();
  return requiresClearIfNoPhysicalPadding();
}

bool InterleavedConvolutionLayer::requiresDuplicate() const
{
  if (filtersDim == -1)
    return false;
  return !expectedInputsShapes.at(0).getDim(filtersDim).isFullyDuplicated();
}

void InterleavedConvolutionLayer::deduceTTConvolutionPhysicalPadding()
{
  if (convNode.padding.allZero())
    return;
  const bool clear =
      requiresClearIfNoPhysicalPadding() || getNeuralNetContext().getConfig().getClearForPhysicalPadding();
  physicalPadding =
      supportsPhysicalPadding(expectedInputsShapes.at(0), convInfo, convNode.padding, rowsDim, colsDim, clear);
}

bool InterleavedConvolutionLayer::supportsPhysicalPadding(TTShape inputShapeCopy, const ConvInfo& convInfo,
                                                          const Padding2d& padding, int rowsDim, int colsDim,
                                                          bool clear)
{
  if (!convInfo.modifiedExternalSizes.empty()) {
    inputShapeCopy.clearUnknowns();
    for (int dim : {rowsDim, colsDim}) {
      const int size = convInfo.modifiedExternalSizes.at(dim);
      if (size == -1)
        continue;
      always_assert(inputShapeCopy.getDim(dim).isInterleaved());
      inputShapeCopy.getDim(dim).setInterleavedExternalSize(size);
    }
  } else if (clear) {
    inputShapeCopy.clearUnknowns();
  }
  return TTConvConfig::supportsPhysicalPadding(inputShapeCopy, padding, rowsDim, colsDim);
}

std::pair<int, int> InterleavedConvolutionLayer::getFiltersAndBiasesChainIndexes()
{
  const bool remapped = !convInfo.modifiedExternalSizes.empty();
  const int consumed = remapped || requiresClear() ? 1 : 0;
  const int c = getAdjustedWeightCi(inputChainIndexes.at(0) - consumed, true);
  const bool masked = (!convNode.padding.allZero() && !physicalPadding) || convInfo.hasInternalStrides();
  if (!masked)
    return {c, c - 1};
  if (he.getAutomaticBootstrapping()) {
    // The mask costs the filters a level, so they sit one above the input. Above the base chain
    // index that holds only one above the bootstrap floor, where the input has no level to give
    // up; with no level above it either (the top chain index), the convolution takes (c, c - 1).
    const int aboveFloor = he.getMinChainIndexForBootstrapping() + 1;
    if (c < getNeuralNetContext().getNeuralNet().getProfile().getBaseChainIndex() ||
        (c == aboveFloor && c < he.getTopChainIndex()))
      return {c + 1, c - 1};
    if (c == aboveFloor)
      return {c, c - 1};
    reduceInputChainIndex = true;
    return {c, c - 2};
  }
  // The filters sit one above the input while the network's input leaves room for them. An
  // input still at the network input's chain index (fed directly, or through layers that consume
  // nothing, as an Unsqueeze) is lowered instead.
  if (remapped || (!getTcNode().isFirstNode() && isBelowNetworkInput(c)))
    return {c + 1, c - 1};
  reduceInputChainIndex = true;
  return {c, c - 2};
}

bool InterleavedConvolutionLayer::isBelowNetworkInput(int chainIndex) const
{
  const TensorCircuit& tc = getTcNode().getTensorCircuit();
  const int top = validateInputChainIndex(tc.getNode(tc.getInputNodeIndex()).getOutputMetadata().chainIndex);
  // A context without explicit chain indexes tracks none: any chain index will do.
  return top == -1 || chainIndex < top;
}

TensorDimensionMapping InterleavedConvolutionLayer::getLayoutAfterConv() const
{
  InterconvLayerMap map = inputLayouts.at(0).getPackedToOrigMapping();
  if (!convNode.hasMultiGroups()) {
    map.at(channelsDim).reset();
    map.at(filtersDim) = convNode.inputShapes.at(0).getChannelsDim();
  }
  if (convInfo.hasInternalStrides()) {
    map.insert(map.begin() + std::max(rowsDim, colsDim) + 1, std::nullopt);
    map.insert(map.begin() + std::min(rowsDim, colsDim) + 1, std::nullopt);
  }
  return TensorDimensionMapping(map);
}

TensorDimensionMapping InterleavedConvolutionLayer::calculateOutputLayout(const TcNode&) const
{
  if (NeuralNetModes::isConvInternalStrideFlattening(getMode()))
    return getFlattenedTensorLayout(getLayoutAfterConv());
  return getLayoutAfterConv();
}

} // namespace orvane
