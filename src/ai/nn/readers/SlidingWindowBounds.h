#pragma once

namespace orvane {

class NnDataShape;
class Sliding2DNode;
class TensorCircuit;

/// SlidingWindowBounds checks the window of a convolution or average pooling node against the
/// image it slides over, before the node costs anything: on each axis every pad is smaller than
/// the window (a window never lies wholly in the padding), the window fits the padded image, and
/// the stride does not exceed the padded image. The readers check each node as they make it; the
/// plain network checks every node once its shapes are known.
class SlidingWindowBounds
{
public:
  /// Checks node's window, kernel, strides and padding against input, a 4-D image (any other
  /// order is left to the node's own validation).
  /// @throws std::runtime_error naming the node, the axis and the values given, and saying what
  ///         they must be.
  static void validate(const Sliding2DNode& node, const NnDataShape& input);

  /// Checks every convolution and average pooling node of tc whose input shape is known.
  /// @throws std::runtime_error as validate.
  static void validateCircuit(const TensorCircuit& tc);
};

} // namespace orvane
