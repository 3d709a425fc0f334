// HeLayer: the forward and backward wrappers and their traces on standard output.

#include "ai/nn/layers/he/HeLayer.h"

#include "ai/tc/NeuralNetConfig.h"
#include "ai/tc/nodes/TcNode.h"
#include "ai/tc/utils/TensorCircuitUtils.h"
#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "math/tile/CTileTensor.h"

#include <iostream>

namespace orvane {

namespace {

// Shared by the input, weight, output and gradient traces, so that their mapping lines are
// indented alike beneath the titles.
const std::string HE_LAYER_MAPPING_LABEL = "       Mapping:";

} // namespace

// ---------------------------------------------------------------- wrappers

void HeLayer::forwardWrapper(const CTensors& inputs, CTileTensor& output) const
{
  // The node, inputs and weights are traced before forward runs, so if it throws, the output
  // already shows which node was running and on what.
  printNodeInfo("forward");
  printInputsInfo(inputs, false);
  printWeightsInfo();
  if (isVerbose())
    std::cout << "Actions:" << std::endl;
  forward(inputs, output);
  printOutputInfo(output, false);
}

void HeLayer::backwardWrapper(const CTileTensor& outputGradient, const CTensors& inputs,
                              std::vector<std::shared_ptr<CTileTensor>>& inputGradients)
{
  printNodeInfo("backward");
  printInputsInfo(inputs, false);
  printWeightsInfo();
  printOutputInfo(outputGradient, true);
  if (isVerbose())
    std::cout << "Actions:" << std::endl;
  // Gradients are created only when none exist, so they accumulate: two backward passes without an
  // updateWeights between them add into the same tensors. A layer without weight slots skips this.
  if (gradients.empty() && !weights.empty())
    resetGradients();
  backward(outputGradient, inputs, inputGradients);
  printWeightsGradientsInfo();
  // The list is converted to pointers to const tensors for printInputsInfo. The outer check avoids
  // building that copy when nothing would be printed.
  if (isVerbose())
    printInputsInfo(CTensors(inputGradients.begin(), inputGradients.end()), true);

  if (expectedWeightsGradients.empty())
    return;
  const std::size_t numWeights = weights.size();
  // These size checks come before the loop because it indexes the three lists without bounds
  // checks. The expected gradients are read with at, so a list that is too short throws
  // std::out_of_range.
  always_assert(gradients.size() == numWeights);
  always_assert(weightLayouts.size() == numWeights);
  always_assert(weightScales.size() == numWeights);
  // Expected gradients are matched by weight slot, so an absent weight is skipped but still takes
  // up a position. The message counts from 1: slot 0 is reported as weight #1.
  for (std::size_t i = 0; i < numWeights; ++i)
    if (gradients[i] != nullptr)
      TensorCircuitUtils::compareWithExpected(*gradients[i], weightLayouts[i], weightScales[i],
                                              expectedWeightsGradients.at(i), 0.1, NeuralNetConfig::verbosity >= 2,
                                              "Neural network backward pass " + getTypeAndNameAsString() +
                                                  " layer weight #" + std::to_string(i + 1) + " gradient");
}

// ---------------------------------------------------------------- traces

bool HeLayer::isVerbose() const { return NeuralNetConfig::verbosity > 0 && !he.getTraits().getIsDebugEmpty(); }

bool HeLayer::isExtraVerbose() const { return NeuralNetConfig::verbosity == 4 && !he.getTraits().getIsDebugEmpty(); }

void HeLayer::printNodeInfo(const std::string& title) const
{
  if (!isVerbose())
    return;
  std::cout << std::endl;
  std::cout << "=== [" << title << "] Starting node " << index << ": " << getTypeAndNameAsString() << std::endl;
}

void HeLayer::printInputsInfo(const CTensors& inputs, bool gradientsTrace) const
{
  if (!isVerbose())
    return;
  std::cout << inputs.size() << " Inputs" << (gradientsTrace ? " gradients" : "") << ":" << std::endl;
  const std::vector<double>& scales = getTcNode().getInputScaleFactors();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // An empty inputLayers means that no producer is linked. Otherwise input i is labelled with
    // the graph index of producer i, so producers 3 and 5 give "From 3" and "From 5".
    std::string source = "NN Input";
    if (!inputLayers.empty())
      source =
          i < inputLayers.size() && inputLayers[i] != nullptr ? std::to_string(inputLayers[i]->getIndex()) : "unknown";
    // Called before the null check, so a null input still reaches the summary and only its mapping
    // line and logical tensor are left out.
    TileTensor::printTtInfo(inputs[i], "   From " + source, std::cout);
    if (inputs[i] == nullptr)
      continue;
    // A missing mapping is passed as null and a missing scale as -1, which the metadata line shows
    // as "unknown" instead of the trace failing.
    const TensorDimensionMapping* mapping = i < inputLayouts.size() ? &inputLayouts[i] : nullptr;
    const double scale = i < scales.size() ? scales[i] : -1;
    printTensorMetadata(HE_LAYER_MAPPING_LABEL, mapping, inputs[i]->getShape(), scale);
    if (isExtraVerbose())
      TensorCircuitUtils::printLogicalTensor(*inputs[i], mapping, scale);
  }
}

