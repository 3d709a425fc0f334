#pragma once

#include "circuit/nodes/Node.h"

#include <cstdint>
#include <memory>
#include <string>

namespace orvane::circuit {

/// SelectorNode ("SELECTOR") forwards output outputIndex of its one input, a node with several
/// outputs (BootstrapRealNode), shared and never copied. Category 3.
class SelectorNode final : public Node
{
public:
  using Node::Node;

  int32_t getOutputIndex() const { return outputIndex; }
  void setOutputIndex(int32_t val) { outputIndex = val; }

  /// Takes output outputIndex of the input (bringInputFromOutputsVector) as its output and
  /// announces readiness. A reuseParams node already ready does nothing.
  /// @throws bringInputFromOutputsVector's errors.
  void execute() override;
  /// Does nothing.
  void executeOp() override {}
  const char* getGateListName() const override { return "SELECTOR"; }
  int getNodeCategory() const override { return 3; }
  std::shared_ptr<Node> clone() const override;
  std::string getClassNameImpl() const override { return "SelectorNode"; }

  void saveImpl(std::ostream& stream) const override;
  /// Reads the node body and outputIndex; nothing changes when it throws.
  void loadImpl(std::istream& stream) override;

private:
  int32_t outputIndex = 0;
};

} // namespace orvane::circuit
