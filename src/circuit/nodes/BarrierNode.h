#pragma once

#include "circuit/nodes/NodeBases.h"

#include <memory>
#include <string>

namespace orvane::circuit {

/// BarrierNode ("BARRIER") waits for all its inputs and releases them: it takes no tile and
/// produces none (its output entry stays empty). Schedulers insert it; it has no consumers.
/// Category 6.
class BarrierNode final : public NonInputNode
{
public:
  using NonInputNode::NonInputNode;

  /// Reduces every input's remaining consumers in order, then announces readiness.
  /// @throws std::runtime_error "Input node not ready."; std::out_of_range
  ///         for a node without edges.
  void execute() override;
  /// Does nothing.
  void executeOp() override {}
  const char* getGateListName() const override { return "BARRIER"; }
  int getNodeCategory() const override { return 6; }
  std::shared_ptr<Node> clone() const override;
  std::string getClassNameImpl() const override { return "BarrierNode"; }
};

} // namespace orvane::circuit
