/*
 * Turns the tile of a single producer into a plaintext. The run's context arrives in
 * prepareForCircuitRun; execute then borrows the producer's tile, lets executeOp encode it, and
 * gives the borrowed tile back before announcing readiness. Saving and loading add the target
 * chain index after the base's node body.
 */
#include "circuit/nodes/EncodeNode.h"

#include "hebase/Encoder.h"
#include "hebase/MTile.h"
#include "hebase/PTile.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"

#include <stdexcept>

namespace orvane::circuit {

EncodeNode::EncodeNode() = default;

EncodeNode::EncodeNode(uint64_t id, uint64_t inputId, int32_t targetChainIndexVal)
    : NonInputNode(id), targetChainIndex(targetChainIndexVal)
{
  addInputId(inputId);
}

void EncodeNode::prepareForCircuitRun(const RunResources& run)
{
  Node::prepareForCircuitRun(run);
  he = run.he;
}

void EncodeNode::execute()
{
  if (isReadyForReuse())
    return;
  always_assert(getInputs().size() == 1);
  Node& input = *getInputs()[0];
  if (input.getState() != NODE_STATE_READY)
    throw std::runtime_error("Input node not ready.");
  inputs.clear();
  inputs.push_back(input.getOutput());
  always_assert(getInputs().at(0)->getNumRemainingConsumers() > 0);
  // Other consumers may still read the MTile: only its last consumer moves it.
  if (input.getNumRemainingConsumers() == 1 && inputs[0]) {
    const Device& device = getExecutingDevice().value();
    inputs[0]->toDevice(device.first, device.second);
  }
  // The producer's count goes down only after encoding. A consumer that finds the count at 1 may
  // move the shared tile, which must not happen while this node still reads it.
  executeOp();
  inputs.at(0).reset();
  input.reduceConsumer();
  setReady();
}

void EncodeNode::executeOp()
{
  always_assert(inputs.size() == 1);
  const auto& values = dynamic_cast<const MTile&>(getOperand(0));
  if (he == nullptr)
    throw std::logic_error("The node was not prepared with a context");
  Encoder encoder(*he);
  const Device& device = getExecutingDevice().value();
  encoder.setDefaultDevice(device.first, device.second);
  auto res = std::make_shared<PTile>(*he);
  encoder.encode(*res, values, targetChainIndex);
  outputs.assign(1, std::move(res));
}

std::shared_ptr<Node> EncodeNode::clone() const { return std::make_shared<EncodeNode>(*this); }

void EncodeNode::saveImpl(std::ostream& stream) const
{
  Node::saveImpl(stream);
  BinIoUtils::writeInt32(stream, targetChainIndex);
}

void EncodeNode::loadImpl(std::istream& stream)
{
  // Everything is read into locals before the node changes, so a stream that ends early leaves the
  // old values in place.
  NodeBody body = readBody(stream);
  const int32_t loaded = BinIoUtils::readInt32(stream);
  commitBody(std::move(body));
  targetChainIndex = loaded;
}

} // namespace orvane::circuit
