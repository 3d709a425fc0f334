/*
 * Turns approximation and reduction operators of the ONNX graph into circuit nodes. The handlers
 * share one order: check arity and attribute names, pass the input item to
 * addActivationLayerIfNeeded, create the node with addNode, fill its fields, and call finalizeNode
 * last, once the fields are set. The two reduction entry points differ only in the kind they pass
 * on. A model that breaks a rule ends in an exception, which for the approximation parameters
 * comes after addNode has run.
 */
#include "ai/nn/readers/onnx/OnnxGraphReader.h"

#include "ai/nn/readers/onnx/onnx.pb.h"
#include "ai/tc/nodes/PolyApproxNode.h"
#include "ai/tc/nodes/ReduceNode.h"

#include <iostream>
#include <stdexcept>

namespace orvane {

// The approximation method decides which parameters are read: Goldschmidt takes numIterations and
// an optional scale, while the two range-based methods need both minInput and maxInput. A
// parameter of the other group passes the name check but is not read. With any other method
// string, the node keeps the parameter values it had when addNode returned it.
void OnnxGraphReader::parsePolyApproxOperator(const NodeProto& node)
{
  assertNumInputs(node, 1);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"function", "approximationMethod", "numIterations", "scale", "minInput", "maxInput"});
  const std::string input = getInputNameByIndex(node, 0);
  addActivationLayerIfNeeded(input);
  const std::shared_ptr<TcNode> res = addNode(node.output(0), POLY_APPROX_NODE, {input});
  res->setName(node.name());
  auto& approx = dynamic_cast<PolyApproxNode&>(*res);
  approx.function = getNodeStringAttributeByName(node, "function");
  approx.approximationMethod = getNodeStringAttributeByName(node, "approximationMethod");
  const bool verbose = verbosity >= VERBOSITY_DETAILED;
  if (verbose)
    std::cout << "Custom approximation operator: " << std::endl
              << "   function='" << approx.function << "'" << std::endl
              << "   method='" << approx.approximationMethod << "'" << std::endl;
  if (approx.approximationMethod == PolyApproxNode::APPROXIMATION_METHOD_GOLDSCHMIDT) {
    // There is no default here: a missing numIterations throws, and 0 is refused by the lower
    // bound of 1.
    setNodeAttributeByName(approx.numIterations, node, "numIterations");
    validateNodeAttributeRange(node, "numIterations", {approx.numIterations}, 1,
                               PolyApproxNode::MAX_GOLDSCHMIDT_ITERATIONS);
    const orvane_onnx::AttributeProto* scale = getNodeAttributeByNameIfExists(node, "scale");
    approx.scale = scale != nullptr ? getFiniteNumberAttribute(node, *scale) : 1.0;
    if (verbose)
      std::cout << "   scale=" << approx.scale << std::endl << "   numIterations=" << approx.numIterations << std::endl;
  } else if (approx.approximationMethod == PolyApproxNode::APPROXIMATION_METHOD_RELU_BY_ROOTS ||
             approx.approximationMethod == PolyApproxNode::APPROXIMATION_METHOD_GELU_BY_SIGMOID) {
    approx.minInput = getFiniteNumberAttribute(node, getNodeAttributeByName(node, "minInput"));
    approx.maxInput = getFiniteNumberAttribute(node, getNodeAttributeByName(node, "maxInput"));
    // The approximation divides its input by the larger bound: a range of width 0 holds nothing.
    if (approx.minInput == 0 && approx.maxInput == 0)
      throw std::runtime_error("Node " + node.name() +
                               " declares the input range [0,0]: minInput and maxInput must "
                               "bound the values the approximation receives, and at least one must be non-zero");
    if (verbose)
      std::cout << "   minInput=" << approx.minInput << std::endl << "   maxInput=" << approx.maxInput << std::endl;
  }
  finalizeNode(approx);
}

void OnnxGraphReader::parseReduceSumOperator(const NodeProto& node) { parseReduceOperator(node, "sum"); }

void OnnxGraphReader::parseReduceMeanOperator(const NodeProto& node) { parseReduceOperator(node, "mean"); }

void OnnxGraphReader::parseReduceOperator(const NodeProto& node, const std::string& kind)
{
  assertNumInputs(node, 1, 2);
  assertNumOutputs(node, 1);
  validateNodeAttributes(node, {"axes", "keepdims", "noop_with_empty_axes"});
  const std::string input = getInputNameByIndex(node, 0);
  addActivationLayerIfNeeded(input);
  const std::vector<int> axes =
      parseIntsFromInputOrAttributes(node, getInputNameByIndexIfExists(node, 1), {"axes"}, false);
  // Exactly one axis is accepted, so {1} passes and {2, 3} is refused with "2 found". An empty
  // list is refused too, which is why noop_with_empty_axes is allowed by name but its value is
  // never read.
  if (axes.size() != 1)
    throw std::runtime_error("Reduce layer axes should contain a single integer, " + std::to_string(axes.size()) +
                             " found");
  // ONNX keeps the reduced dimension when keepdims is absent, hence the initial true. The range
  // check comes before the comparison with 1, so a value such as 2 is refused instead of being
  // taken for false.
  bool keepdims = true;
  if (const orvane_onnx::AttributeProto* keepdimsAp = getNodeAttributeByNameIfExists(node, "keepdims")) {
    validateNodeAttributeRange(node, "keepdims", {attributeInt(*keepdimsAp)}, 0, 1);
    keepdims = keepdimsAp->i() == 1;
  }
  // The type is settled before addNode, so an unknown kind throws without creating a node.
  NodeType type;
  if (kind == "sum")
    type = REDUCE_SUM_NODE;
  else if (kind == "mean")
    type = REDUCE_MEAN_NODE;
  else
    throw std::invalid_argument("Unknown op type '" + kind + "'");
  const std::shared_ptr<TcNode> res = addNode(node.output(0), type, {input});
  res->setName(node.name());
  auto& reduce = dynamic_cast<ReduceNode&>(*res);
  reduce.axis = axes[0];
  reduce.keepDims = keepdims;
  finalizeNode(reduce);
}

} // namespace orvane
