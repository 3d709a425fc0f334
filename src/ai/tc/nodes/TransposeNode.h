#pragma once

#include "ai/tc/nodes/TcNode.h"

namespace orvane {

/// TransposeNode permutes the dimensions of its input: output dimension j is input dimension
/// perm[j]. Without a fixed batch size the batch dimension stays first.
class TransposeNode : public TcNode
{
public:
  std::vector<int> perm;

  TransposeNode() = default;
  ~TransposeNode() override = default;

  std::streamoff save(std::ostream& stream) const override;
  std::streamoff load(std::istream& stream) override;
  std::shared_ptr<TcNode> cloneWithoutWeights() const override;
  NodeType getType() const override { return TRANSPOSE_NODE; }
  std::string getTypeAsString() const override { return "Transpose"; }

  /// Checks the permutation and derives the output shape.
  /// @throws std::runtime_error "NN transpose illegal permutation <perm> for tensor of shape
  ///         <shape>" followed by the reason (order, a missing dimension, the batch moved).
  void stepValidateAndInitPlainInfo() override;

  DoubleTensor tcComputeForwardPlain(const std::vector<DoubleTensor>& inputs) const override;

  /// Returns the output gradient permuted back.
  /// @throws std::out_of_range for a perm value outside its length; assert_error "inputs.size() == 1".
  std::vector<DoubleTensor> tcComputeBackwardPlain(const DoubleTensor& outputGradient,
                                                   const std::vector<DoubleTensor>& inputs) const override;
};

} // namespace orvane
