#pragma once

#include "ai/tc/nodes/TcNode.h"
#include "math/tensor/Padding2d.h"

namespace orvane {

/// Sliding2DNode is the base of the nodes that slide a 2-D window over 4-D image data
/// (convolution, average pooling): the window geometry, the padding and its mode, the input
/// check and the output height and width. Images are [batch, height, width, channels] when the
/// circuit is channels-last, else [batch, channels, height, width].
class Sliding2DNode : public TcNode
{
public:
  /// Padding modes: none, computed as "same", or `padding` as set.
  static constexpr int PADDING_MODE_VALID = 0;
  static constexpr int PADDING_MODE_SAME = 1;
  static constexpr int PADDING_MODE_EXPLICIT = 2;

  int kernelHeight = 0;
  int kernelWidth = 0;
  int strideHeight = 0;
  int strideWidth = 0;
  Padding2d padding;
  int paddingMode = PADDING_MODE_EXPLICIT;

  ~Sliding2DNode() override = default;

  /// Writes the node body, the window (kernel and strides), the padding mode and the padding.
  std::streamoff save(std::ostream& stream) const override;
  std::streamoff load(std::istream& stream) override;

  /// Base validation, then: a 4-D input, the padding resolved by its mode, the window against
  /// the padded input (SlidingWindowBounds), and the output shape with the new height and width.
  /// @throws std::runtime_error "Convolution or average pooling layers must have a 4D input,
  ///         received the following input: <shape>", or SlidingWindowBounds::validate's refusal;
  ///         std::invalid_argument "Illegal padding".
  void stepValidateAndInitPlainInfo() override;

protected:
  Sliding2DNode() = default;
  explicit Sliding2DNode(const std::vector<std::string>& weightNames) : TcNode(weightNames) {}
  Sliding2DNode(const Sliding2DNode& other) = default;

  /// Returns the input's dimension order that makes it [height, width, channels, batch], or back.
  std::vector<int> toImagePermutation() const;
  std::vector<int> fromImagePermutation() const;
};

} // namespace orvane
