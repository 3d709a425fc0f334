#pragma once

#include "ai/tc/nodes/TcNode.h"
#include "ai/tc/steps/ComputationStep.h"

namespace orvane {

/// StepValidatePlainCircuitAndInitPlainInfo checks a freshly read or rearranged circuit, names
/// unnamed nodes ("<type>_<index>_orvane_autonamed"), lets every node derive its shapes in
/// topological order, checks the weights against their declared shapes and sets "init_arch".
class StepValidatePlainCircuitAndInitPlainInfo : public ComputationStep
{
public:
  /// The end of the names apply gives unnamed nodes, which tells them from the model's own names.
  static constexpr const char* AUTO_NAME_SUFFIX = TcNode::GENERATED_NAME_SUFFIX;

  using ComputationStep::apply;

  /// Validates and completes the circuit in place. On failure the nodes before the failing one
  /// keep their names and derived information, and "init_arch" is not set.
  /// @throws TensorCircuit::validateLegalSimpleCircuit's errors; std::runtime_error "Node with
  ///         name <n> already exists in the circuit, nodes names must be unique"; the nodes' own
  ///         validation errors; validatePlainShapes's.
  void apply(TensorCircuit& tc) override;

  /// Checks one node's weights: a declared shape for each, and, when the circuit had
  /// "plain_weights", values of that shape, else no values.
  /// @throws assert_error when the three weight lists differ in length; std::runtime_error "Node
  ///         <n> has empty plain shape <i>", "Node <n>, weight <w>: shape meta data is ... while
  ///         actual shape is ..." or "Node <n> has non empty weight at <i> of shape ... though the
  ///         circuit has flags indicating no weights should exist this point <flags>".
  void validatePlainShapes(const TcNode& node) const;

private:
  // Whether the circuit carried "plain_weights" when apply started.
  bool hadPlainWeights = false;
};

} // namespace orvane
