/*
 * Serialises two-input nodes and keeps their input and output scales consistent. Both scale
 * setters end in handleInputScaleFactors, which recomputes the output scale from the two stored
 * input scales, so that one derivation defines the result. For non-multiplicative nodes it also
 * refreshes otherMultFactor, using getIndexOfOther to decide which operand is adjusted.
 */
#include "ai/tc/nodes/BinaryOpNode.h"

#include "ai/profile/ModelMode.h"
#include "ai/tc/TensorCircuitConfig.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/MathUtils.h"

#include <cmath>
#include <source_location>

namespace orvane {

std::streamoff BinaryOpNode::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  TcNode::save(stream);
  BinIoUtils::writeDouble(stream, otherMultFactor);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff BinaryOpNode::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  TcNode::load(stream);
  otherMultFactor = BinIoUtils::readDouble(stream);
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

int BinaryOpNode::getIndexOfOther() const
{
  if (getConfig().modelMode == ModelMode::TRANSFORMER_MODE)
    return 1;
  return inputShapes.at(0).getNumElements() >= inputShapes.at(1).getNumElements() ? 1 : 0;
}

void BinaryOpNode::handleInputScaleFactors()
{
  const double s0 = inputScaleFactors.at(0);
  const double s1 = inputScaleFactors.at(1);
  if (isMultiplicativeBinaryOp()) {
    outputMetadata.scaleFactor = s0 * s1;
    return;
  }
  // With input 1 as the other operand and scales 8 and 2, otherMultFactor becomes 4 and the output
  // scale 8. A multiplicative node has returned by now, leaving otherMultFactor untouched.
  const int k = getIndexOfOther();
  const double stable = k == 1 ? s0 : s1;
  const double other = k == 1 ? s1 : s0;
  otherMultFactor = stable / other;
  outputMetadata.scaleFactor = stable;
}

void BinaryOpNode::setInputScaleFactor(double scale, int index)
{
  inputScaleFactors.at(index) = scale;
  handleInputScaleFactors();
}

void BinaryOpNode::setOutputScaleFactor(double scale)
{
  const double requiredOutputScaleFactor = scale;
  double d = requiredOutputScaleFactor / outputMetadata.scaleFactor;
  // Both inputs get the same factor, so a product grows by its square: scales 2 and 8 give 16, and
  // a request for 64 yields d = 4, root 2, scales 4 and 16.
  if (isMultiplicativeBinaryOp())
    d = std::sqrt(d);
  for (double& s : inputScaleFactors)
    s *= d;
  handleInputScaleFactors();
  if (!MathUtils::isEqual(requiredOutputScaleFactor, outputMetadata.scaleFactor, 1e-10)) {
    const auto loc = std::source_location::current();
    always_assert_fail("MathUtils::isEqual(requiredOutputScaleFactor, outputMetadata.scaleFactor)",
                       detail::assertSourceFile(loc.file_name()), loc.line(), __func__);
  }
}

} // namespace orvane
