/*
 * Ends the use of other nodes' outputs without computing: each input in turn must be ready, then
 * loses one remaining consumer, and readiness is announced last.
 */
#include "circuit/nodes/BarrierNode.h"

#include <stdexcept>

namespace orvane::circuit {

void BarrierNode::execute()
{
  if (isReadyForReuse())
    return;
  inputs.clear();
  for (size_t i = 0; i < getInputIds().size(); ++i) {
    Node& input = *getInputs().at(i);
    if (input.getState() != NODE_STATE_READY)
      throw std::runtime_error("Input node not ready.");
    input.reduceConsumer();
  }
  setReady();
}

std::shared_ptr<Node> BarrierNode::clone() const { return std::make_shared<BarrierNode>(*this); }

} // namespace orvane::circuit
