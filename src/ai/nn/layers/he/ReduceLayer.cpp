/*
 * Reduces a copy of the input over the packed dimensions recorded in reducedDims and leaves the
 * arithmetic to the two virtual hooks. init or load has to set reducedDims and reducedDimSize
 * before forward or backward runs. Both passes copy the tensor they are given and run the hook on
 * the copy, so the caller's tensors stay as they were.
 */
#include "ai/nn/layers/he/ReduceLayer.h"

#include "ai/tc/nodes/ReduceNode.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/tile/CTileTensor.h"

#include <stdexcept>
#include <utility>

namespace orvane {

ReduceLayer::ReduceLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : HeLayer(he, nnContext, layerIndex, {})
{}

std::streamoff ReduceLayer::save(std::ostream& stream) const
{
  // The result is the distance the stream position moved, so the layer may start anywhere in a
  // larger stream: from position 100 to 340 it returns 240.
  const std::streamoff start = stream.tellp();
  HeLayer::save(stream);
  BinIoUtils::writeDimIntVector(stream, reducedDims);
  BinIoUtils::writeDimInt(stream, reducedDimSize);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff ReduceLayer::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  // The whole body is read into temporaries before anything of this layer changes.
  const std::shared_ptr<HeLayer> copy = shallowClone();
  // The qualified name runs the base's load alone. A plain copy->load would dispatch to this
  // override again and recurse without end.
  copy->HeLayer::load(stream);
  std::vector<int> loadedDims = BinIoUtils::readDimIntVector(stream, MAX_LOADED_REDUCED_DIMS);
  const int loadedSize = BinIoUtils::readDimInt(stream);
  // The reads are over at this point; an exception in one of them leaves this layer's old state in
  // place.
  takeLoadedBase(*copy);
  reducedDims = std::move(loadedDims);
  reducedDimSize = loadedSize;
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

void ReduceLayer::init(const TcNode& node)
{
  initCommonInfo(node, true);
  const ReduceNode& reduce = dynamic_cast<const ReduceNode&>(node);
  // An axis spread over packed dimensions 2 and 0 yields two entries, and the reduction must visit
  // both to cover the whole axis.
  reducedDims = inputLayouts.at(0).origToPackedDims(reduce.axis);
  reducedDimSize = node.inputShapes.at(0).getDimSize(reduce.axis);
  validateInputShapesInInit();
  loadWeightsFromPlain(node);
}

TensorDimensionMapping ReduceLayer::calculateOutputLayout(const TcNode& node) const
{
  validateInit();
  const ReduceNode& reduce = dynamic_cast<const ReduceNode&>(node);
  TensorDimensionMapping res = inputLayouts.at(0);
  if (!reduce.keepDims)
    res.removeDimsFromOrig({reduce.axis});
  return res;
}

bool ReduceLayer::requiresClear() const
{
  validateInit();
  // The decision rests on the recorded input shape, not on the tensor passed to forward.
  const TTShape& recorded = expectedInputsShapes.at(0);
  for (int d : reducedDims)
    if (recorded.getDim(d).getAreUnusedSlotsUnknown())
      return true;
  return false;
}

void ReduceLayer::forward(const CTensors& inputs, CTileTensor& output) const
{
  TimerSection timer("ReduceLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  output = *inputs[0];
  validateInit();
  // Clearing once covers every reduced dimension.
  if (requiresClear())
    output.clearUnknowns();
  applyReduceOp(output);
}

void ReduceLayer::backward(const CTileTensor& outputGradient, const CTensors& inputs,
                           std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  TimerSection timer("ReduceLayer::backward");
  validateInitWeights();
  validateInputs(inputs);
  always_assert(inputs.size() == 1);
  auto gradient = std::make_shared<CTileTensor>(outputGradient);
  applyInverseReduceOp(*gradient);
  // The gradient is appended, so entries already in the caller's vector remain.
  inputGradients.push_back(std::move(gradient));
}

void ReduceLayer::sumOverReducedDims(CTileTensor& tensor) const
{
  for (int d : reducedDims)
    tensor.sumOverDim(d);
}

void ReduceLayer::applyInverseReduceOp(CTileTensor&) const { throw std::runtime_error("Not implemented."); }

} // namespace orvane
