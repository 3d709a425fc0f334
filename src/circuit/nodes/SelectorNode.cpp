/*
 * Passes one chosen output tile of a several-output node on as this node's single output, and
 * saves the chosen index right after the node body.
 */
#include "circuit/nodes/SelectorNode.h"

#include "hebase/Tile.h"
#include "hebase/utils/BinIoUtils.h"

namespace orvane::circuit {

void SelectorNode::execute()
{
  if (isReadyForReuse())
    return;
  std::shared_ptr<Tile> tile = bringInputFromOutputsVector(outputIndex);
  outputs.assign(1, std::move(tile));
  setReady();
}

std::shared_ptr<Node> SelectorNode::clone() const { return std::make_shared<SelectorNode>(*this); }

void SelectorNode::saveImpl(std::ostream& stream) const
{
  Node::saveImpl(stream);
  BinIoUtils::writeInt32(stream, outputIndex);
}

void SelectorNode::loadImpl(std::istream& stream)
{
  NodeBody body = readBody(stream);
  const int32_t loaded = BinIoUtils::readInt32(stream);
  // Committed only after both reads, so a failing readInt32 leaves the old body in place.
  commitBody(std::move(body));
  outputIndex = loaded;
}

} // namespace orvane::circuit
