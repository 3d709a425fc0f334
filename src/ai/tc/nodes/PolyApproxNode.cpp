/*
 * Evaluates the inverse square root, ReLU or GELU on plain data through a polynomial
 * approximation. The function and method are held as strings, saved with their parameters after
 * the base node's body, and neither loading nor initialization checks that they are known or fit
 * together. That happens in the forward pass, before the approximation runs on a copy of the
 * input.
 */
#include "ai/tc/nodes/PolyApproxNode.h"

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/OrvaneTimer.h"
#include "math/functions/PlainPolyApprox.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace orvane {

// These strings are compared with the names read from saved networks, so changing one makes the
// forward pass reject networks saved with the old name.
const std::string PolyApproxNode::FUNCTION_INVERSE_SQUARE_ROOT = "1/sqrt";
const std::string PolyApproxNode::FUNCTION_RELU = "relu";
const std::string PolyApproxNode::FUNCTION_GELU = "gelu";
const std::string PolyApproxNode::APPROXIMATION_METHOD_GOLDSCHMIDT = "goldschmidt";
const std::string PolyApproxNode::APPROXIMATION_METHOD_RELU_BY_ROOTS = "reluByRoots";
const std::string PolyApproxNode::APPROXIMATION_METHOD_GELU_BY_SIGMOID = "geluBySigmoid";

PolyApproxNode::~PolyApproxNode() = default;

std::streamoff PolyApproxNode::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  TcNode::save(stream);
  BinIoUtils::writeString(stream, function);
  BinIoUtils::writeString(stream, approximationMethod);
  BinIoUtils::writeInt32(stream, numIterations);
  BinIoUtils::writeDouble(stream, scale);
  BinIoUtils::writeDouble(stream, minInput);
  BinIoUtils::writeDouble(stream, maxInput);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff PolyApproxNode::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  TcNode::load(stream);
  std::string loadedFunction = BinIoUtils::readString(stream, MAX_LOADED_NAME_LENGTH + 1);
  std::string loadedMethod = BinIoUtils::readString(stream, MAX_LOADED_NAME_LENGTH + 1);
  const int iterations = BinIoUtils::readInt32(stream);
  if (iterations < 0 || iterations > MAX_GOLDSCHMIDT_ITERATIONS)
    throw std::runtime_error(std::to_string(iterations) + " Goldschmidt iterations, outside [0," +
                             std::to_string(MAX_GOLDSCHMIDT_ITERATIONS) + "]");
  const double loadedScale = BinIoUtils::readDouble(stream);
  const double loadedMin = BinIoUtils::readDouble(stream);
  const double loadedMax = BinIoUtils::readDouble(stream);
  // The members are assigned only after the reads and the iteration check, so an exception there
  // leaves them as they were, although the base part has already been loaded.
  function = std::move(loadedFunction);
  approximationMethod = std::move(loadedMethod);
  numIterations = iterations;
  scale = loadedScale;
  minInput = loadedMin;
  maxInput = loadedMax;
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

std::shared_ptr<TcNode> PolyApproxNode::cloneWithoutWeights() const { return std::make_shared<PolyApproxNode>(*this); }

void PolyApproxNode::stepValidateAndInitPlainInfo()
{
  TcNode::stepValidateAndInitPlainInfo();
  // The function is applied to single elements, so the shape does not change.
  outputShape = inputShapes.at(0);
}

DoubleTensor PolyApproxNode::tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const
{
  OrvaneTimer timer("PolyApproxNode::tcComputeForwardPlain");
  DoubleTensor res = inputs.at(0);
  std::string method;
  // The function determines the one method it accepts: "relu" together with "goldschmidt" is
  // rejected below, although both names are known.
  if (function == FUNCTION_INVERSE_SQUARE_ROOT)
    method = APPROXIMATION_METHOD_GOLDSCHMIDT;
  else if (function == FUNCTION_RELU)
    method = APPROXIMATION_METHOD_RELU_BY_ROOTS;
  else if (function == FUNCTION_GELU)
    method = APPROXIMATION_METHOD_GELU_BY_SIGMOID;
  else
    throw std::invalid_argument("Unsupported function " + function + " is specified in the TcNode object");
  if (approximationMethod != method)
    throw std::invalid_argument("Unsupported approximation method " + approximationMethod +
                                " is specified in the TcNode object");
  // The approximations take one bound, symmetric around zero, so the larger magnitude is used: an
  // input range of -8 to 2 gives 8. The inverse square root ignores it and uses numIterations and
  // scale.
  const double range = std::max(std::abs(minInput), std::abs(maxInput));
  if (function == FUNCTION_INVERSE_SQUARE_ROOT)
    PlainPolyApprox::goldschmitInverseSqrt(res, numIterations, scale);
  else if (function == FUNCTION_RELU)
    PlainPolyApprox::reluBySign15(res, range);
  else
    PlainPolyApprox::geluBySigmoid(res, range);
  return res;
}

} // namespace orvane