void HeLayer::printWeightsInfo() const
{
  if (!isVerbose() || weights.empty())
    return;
  // The count covers all slots, including those of absent optional weights.
  std::cout << weights.size() << " Weight tensors:" << std::endl;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    TileTensor::printTtInfo(weights[i], "   " + weightNames.at(i), std::cout);
    if (weights[i] == nullptr)
      continue;
    // Layers that keep no mapping or scale for their weights can have shorter lists here, hence
    // the bounds checks.
    const TensorDimensionMapping* mapping = i < weightLayouts.size() ? &weightLayouts[i] : nullptr;
    const double scale = i < weightScales.size() ? weightScales[i] : -1;
    printTensorMetadata(HE_LAYER_MAPPING_LABEL, mapping, weights[i]->getShape(), scale);
    if (isExtraVerbose())
      TensorCircuitUtils::printLogicalTensor(*weights[i], mapping, scale);
  }
}

void HeLayer::printOutputInfo(const CTileTensor& output, bool gradient) const
{
  if (!isVerbose())
    return;
  output.printInfo(std::string("   Output") + (gradient ? " gradient" : ""), std::cout);
  // An output gradient is described with the scale and mapping of the output itself, as it has no
  // separate ones.
  const double scale = getTcNode().getOutputScaleFactor();
  printTensorMetadata(HE_LAYER_MAPPING_LABEL, &outputLayout, output.getShape(), scale);
  if (isExtraVerbose())
    TensorCircuitUtils::printLogicalTensor(output, &outputLayout, scale);
}

void HeLayer::printWeightsGradientsInfo() const
{
  if (!isVerbose() || gradients.empty())
    return;
  std::cout << gradients.size() << " Weight gradients:" << std::endl;
  for (std::size_t i = 0; i < gradients.size(); ++i) {
    TileTensor::printTtInfo(gradients[i], "   " + weightNames.at(i) + " gradient", std::cout);
    if (gradients[i] == nullptr)
      continue;
    const TensorDimensionMapping* mapping = i < weightLayouts.size() ? &weightLayouts[i] : nullptr;
    const double scale = i < weightScales.size() ? weightScales[i] : -1;
    // The mapping line shows the weight's shape, and the gradient's own shape serves only when the
    // weight slot is null. The logical tensor below is still read from the gradient.
    const TTShape& shape = weights.at(i) != nullptr ? weights[i]->getShape() : gradients[i]->getShape();
    printTensorMetadata(HE_LAYER_MAPPING_LABEL, mapping, shape, scale);
    if (isExtraVerbose())
      TensorCircuitUtils::printLogicalTensor(*gradients[i], mapping, scale);
  }
}

// Has no verbosity check of its own. The trace methods above call it after theirs, and a new
// caller must do the same to stay silent.
void HeLayer::printTensorMetadata(const std::string& label, const TensorDimensionMapping* mapping, const TTShape& shape,
                                  double scale) const
{
  TensorCircuitUtils::printTensorMetadata(label, mapping, shape, scale);
}

} // namespace orvane
