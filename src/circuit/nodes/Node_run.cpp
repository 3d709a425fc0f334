/*
 * Runs a node within a circuit: it resets the run state, brings the input tiles, executes the
 * operation and passes on the result. Two atomic counters drive this. numPendingInputs falls as
 * producers become ready and makes the node ripe at zero; numRemainingConsumers falls as consumers
 * finish with the output and lets it be dropped at zero. Operand 0 is brought as a tile the node
 * may modify and becomes its output, while the other operands may be shared and are only read.
 */
#include "circuit/nodes/Node.h"

#include "hebase/Tile.h"

#include <stdexcept>
#include <string>

namespace orvane::circuit {

// ---------------------------------------------------------------- preparing and clearing

void Node::prepareForCircuitRun(const RunResources& run)
{
  state = NODE_STATE_WAITING;
  inputs.assign(inputIds.size(), nullptr);
  outputs.assign(1, nullptr);
  numPendingInputs = static_cast<int32_t>(inputIds.size());
  numRemainingConsumers = static_cast<int32_t>(consumers.size());
}

void Node::clearAfterCircuitRun()
{
  // A node with reuseParams keeps its state and outputs, so later runs can read them without
  // executing it again.
  if (reuseParams)
    return;
  state = NODE_STATE_WAITING;
  inputs.assign(inputIds.size(), nullptr);
  outputs.assign(1, nullptr);
  numRemainingConsumers = static_cast<int32_t>(consumers.size());
  int32_t pending = 0;
  // A kept, ready input is not counted: its execute returns early and never calls reduceInputs, so
  // this node would wait forever. With three inputs, one of them kept and ready, pending is 2.
  for (const std::shared_ptr<Node>& input : inputNodes)
    pending += input->reuseParams && input->state.load() == NODE_STATE_READY ? 0 : 1;
  numPendingInputs = pending;
}

// ---------------------------------------------------------------- execution

void Node::execute()
{
  if (isReadyForReuse())
    return;
  bringInputs();
  timestamps.finishedFetchingPhase = Timestamps::now();
  executeOp();
  outputs.clear();
  outputs.push_back(std::move(inputs.at(0)));
  inputs.at(0).reset();
  releaseReadOperands();
  setReady();
}

void Node::releaseReadOperands()
{
  // The node drops its own share before lowering the producer's count, so the tile can be freed
  // when the producer clears its outputs. Operand 0 is skipped because bringExclusiveInputCopy has
  // already lowered its count.
  for (size_t i = 1; i < inputIds.size(); ++i) {
    inputs.at(i).reset();
    inputNodes.at(i)->reduceConsumer();
  }
}

Tile& Node::getOperand(size_t i) const
{
  const std::shared_ptr<Tile>& tile = inputs.at(i);
  if (!tile)
    throw std::logic_error("Operand " + std::to_string(i) + " of node " + std::to_string(id) + " was not brought");
  return *tile;
}

void Node::bringInputs()
{
  const size_t n = inputNodes.size();
  for (size_t i = 1; i < n; ++i)
    inputs.at(i) = bringInputShareOrCopy(static_cast<int>(i));
  inputs.at(0) = bringExclusiveInputCopy(0);
}

const std::shared_ptr<Tile>& Node::singleOutputTile(const Node& input)
{
  if (input.outputs.size() != 1)
    throw std::runtime_error("Node has more than a single output.");
  const std::shared_ptr<Tile>& tile = input.outputs[0];
  if (!tile)
    throw std::runtime_error("Node " + std::to_string(input.id) + " holds no output tile.");
  return tile;
}

void Node::moveToExecutingDevice(Tile& tile) const
{
  const Device& device = executingDevice.value();
  // A shared tile is already on the device; moving it would write what other readers read.
  if (tile.getCurrentDevice() != device)
    tile.toDevice(device.first, device.second);
}

std::shared_ptr<Tile> Node::bringExclusiveInputCopy(int i) const
{
  Node& input = *inputNodes.at(i);
  if (input.state.load() != NODE_STATE_READY)
    throw std::runtime_error("Input node is not ready.");
  const std::shared_ptr<Tile>& tile = singleOutputTile(input);
  // A producer that keeps its outputs across runs hands out copies only: modifying its own tile
  // would change what every later run reads.
  const bool takeOwn = input.numRemainingConsumers.load() == 1 && !input.reuseParams;
  // A count of 1 means this node is the last consumer, so nobody else reads the tile and it can be
  // modified without a copy.
  std::shared_ptr<Tile> res = takeOwn ? tile : tile->cloneShared();
  moveToExecutingDevice(*res);
  // This may clear the producer's outputs and leave the reference tile dangling; res keeps the
  // tile itself alive.
  input.reduceConsumer();
  return res;
}

std::shared_ptr<Tile> Node::bringInputShareOrCopy(int i) const
{
  Node& input = *inputNodes.at(i);
  if (input.state.load() != NODE_STATE_READY)
    throw std::runtime_error("Input node is not ready.");
  const bool sameDevice = executingDevice.value() == input.executingDevice.value();
  const std::shared_ptr<Tile>& tile = singleOutputTile(input);
  // The consumer count is not lowered here but in releaseReadOperands, after the operation. Until
  // then another consumer sees a count above 1 and clones the tile instead of modifying it under
  // this reader.
  std::shared_ptr<Tile> res = sameDevice || input.numRemainingConsumers.load() == 1 ? tile : tile->cloneShared();
  moveToExecutingDevice(*res);
  return res;
}

std::shared_ptr<Tile> Node::bringInputFromOutputsVector(int i) const
{
  if (inputNodes.size() != 1)
    throw std::runtime_error("The node has multiple input nodes.");
  Node& input = *inputNodes[0];
  if (input.state.load() != NODE_STATE_READY)
    throw std::runtime_error("Input node is not ready.");
  std::shared_ptr<Tile> res = input.getOutputs().at(i);
  if (!res)
    throw std::runtime_error("Node " + std::to_string(input.id) + " holds no output tile " + std::to_string(i) + ".");
  moveToExecutingDevice(*res);
  input.reduceConsumer();
  return res;
}

// ---------------------------------------------------------------- readiness and release

void Node::setReady()
{
  // Outputs must be in place before this store, because consumers check the state and then read
  // them.
  state = NODE_STATE_READY;
  updateConsumers();
}

void Node::updateConsumers() const
{
  for (const std::shared_ptr<Node>& consumer : consumers)
    consumer->reduceInputs();
}

void Node::reduceInputs()
{
  // fetch_sub returns the old value, so when several producers finish together only the call that
  // takes the count from 1 to 0 goes on.
  if (numPendingInputs.fetch_sub(1) != 1)
    return;
  // A worker starts the node as soon as the count reads zero, so the node may already have
  // executed (and be ready or retired) by now: only a waiting node becomes ripe.
  int32_t waiting = NODE_STATE_WAITING;
  state.compare_exchange_strong(waiting, NODE_STATE_RIPE);
  timestamps.ripened = Timestamps::now();
}

void Node::reduceConsumer()
{
  if (numRemainingConsumers.fetch_sub(1) != 1 || reuseParams)
    return;
  outputs.clear();
  state = NODE_STATE_RETIRED;
  timestamps.retired = Timestamps::now();
}

std::shared_ptr<Tile> Node::getOutput() const
{
  if (outputs.size() != 1)
    throw std::runtime_error("Node has more than a single output.");
  return outputs[0];
}

std::vector<std::shared_ptr<Tile>> Node::getOutputs() const
{
  // Only for nodes with two or more outputs; getOutput serves those with exactly one.
  if (outputs.size() < 2)
    throw std::runtime_error("Node has " + std::to_string(outputs.size()) + " output.");
  return outputs;
}

} // namespace orvane::circuit
