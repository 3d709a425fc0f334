/*
 * Transposes an encrypted tensor by changing what its packed dimensions mean, while the
 * ciphertexts are merely copied. calculateOutputLayout holds the real effect: it tells the
 * following layers which original dimension each packed one now carries. init stores the node's
 * permutation and derives its packed counterpart from the input layout, and save and load carry
 * both along with the base state.
 */
#include "ai/nn/layers/he/TransposeLayer.h"

#include "ai/tc/nodes/TransposeNode.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/tile/CTileTensor.h"

#include <iostream>
#include <optional>
#include <stdexcept>
#include <utility>

namespace orvane {

TransposeLayer::TransposeLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : HeLayer(he, nnContext, layerIndex, {})
{
  type = TRANSPOSE_NODE;
}

std::streamoff TransposeLayer::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  HeLayer::save(stream);
  // Both vectors have the same stored form, so load could not notice a swap; the order here and in
  // load must change together.
  BinIoUtils::writeDimIntVector(stream, packedPerm);
  BinIoUtils::writeDimIntVector(stream, perm);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff TransposeLayer::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  // The whole body is read into temporaries before anything of this layer changes.
  const std::shared_ptr<HeLayer> copy = shallowClone();
  // The qualified name reads the base body only. A plain virtual call on the clone would enter
  // this method again.
  copy->HeLayer::load(stream);
  std::vector<int> loadedPackedPerm = BinIoUtils::readDimIntVector(stream, MAX_LOADED_PERM);
  std::vector<int> loadedPerm = BinIoUtils::readDimIntVector(stream, MAX_LOADED_PERM);
  // All reading is done by now. After the base is taken over, only vector moves follow, and these
  // do not throw, so the layer cannot end up with a new base and old permutations.
  takeLoadedBase(*copy);
  packedPerm = std::move(loadedPackedPerm);
  perm = std::move(loadedPerm);
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

std::shared_ptr<HeLayer> TransposeLayer::shallowClone() const { return std::make_shared<TransposeLayer>(*this); }

void TransposeLayer::init(const TcNode& node)
{
  perm = dynamic_cast<const TransposeNode&>(node).perm;
  initCommonInfo(node, true);
  const TensorDimensionMapping& in = inputLayouts.at(0);
  packedPerm.clear();
  // For a general mapping packedPerm stays empty, so users of getPackedPerm must not index it
  // without checking.
  if (!in.isGeneralMapping()) {
    packedPerm.resize(in.getOrder());
    for (int i = 0; i < in.getOrder(); ++i) {
      const std::optional<int> orig = in.packedToOrigDim(i);
      // With packed dimensions holding originals 2, 0, none, 1 and perm 1, 2, 0, packed 0 holds
      // original 2, perm[2] is 0, and original 0 sits at packed 1. The full result is 1, 3, 2, 0.
      packedPerm[i] = orig.has_value() ? in.origToPackedDim(perm.at(*orig)) : i;
    }
  }
  validateInputShapesInInit();
  loadWeightsFromPlain(node);
}

void TransposeLayer::forward(const CTensors& inputs, CTileTensor& output) const
{
  TimerSection timer("TransposeLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  if (isVerbose()) {
    std::cout << "   Metadata change only, apply permutation:[";
    for (std::size_t i = 0; i < perm.size(); ++i)
      std::cout << (i == 0 ? "" : ", ") << perm[i];
    std::cout << "]" << std::endl;
  }
  output = *inputs[0];
}

void TransposeLayer::backward(const CTileTensor& outputGradient, const CTensors& inputs,
                              std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  TimerSection timer("TransposeLayer::backward");
  if (inputLayouts.at(0).isGeneralMapping())
    throw std::runtime_error("not implemented for generalized");
  validateInitWeights();
  validateInputs(inputs);
  always_assert(inputs.size() == 1);
  // The gradient is handed on without rescaling, which is right only when input and output share
  // one scale factor.
  always_assert(getTcNode().getInputScaleFactor() == getTcNode().getOutputScaleFactor());
  // The gradient is appended, so entries already in the vector stay in front of it.
  inputGradients.push_back(std::make_shared<CTileTensor>(outputGradient));
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare" // the assertion text compares a size with an int order
TensorDimensionMapping TransposeLayer::calculateOutputLayout(const TcNode& layerSpec) const
{
  // The node's permutation: the member is only set by init.
  const std::vector<int>& perm = dynamic_cast<const TransposeNode&>(layerSpec).perm;
  always_assert(perm.size() == inputLayouts.at(0).getOrigOrder());
  const TensorDimensionMapping& in = inputLayouts.at(0);
  if (in.isGeneralMapping()) {
    TensorDimensionMapping res = in;
    res.reorderOriginalDims(perm);
    return res;
  }
  std::vector<std::optional<int>> packedToOriginal = in.getPackedToOrigMapping();
  // Positions are looked up in the untouched input mapping, so overwriting labels cannot disturb
  // later steps. Originals 2, 0, none, 1 with perm 1, 2, 0 become 1, 2, none, 0: output dimension
  // 0 is input dimension 1, found at packed 3. Packed dimensions without an original stay
  // unmapped.
  for (std::size_t i = 0; i < perm.size(); ++i)
    packedToOriginal.at(in.origToPackedDim(perm[i])) = static_cast<int>(i);
  const TensorDimensionMapping res(packedToOriginal);
  always_assert(res.getOrigOrder() == layerSpec.outputShape.getOrder());
  return res;
}
#pragma GCC diagnostic pop

} // namespace orvane
