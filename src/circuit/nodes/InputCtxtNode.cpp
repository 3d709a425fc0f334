/*
 * Passes a tile given from outside into a run: initOutput fills the single output entry, and
 * execute checks it before announcing readiness.
 */
#include "circuit/nodes/InputCtxtNode.h"

#include "hebase/CTile.h"

#include <stdexcept>

namespace orvane::circuit {

void InputCtxtNode::initOutput(const std::shared_ptr<CTile>& tile) { outputs.assign(1, tile); }

void InputCtxtNode::execute()
{
  if (isReadyForReuse())
    return;
  if (outputs.size() != 1 || !outputs[0])
    throw std::runtime_error("No input tile was set.");
  setReady();
}

std::shared_ptr<Node> InputCtxtNode::clone() const { return std::make_shared<InputCtxtNode>(*this); }

} // namespace orvane::circuit
