/*
 * Evaluates one node's function on an encrypted tensor in place: forward copies input 0 into
 * output, and every later step works on that copy. The repackings nest, so they are undone in
 * reverse order: split, compress, approximate, uncompress, merge. The decisions to split and to
 * compress are each taken once and kept in a local, because the repacking changes the very shape
 * they were derived from. approximate sees only the packed tensor and needs no knowledge of the
 * layout around it.
 */
#include "ai/nn/layers/he/PolyApproxLayer.h"

#include "ai/profile/ModelMode.h"
#include "ai/tc/nodes/PolyApproxNode.h"
#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "math/algorithms/TTRemapOps.h"
#include "math/functions/TTFunctionEvaluator.h"
#include "math/tile/CTileTensor.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <optional>
#include <stdexcept>

namespace orvane {

// polyApproxNode is a borrowed pointer to the node getTcNode returns. The defaulted copy
// constructor copies the pointer, so a clone reads the same node, which has to outlive both
// layers.
PolyApproxLayer::PolyApproxLayer(const HeContext& he, const NeuralNetContext& nnContext, int layerIndex)
    : HeLayer(he, nnContext, layerIndex, {}), polyApproxNode(&dynamic_cast<const PolyApproxNode&>(getTcNode()))
{
  type = POLY_APPROX_NODE;
}

std::shared_ptr<HeLayer> PolyApproxLayer::shallowClone() const { return std::make_shared<PolyApproxLayer>(*this); }

void PolyApproxLayer::init(const TcNode& node)
{
  initCommonInfo(node, true);
  validateInputShapesInInit();
  loadWeightsFromPlain(node);
}

TensorDimensionMapping PolyApproxLayer::calculateOutputLayout(const TcNode&) const
{
  validateInit();
  return inputLayouts.at(0);
}

bool PolyApproxLayer::getRequiresCompress(const TTShape& shape) const
{
  validateInit();
  return he.getAutomaticBootstrapping() && TTRemapOps::requiresCompress(shape);
}

bool PolyApproxLayer::getRequiresSplit(const TTShape& shape) const
{
  // For example, dimension 1 over 4 tiles and dimension 2 of original size 1 in a tile of 16
  // qualifies: 15 slots along dimension 2 are free for values of dimension 1. With dimension 1 in
  // a single tile there is no excess to move.
  return getMode() == ModelMode::TRANSFORMER_MODE && shape.getNumDims() == 3 &&
         shape.getDim(1).getExternalSize() >= 2 && shape.getDim(2).getOriginalSize() == 1 &&
         shape.getDim(2).getTileSize() >= 2;
}

void PolyApproxLayer::approximate(CTileTensor& output) const
{
  const PolyApproxNode& n = *polyApproxNode;
  const std::string prefix = "PolyApproxLayer forward failed: the given TcNode specifies an unsupported ";
  const TTFunctionEvaluator evaluator(he);
  // The larger magnitude of the two bounds gives a range symmetric around zero that covers the
  // declared one: minInput -3 and maxInput 5 give r = 5, while -8 and 2 give r = 8.
  const double r = std::max(std::fabs(n.minInput), std::fabs(n.maxInput));
  if (n.function == PolyApproxNode::FUNCTION_INVERSE_SQUARE_ROOT) {
    if (n.approximationMethod != PolyApproxNode::APPROXIMATION_METHOD_GOLDSCHMIDT)
      throw std::invalid_argument(prefix + "approximation method for 1/sqrt: " + n.approximationMethod);
    if (isVerbose())
      std::cout << "    Applying goldschmit 1/sqrt approximation" << std::endl;
    evaluator.goldschmitInverseSqrt(output, n.numIterations, n.scale, n.getInputScaleFactors().at(0),
                                    n.getOutputScaleFactor());
  } else if (n.function == PolyApproxNode::FUNCTION_RELU) {
    if (n.approximationMethod != PolyApproxNode::APPROXIMATION_METHOD_RELU_BY_ROOTS)
      throw std::invalid_argument(prefix + "approximation method for ReLU: " + n.approximationMethod);
    if (isVerbose())
      std::cout << "    Applying ReLU by roots approximation" << std::endl;
    // The range the node declares, as the plain network uses it: both compute the same polynomial.
    evaluator.relu(output, r, r);
  } else if (n.function == PolyApproxNode::FUNCTION_GELU) {
    if (n.approximationMethod != PolyApproxNode::APPROXIMATION_METHOD_GELU_BY_SIGMOID)
      throw std::invalid_argument(prefix + "approximation method for GeLU: " + n.approximationMethod);
    if (isVerbose())
      std::cout << "    Applying GeLU by Sigmoid approximation" << std::endl;
    evaluator.geluBySigmoid(output, r);
  } else {
    throw std::invalid_argument(prefix + "function" + n.function);
  }
}

void PolyApproxLayer::forward(const CTensors& inputs, CTileTensor& output) const
{
  TimerSection timer("PolyApproxLayer::forward");
  validateInitWeights();
  validateInputs(inputs);
  output = *inputs[0];
  const bool verbose = isVerbose();
  const bool split = getRequiresSplit(output.getShape());
  if (split) {
    TimerSection preprocessing("preprocessing");
    // The split puts values into slots of dimension 2 that were unused until now, so unknown
    // content is cleared first, while the shape still marks those slots as unused.
    output.clearUnknowns();
    TTRemapOps::splitDimensionExcessLogical(output, 1, 2);
    if (verbose)
      output.printInfo("   Preprocessing: splitting dim ", std::cout);
  }
  validateInit();
  // The layout to restore after the approximation: the input's, or its split form when split.
  const TTShape uncompressed = output.getShape();
  // The test uses the shape after a split, so a tensor the split has already packed well enough is
  // not compressed as well.
  const bool compress = getRequiresCompress(uncompressed);
  if (compress) {
    TimerSection preprocessing("preprocessing");
    if (verbose)
      std::cout << "   Preprocessing: compressing" << std::endl;
    // This replaces output together with its shape; uncompressed is a copy by value, so it still
    // describes the layout to return to.
    output = TTRemapOps::getCompress(output);
    if (verbose)
      output.printInfo("      Result", std::cout);
  }
  approximate(output);
  if (compress) {
    if (verbose) {
      std::cout << "   decompressing.";
      output.printInfo("      before decompressing", std::cout);
    }
    // This has to precede the merge, which expects dimensions 1 and 2 in the form the split left
    // them.
    output = TTRemapOps::getUncompress(output, uncompressed);
  }
  if (split) {
    TimerSection postprocessing("postprocessing");
    if (verbose)
      output.printInfo("   Postprocessing: before merging dims", std::cout);
    TTRemapOps::specialMergeDimensions(output, 2, 1);
  }
}

} // namespace orvane
