/*
 * Cuts ranges out of a tensor by one of two routes, chosen for the whole operation: a single
 * misaligned start sends all axes through one remap. The first loop only checks and collects, and
 * output is written after it, so a refused packing leaves output unchanged. axes, starts and ends
 * are parallel lists, matched by index.
 */
#include "ai/nn/layers/he/SliceLayer.h"

#include "ai/tc/nodes/SliceNode.h"
#include "hebase/TimerSection.h"
#include "math/algorithms/TTRemapOps.h"
#include "math/tile/CTileTensor.h"

#include <iostream>
#include <vector>

namespace orvane {

SliceLayer::SliceLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : HeLayer(he, nnContext, layerIndex, {}), sliceNode(&dynamic_cast<const SliceNode&>(getTcNode()))
{
  type = SLICE_NODE;
}

std::streamoff SliceLayer::save(std::ostream& stream) const { return HeLayer::save(stream); }

std::streamoff SliceLayer::load(std::istream& stream) { return HeLayer::load(stream); }

std::shared_ptr<HeLayer> SliceLayer::shallowClone() const { return std::make_shared<SliceLayer>(*this); }

void SliceLayer::init(const TcNode& node)
{
  initCommonInfo(node, true);
  validateInputShapesInInit();
  loadWeightsFromPlain(node);
}

TensorDimensionMapping SliceLayer::calculateOutputLayout(const TcNode&) const
{
  validateInit();
  return inputLayouts.at(0);
}

void SliceLayer::forward(const CTensors& inputs, CTileTensor& output) const
{
  TimerSection timer("SliceLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  const CTileTensor& in = *inputs[0];
  const TTShape& shape = in.getShape();
  const std::vector<int>& axes = sliceNode->axes;
  const std::vector<int>& starts = sliceNode->starts;
  const std::vector<int>& ends = sliceNode->ends;
  std::vector<int> packedDims;
  bool needsRemap = false;
  for (std::size_t k = 0; k < axes.size(); ++k) {
    const int p = inputLayouts.at(0).origToPackedDim(axes[k]);
    packedDims.push_back(p);
    shape.allowDimPacking(p, {BASIC_TILING_METHOD, INTERLEAVED_TILING_METHOD},
                          {UNKNOWN_UNUSED_SLOTS_DIM_FLAG, FULLY_DUPLICATED_DIM_FLAG, CUSTOM_DUPLICATED_DIM_FLAG},
                          "SliceLayer");
    if (isVerbose())
      std::cout << "   Slicing dim " << p << " into the range [" << starts.at(k) << "," << ends.at(k) << ")"
                << std::endl;
    const TTDim& dim = shape.getDim(p);
    // With a tile size of 8, start 16 falls on a tile boundary, while start 20 leaves remainder 4
    // and forces the remap. The end plays no part in this choice.
    if (!dim.isInterleaved() && starts.at(k) % dim.getTileSize() != 0)
      needsRemap = true;
  }
  if (needsRemap) {
    output = TTRemapOps::getSlice(in, starts, ends, packedDims);
    return;
  }
  // Without axes the slice is the whole input; returning here also keeps packedDims[0] below from
  // reading an empty vector.
  if (packedDims.empty()) {
    output = in;
    return;
  }
  // getSlice takes a start and a length, so the range [8, 20) is passed as 8 and 12.
  CTileTensor res = in.getSlice(packedDims[0], starts.at(0), ends.at(0) - starts.at(0));
  // Each further cut works on the previous result. Its start stays valid because the earlier cuts
  // were made along other dimensions, which requires the axes to be distinct.
  for (std::size_t k = 1; k < packedDims.size(); ++k)
    res = res.getSlice(packedDims[k], starts.at(k), ends.at(k) - starts.at(k));
  output = std::move(res);
}

} // namespace orvane
