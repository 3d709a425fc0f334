#pragma once

#include "ai/tc/nodes/TcNode.h"

namespace orvane {

/// BinaryOpNode is the base of the nodes with two data inputs. Under encryption one input, the
/// other operand (getIndexOfOther), is brought into the layout of the stable one and multiplied
/// by otherMultFactor so that the two scales match; a multiplicative node's output scale is the
/// product of its input scales.
class BinaryOpNode : public TcNode
{
public:
  /// The factor by which the encrypted layer multiplies the other operand.
  double otherMultFactor = 1.0;

  ~BinaryOpNode() override = default;

  std::streamoff save(std::ostream& stream) const override;
  std::streamoff load(std::istream& stream) override;

  /// Stores input scale index, then derives the output scale.
  /// @throws std::out_of_range beyond the input scale factors.
  void setInputScaleFactor(double scale, int index) override;

  /// Scales both input scales by the needed ratio (its square root for a multiplicative node),
  /// then derives the output scale.
  /// @throws assert_error "MathUtils::isEqual(requiredOutputScaleFactor, outputMetadata.scaleFactor)"
  ///         when the derived output scale misses scale.
  void setOutputScaleFactor(double scale) override;

  int getExpectedNumInputs() const override { return 2; }

  /// Returns which input is the other operand: 1 in transformer mode; otherwise 1 when input 0
  /// has at least as many elements as input 1, else 0.
  int getIndexOfOther() const;

  /// Derives the output scale from both input scales: s0 x s1 for a multiplicative node; else
  /// the stable input's scale, with otherMultFactor = stable scale / other scale.
  /// @throws std::out_of_range with fewer than two input scale factors.
  void handleInputScaleFactors();

protected:
  BinaryOpNode() = default;
  BinaryOpNode(const BinaryOpNode& other) = default;
};

} // namespace orvane
