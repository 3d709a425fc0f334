// The verbose traces of a tensor-circuit node: its inputs, weights and output with their
// mappings, scales and, at high verbosity, logical tensors.

#include "ai/tc/utils/TensorCircuitUtils.h"

#include "ai/metadata/TensorDimensionMapping.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/HeContext.h"
#include "hebase/utils/PrintUtils.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"

#include <exception>
#include <iostream>
#include <string>

namespace orvane {

namespace {

const std::string TRACE_MAPPING_TITLE = "       Mapping:";

// traceHighVerbosity returns whether the node's traces show logical tensors: verbosity 4 and
// above, and not on the empty simulation context.
bool traceHighVerbosity(const TcNode& node)
{
  if (node.getVerbosity() < 4)
    return false;
  const TensorCircuit& tc = node.getTensorCircuit();
  return !tc.hasHeContext() || !tc.getHeContext().getTraits().getIsDebugEmpty();
}

// traceOriginalShape returns the mapping's original shape of the shape's original sizes as a
// shortened list, or "unknown" when the mapping does not fit the shape.
std::string traceOriginalShape(const TensorDimensionMapping& mapping, const TTShape& shape)
{
  try {
    return vectorToString(mapping.computeOriginalShape(shape.getOriginalSizes()));
  } catch (const std::exception&) {
    return "unknown";
  }
}

} // namespace

void TensorCircuitUtils::printLogicalTensor(const TileTensor& tt, const TensorDimensionMapping* mapping, double scale)
{
  if (mapping == nullptr || scale <= 0) {
    std::cout << "       Logical tensor: unknown (no mapping or scale)" << std::endl;
    return;
  }
  if (tt.isEncrypted() && !tt.getHeContext().hasSecretKey()) {
    std::cout << "       Logical tensor: unknown (the context holds no secret key)" << std::endl;
    return;
  }
  try {
    const DoubleTensor logical = extractLogicalTensor(tt, *mapping, scale);
    std::cout << logical << std::endl;
  } catch (const std::exception& e) {
    std::cout << "       Logical tensor: unknown (" << e.what() << ")" << std::endl;
  }
}

void TensorCircuitUtils::printTensorMetadata(const std::string& title, const TensorDimensionMapping* mapping,
                                             const TTShape& shape, double scale)
{
  std::cout << title << ":"
            << " TT-Mapping=";
  if (mapping != nullptr)
    std::cout << mapping->toString(VERBOSITY_REGULAR) << " logical-shape=" << traceOriginalShape(*mapping, shape);
  else
    std::cout << "unknown";
  std::cout << " scale=";
  if (scale > 0)
    std::cout << scale;
  else
    std::cout << "unknown";
  std::cout << std::endl;
}

void TensorCircuitUtils::printNodeInputsInfo(const TcNode& node,
                                             const std::vector<std::shared_ptr<const CTileTensor>>& inputs,
                                             bool gradients)
{
  if (!node.isVerbose())
    return;
  const bool high = traceHighVerbosity(node);
  std::cout << inputs.size() << " Inputs" << (gradients ? " gradients" : "") << ":" << std::endl;
  const std::vector<TcNode*>& producers = node.getInputNodes();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::string source = "NN Input";
    if (!producers.empty())
      source = i < producers.size() ? std::to_string(producers[i]->getIndex()) : "unknown";
    TileTensor::printTtInfo(inputs[i], "   From " + source, std::cout);
    if (inputs[i] == nullptr)
      continue;
    // An input that no producer node describes (the network's input) has no known mapping.
    const TensorDimensionMapping* mapping = nullptr;
    double scale = -1;
    if (i < producers.size()) {
      mapping = &producers[i]->getOutputMetadata().tensorDimensionMapping;
      scale = producers[i]->getOutputMetadata().scaleFactor;
    }
    printTensorMetadata(TRACE_MAPPING_TITLE, mapping, inputs[i]->getShape(), scale);
    if (high)
      printLogicalTensor(*inputs[i], mapping, scale);
  }
}

void TensorCircuitUtils::printNodeWeightsInfo(const TcNode& node)
{
  if (!node.isVerbose())
    return;
  const std::vector<std::shared_ptr<TileTensor>>& weights = node.getHeWeights();
  if (weights.empty())
    return;
  const bool high = traceHighVerbosity(node);
  const std::vector<std::string>& names = node.getWeightNames();
  const std::vector<TensorDimensionMapping>& mappings = node.getHeWeightMappings();
  const std::vector<double>& scales = node.getHeWeightScales();
  std::cout << weights.size() << " Weight tensors:" << std::endl;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    TileTensor::printTtInfo(weights[i], "   " + (i < names.size() ? names[i] : std::string()), std::cout);
    if (weights[i] == nullptr)
      continue;
    const TensorDimensionMapping* mapping = i < mappings.size() ? &mappings[i] : nullptr;
    const double scale = i < scales.size() ? scales[i] : -1;
    printTensorMetadata(TRACE_MAPPING_TITLE, mapping, weights[i]->getShape(), scale);
    if (high)
      printLogicalTensor(*weights[i], mapping, scale);
  }
}

void TensorCircuitUtils::printOutputInfo(const TcNode& node, const CTileTensor& output, bool gradient)
{
  if (!node.isVerbose())
    return;
  output.printInfo(std::string("   Output") + (gradient ? " gradient" : ""), std::cout);
  const HeTensorMetadata& metadata = node.getOutputMetadata();
  printTensorMetadata(TRACE_MAPPING_TITLE, &metadata.tensorDimensionMapping, output.getShape(), metadata.scaleFactor);
  if (traceHighVerbosity(node))
    printLogicalTensor(output, &metadata.tensorDimensionMapping, metadata.scaleFactor);
}

} // namespace orvane
