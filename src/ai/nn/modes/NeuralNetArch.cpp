/*
 * Decides whether a circuit fits a requested packing mode and then rewrites the circuit for it.
 * The file-local helpers each test one property across the nodes, and the applicability methods
 * combine them, with the internal stride rule building on the inter ext size rule. alignToMode
 * picks the rule by mode name, and starts changing the circuit only once that rule has passed.
 */
#include "ai/nn/modes/NeuralNetArch.h"

#include "ai/nn/modes/NeuralNetModes.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/Sliding2DNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "hebase/utils/MathUtils.h"

#include <set>
#include <stdexcept>
#include <vector>

namespace orvane {

namespace {

// Shared by the presence test and the stride test. A type added here must belong to a
// Sliding2DNode, because archSlidingStridesArePowersOf2 casts to that class by reference and would
// throw otherwise.
const std::set<NodeType> ARCH_SLIDING_2D_TYPES = {CONV_2D_NODE, AVERAGE_POOLING_NODE};

// archInputOrder returns the order of the network input: the first input shape of the input node.
int archInputOrder(const TensorCircuit& tc) { return tc.getNode(tc.getInputNodeIndex()).inputShapes.at(0).getOrder(); }

// archAllNodesOf returns whether every node of the circuit has one of the given types.
bool archAllNodesOf(const TensorCircuit& tc, const std::set<NodeType>& allowed)
{
  for (int i = 0; i < tc.getNumNodes(); ++i)
    if (!allowed.contains(tc.getNode(i).getType()))
      return false;
  return true;
}

// archSlidingStridesArePowersOf2 returns whether every convolution and average pooling node
// strides by powers of two along rows and columns.
bool archSlidingStridesArePowersOf2(const TensorCircuit& tc)
{
  for (int i = 0; i < tc.getNumNodes(); ++i) {
    const TcNode& node = tc.getNode(i);
    if (!ARCH_SLIDING_2D_TYPES.contains(node.getType()))
      continue;
    const auto& sliding = dynamic_cast<const Sliding2DNode&>(node);
    // Zero and negative strides are refused first, so isPowerOf2 is asked about positive values
    // only. Strides 2 by 4 pass, while 2 by 3 fail on the width.
    if (sliding.strideHeight <= 0 || sliding.strideWidth <= 0 || !MathUtils::isPowerOf2(sliding.strideHeight) ||
        !MathUtils::isPowerOf2(sliding.strideWidth))
      return false;
  }
  return true;
}

// archShapesKeptByNodes returns whether the element-wise binary nodes have equal input shapes
// and the reshape nodes keep their shape.
bool archShapesKeptByNodes(const TensorCircuit& tc)
{
  for (int i = 0; i < tc.getNumNodes(); ++i) {
    const TcNode& node = tc.getNode(i);
    switch (node.getType()) {
    case ADD_BINARY_NODE:
    case SUB_BINARY_NODE:
    case MUL_BINARY_NODE:
      // Any difference counts, even one that broadcasting could bridge: [1, 8, 4, 4] with [1, 8,
      // 1, 1] fails.
      if (node.inputShapes.at(0) != node.inputShapes.at(1))
        return false;
      break;
    case RESHAPE_NODE:
      // A reshape from [1, 8, 4, 4] to [1, 128] fails here although the number of elements is the
      // same.
      if (node.inputShapes.at(0) != node.outputShape)
        return false;
      break;
    default: break;
    }
  }
  return true;
}

} // namespace

bool NeuralNetArch::isConvInterExtSizePlanModeApplicable(const TensorCircuit& tc) const
{
  return archInputOrder(tc) == 4 && tc.getNumNodes(ARCH_SLIDING_2D_TYPES) > 0;
}

bool NeuralNetArch::isConvInternalStrideModeApplicable(const TensorCircuit& tc) const
{
  static const std::set<NodeType> allowed = {INPUT_NODE,      CONV_2D_NODE,    AVERAGE_POOLING_NODE, POLY_NODE,
                                             BATCH_NORM_NODE, FLATTEN_NODE,    FULLY_CONNECTED_NODE, CONCAT_NODE,
                                             RESHAPE_NODE,    ADD_BINARY_NODE, SUB_BINARY_NODE,      MUL_BINARY_NODE};
  // Evaluation stops at the first failing test, and a circuit accepted here also satisfies the
  // convInterExtSizePlan rule.
  return isConvInterExtSizePlanModeApplicable(tc) && archSlidingStridesArePowersOf2(tc) &&
         archAllNodesOf(tc, allowed) && archShapesKeptByNodes(tc);
}

bool NeuralNetArch::isConvInternalStrideFlatteningModeApplicable(const TensorCircuit& tc) const
{
  // A change to the internal stride rule takes effect for this mode too.
  return isConvInternalStrideModeApplicable(tc);
}

bool NeuralNetArch::isConvImageToColModeApplicable(const TensorCircuit& tc) const
{
  static const std::set<NodeType> allowed = {INPUT_NODE,   FLATTEN_NODE,    POLY_NODE,
                                             CONV_2D_NODE, BATCH_NORM_NODE, FULLY_CONNECTED_NODE};
  // With exactly one convolution in the circuit, the node checked below is the only one whose
  // channels, groups and padding matter, so no loop is needed.
  if (tc.getNumNodes(CONV_2D_NODE) != 1 || tc.getNumNodes(FLATTEN_NODE) != 1)
    return false;
  const std::vector<int> fedByInput = tc.getNodesFedByInput();
  // The size is tested first, which keeps the index 0 valid here and in the cast below.
  if (fedByInput.size() != 1 || tc.getNode(fedByInput[0]).getType() != CONV_2D_NODE)
    return false;
  const auto& conv = dynamic_cast<const ConvolutionNode&>(tc.getNode(fedByInput[0]));
  if (conv.inputShapes.at(0).getNumChannels() != 1 || conv.hasMultiGroups() || !conv.padding.allZero())
    return false;
  return archAllNodesOf(tc, allowed);
}

void NeuralNetArch::alignToMode(const std::string& mode, TensorCircuit& tc) const
{
  tc.validateLegalSimpleCircuit();
  if (NeuralNetModes::isConvInterExtSizePlan(mode) && !isConvInterExtSizePlanModeApplicable(tc))
    throw std::runtime_error("NN convInterExtSizePlan mode is not applicable with respect to the NN architecture");
  // The longer name is tested first because it also begins with the internal stride name; in the
  // opposite order a flattening mode would take the other branch and report the wrong mode in its
  // error.
  if (NeuralNetModes::isConvInternalStrideFlattening(mode)) {
    if (!isConvInternalStrideFlatteningModeApplicable(tc))
      throw std::runtime_error(
          "NN convInternalStrideFlattening mode is not applicable with respect to the NN architecture");
  } else if (NeuralNetModes::isConvInternalStride(mode) && !isConvInternalStrideModeApplicable(tc)) {
    throw std::runtime_error("NN convInternalStride mode is not applicable with respect to the NN architecture");
  }
  // This flag selects both the check and the flatten placement below. A mode that matches none of
  // the tests, such as "regular", skips the architecture checks but still has its circuit
  // prepared.
  const bool imageToCol = mode == NeuralNetModes::convImageToCol;
  if (imageToCol && !isConvImageToColModeApplicable(tc))
    throw std::runtime_error("NN convImageToCol mode is not applicable with respect to the NN architecture");
  // A reshape of an image into [batch, features] runs as the flatten it is.
  tc.replaceFlatteningReshapes();
  // Runs after the replacement so that flatten nodes made from reshapes are aligned as well.
  tc.alignFlattenNodes(imageToCol);
  // Comes last because the steps above may have changed nodes, and their plain information has to
  // describe the final circuit.
  StepValidatePlainCircuitAndInitPlainInfo().apply(tc);
}

} // namespace orvane
