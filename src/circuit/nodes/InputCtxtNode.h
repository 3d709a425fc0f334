#pragma once

#include "circuit/nodes/Node.h"

#include <memory>
#include <string>

namespace orvane {
class CTile;
} // namespace orvane

namespace orvane::circuit {

/// InputCtxtNode ("READ") stands for an input ciphertext of the circuit: its tile is placed by
/// initOutput before the run, and executing it only announces it. Category 4.
class InputCtxtNode final : public Node
{
public:
  using Node::Node;

  /// Makes tile (shared, not copied) the node's output; call after prepareForCircuitRun and
  /// before the run that needs it.
  void initOutput(const std::shared_ptr<CTile>& tile);

  /// Does nothing.
  void executeOp() override {}
  /// Announces readiness (setReady); brings nothing. A reuseParams node already ready does
  /// nothing.
  /// @throws std::runtime_error "No input tile was set." when
  ///         initOutput was not called since the node was prepared or cleared.
  void execute() override;
  const char* getGateListName() const override { return "READ"; }
  int getNodeCategory() const override { return 4; }
  std::shared_ptr<Node> clone() const override;
  std::string getClassNameImpl() const override { return "InputCtxtNode"; }
};

} // namespace orvane::circuit
