/*
 * Refuses a window geometry that cannot slide over a 4-D image, one axis at a time, height before
 * width. The entry point takes the kernel, strides and pads from the node and hands each axis to
 * one helper, which throws at the first rule broken, so a normal return for a 4-D input means both
 * axes passed.
 */
#include "ai/tc/nodes/SlidingWindowBounds.h"

#include "ai/tc/NnDataShape.h"
#include "ai/tc/nodes/Sliding2DNode.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// windowValidateAxis checks one axis of size n, window k, stride s and pads a (before), b (after).
void windowValidateAxis(const Sliding2DNode& node, const std::string& axis, int n, int k, int s, int a, int b)
{
  const std::string prefix = "Node " + node.getTypeAndNameAsString();
  // The sum is widened to 64 bits first, so large pads cannot overflow int. For n = 5 with pads 1
  // and 1 it is 7, the largest window and stride the two later checks accept.
  const int64_t padded = int64_t{n} + a + b;
  // With a window of 0 even a pad of 0 is refused here.
  if (a >= k || b >= k)
    throw std::runtime_error(prefix + " pads the " + axis + " of " + std::to_string(n) + " by " + std::to_string(a) +
                             " and " + std::to_string(b) + " for a window of " + std::to_string(k) +
                             ": each pad must be smaller than the window (at most " + std::to_string(k - 1) + ")");
  if (k > padded)
    throw std::runtime_error(prefix + " slides a window of " + std::to_string(k) + " over a " + axis + " of " +
                             std::to_string(n) + " padded to " + std::to_string(padded) +
                             ": the window must fit within the padded input");
  if (s > padded)
    throw std::runtime_error(prefix + " strides by " + std::to_string(s) + " over a " + axis + " of " +
                             std::to_string(n) + " padded to " + std::to_string(padded) +
                             ": the stride must not exceed the padded input");
}

} // namespace

void SlidingWindowBounds::validate(const Sliding2DNode& node, const NnDataShape& input)
{
  if (input.getOrder() != 4)
    return;
  const Padding2d& p = node.padding;
  windowValidateAxis(node, "height", input.getHeight(), node.kernelHeight, node.strideHeight, p.up, p.down);
  windowValidateAxis(node, "width", input.getWidth(), node.kernelWidth, node.strideWidth, p.left, p.right);
}

} // namespace orvane
