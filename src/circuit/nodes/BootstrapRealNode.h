#pragma once

#include "circuit/nodes/Node.h"

#include <memory>
#include <string>

namespace orvane {
class BootstrapEvaluator;
} // namespace orvane

namespace orvane::circuit {

/// BootstrapRealNode ("BOOTSTRAPREAL") bootstraps its two real-valued ciphertexts together: both
/// operands are brought for exclusive use straight into its two outputs, which its two
/// SelectorNode consumers then forward. Category 5.
///
/// Its bootstrap evaluator (default configuration) is made once per prepareForCircuitRun, not
/// per execution, so a context that cannot bootstrap is refused when the run is prepared.
class BootstrapRealNode final : public Node
{
public:
  using Node::Node;

  /// Prepares as every node, keeps the run's context and makes the bootstrap evaluator.
  /// @throws the bootstrap evaluator's errors (a context without bootstrapping).
  void prepareForCircuitRun(const RunResources& run) override;
  /// Brings operand 0 into output 0 and operand 1 into output 1, bootstraps them and announces
  /// readiness. A reuseParams node already ready does nothing.
  /// @throws the bring operations' errors; executeOp's.
  void execute() override;
  /// Bootstraps the two outputs together in place.
  /// @throws std::logic_error when not prepared with a context or without two output tiles;
  ///         std::bad_cast for an output that is not a CTile; std::runtime_error "Bootstrapping two real
  ///         ciphertexts at once is not implemented by this context" from an evaluator without that capability.
  void executeOp() override;
  const char* getGateListName() const override { return "BOOTSTRAPREAL"; }
  int getNodeCategory() const override { return 5; }
  std::shared_ptr<Node> clone() const override;
  std::string getClassNameImpl() const override { return "BootstrapRealNode"; }

private:
  const HeContext* he = nullptr;
  std::shared_ptr<const BootstrapEvaluator> evaluator;
};

} // namespace orvane::circuit
