/*
 * Takes two tiles for exclusive use, changes them in place and leaves them as two outputs; the
 * evaluator that does this is made while the run is prepared.
 */
#include "circuit/nodes/BootstrapRealNode.h"

#include "hebase/BootstrapConfig.h"
#include "hebase/BootstrapEvaluator.h"
#include "hebase/CTile.h"

#include <stdexcept>

namespace orvane::circuit {

void BootstrapRealNode::prepareForCircuitRun(const RunResources& run)
{
  Node::prepareForCircuitRun(run);
  he = run.he;
  // Drops the evaluator of an earlier run first, so a run without a context leaves none and
  // executeOp refuses.
  evaluator.reset();
  if (he != nullptr)
    evaluator = std::make_shared<const BootstrapEvaluator>(*he, BootstrapConfig());
}

void BootstrapRealNode::execute()
{
  if (isReadyForReuse())
    return;
  // Preparation leaves one empty output entry; this node needs two.
  outputs.resize(2);
  outputs.at(0) = bringExclusiveInputCopy(0);
  outputs.at(1) = bringExclusiveInputCopy(1);
  executeOp();
  setReady();
}

void BootstrapRealNode::executeOp()
{
  if (!evaluator)
    throw std::logic_error("The node was not prepared with a context");
  if (outputs.size() != 2 || !outputs[0] || !outputs[1])
    throw std::logic_error("The operands were not brought");
  evaluator->bootstrapReal(dynamic_cast<CTile&>(*outputs[0]), dynamic_cast<CTile&>(*outputs[1]));
}

std::shared_ptr<Node> BootstrapRealNode::clone() const { return std::make_shared<BootstrapRealNode>(*this); }

} // namespace orvane::circuit
