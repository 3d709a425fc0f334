#pragma once

#include <memory>
#include <vector>

namespace orvane {

class DoubleTensor;
class TensorCircuit;

/// TcComputeForwardPlain runs a tensor circuit in the clear on one input tensor and leaves every
/// node's output with the caller, in a vector indexed by node index (the input node's entry holds
/// the input as reshaped to the input node's order). Entries are overwritten, never appended;
/// nothing is freed early, so a run keeps the sum of all node outputs.
class TcComputeForwardPlain
{
public:
  /// Binds the caller's output vector, which must hold at least one entry per node.
  explicit TcComputeForwardPlain(std::vector<DoubleTensor>& outputs) : outputs(outputs) {}

  /// Runs every node after the input node in topological order through its forward wrapper. Only
  /// the first input tensor is used.
  /// @throws std::runtime_error "Running compute-forward-plain: tensor-circuit is missing required
  ///         flags ..." without "plain_weights" and "init_arch" (nothing written);
  ///         std::out_of_range for no input, an input node without a shape or a short output
  ///         vector (before any node runs); std::runtime_error "Tensor circuit plain forward pass
  ///         of <type and name> layer failed: <cause>" carrying the cause as its nested exception.
  void apply(const TensorCircuit& tc, const std::vector<std::shared_ptr<const DoubleTensor>>& inputs);

private:
  std::vector<DoubleTensor>& outputs;
};

} // namespace orvane
