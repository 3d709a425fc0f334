#pragma once

namespace orvane {

class NnDataShape;
class Sliding2DNode;

/// SlidingWindowBounds checks the window of a convolution or average pooling node against the
/// image it slides over, before the node costs anything: on each axis every pad is smaller than
/// the window (a window never lies wholly in the padding), the window fits the padded image, and
/// the stride does not exceed the padded image. Sliding2DNode checks its window once its padding
/// is resolved, before it computes its output size (so the window's own reason comes before any
/// refusal of that size by the nodes after it); the ONNX reader checks each node as it makes it,
/// before decoding its weights.
class SlidingWindowBounds
{
public:
  /// Checks node's window, kernel, strides and padding against input, a 4-D image (any other
  /// order is left to the node's own validation).
  /// @throws std::runtime_error naming the node, the axis and the values given, and saying what
  ///         they must be.
  static void validate(const Sliding2DNode& node, const NnDataShape& input);
};

} // namespace orvane
