/*
 * Keeps a node's recorded data and its links to other nodes, and guards the steps between them.
 * Input ids come first, then addInputNode links the producers in the same order, so entry i of
 * both lists means operand i. Loading works in two steps, reading a whole body and then taking it.
 * The validate methods refuse changes at the wrong stage: no new ids once links exist, and no
 * loading while run data is present.
 */
#include "circuit/nodes/Node.h"

#include "hebase/Tile.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace orvane::circuit {

// The steady clock never jumps back when the system time is set, so differences between two times
// stay meaningful.
int64_t Node::Timestamps::now()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t Node::Timestamps::startTime = Node::Timestamps::now();

Node::Node() = default;

// Id 4294967301, which is 2^32 + 5, gives execution index 5.
Node::Node(uint64_t idVal) : id(idVal), executionIndex(static_cast<int32_t>(static_cast<uint32_t>(idVal))) {}

Node::Node(const Node& src)
    : Saveable(src), id(src.id), executionIndex(src.executionIndex), reuseParams(src.reuseParams),
      chainIndex(src.chainIndex), recordedDevice(src.recordedDevice), inputIds(src.inputIds),
      executingDevice(src.executingDevice), expectedExecutionWindow(src.expectedExecutionWindow), groups(src.groups),
      era(src.era)
{
  validateNoRuntimeInformation();
}

// Links are not taken over, because neighbours hold shared pointers to src itself and not to this
// new node.
Node::Node(Node&& src) noexcept
    : Saveable(src), id(src.id), executionIndex(src.executionIndex), reuseParams(src.reuseParams),
      chainIndex(src.chainIndex), recordedDevice(src.recordedDevice), inputIds(std::move(src.inputIds)),
      executingDevice(src.executingDevice), expectedExecutionWindow(src.expectedExecutionWindow),
      groups(std::move(src.groups)), era(src.era)
{
  src.clearEdges();
}

Node::~Node() = default;

// ---------------------------------------------------------------- body

void Node::saveImpl(std::ostream& stream) const
{
  BinIoUtils::writeUint64(stream, id);
  // Widened with its sign: -1 is written as 64 one bits, and readBody gets -1 back from the low
  // 32.
  BinIoUtils::writeUint64(stream, static_cast<uint64_t>(static_cast<int64_t>(executionIndex)));
  BinIoUtils::writeBool(stream, reuseParams);
  BinIoUtils::writeInt32(stream, chainIndex);
  BinIoUtils::writeInt32(stream, recordedDevice.first);
  BinIoUtils::writeInt32(stream, recordedDevice.second);
  BinIoUtils::writeUint64Vector(stream, inputIds);
  // A presence flag; the two device fields follow only when it is 1, and readBody relies on that.
  BinIoUtils::writeInt32(stream, executingDevice.has_value() ? 1 : 0);
  if (executingDevice) {
    BinIoUtils::writeInt32(stream, executingDevice->first);
    BinIoUtils::writeInt32(stream, executingDevice->second);
  }
  BinIoUtils::writeInt64(stream, expectedExecutionWindow.first);
  BinIoUtils::writeInt64(stream, expectedExecutionWindow.second);
  BinIoUtils::writeInt64(stream, era);
}

Node::NodeBody Node::readBody(std::istream& stream) const
{
  validateNoRuntimeInformation();
  NodeBody body;
  body.id = BinIoUtils::readUint64(stream);
  body.executionIndex = static_cast<int32_t>(static_cast<uint32_t>(BinIoUtils::readUint64(stream)));
  body.reuseParams = BinIoUtils::readBool(stream);
  body.chainIndex = BinIoUtils::readInt32(stream);
  body.recordedDevice.first = static_cast<DeviceType>(BinIoUtils::readInt32(stream));
  body.recordedDevice.second = BinIoUtils::readInt32(stream);
  body.inputIds = BinIoUtils::readUint64Vector(stream, MAX_LOADED_INPUT_IDS);
  if (BinIoUtils::readInt32(stream) != 0) {
    // The type is read in a statement of its own because the order in which call arguments are
    // evaluated is not fixed, and the stream holds the type before the number.
    const auto type = static_cast<DeviceType>(BinIoUtils::readInt32(stream));
    body.executingDevice = Device(type, BinIoUtils::readInt32(stream));
  }
  body.expectedExecutionWindow.first = BinIoUtils::readInt64(stream);
  body.expectedExecutionWindow.second = BinIoUtils::readInt64(stream);
  body.era = static_cast<int32_t>(BinIoUtils::readInt64(stream));
  return body;
}

// Only assigns and moves, allocating nothing, so a body that was read completely is taken
// completely. Groups are not part of the body and stay as they are.
void Node::commitBody(NodeBody&& body)
{
  id = body.id;
  executionIndex = body.executionIndex;
  reuseParams = body.reuseParams;
  chainIndex = body.chainIndex;
  recordedDevice = body.recordedDevice;
  inputIds = std::move(body.inputIds);
  executingDevice = body.executingDevice;
  expectedExecutionWindow = body.expectedExecutionWindow;
  era = body.era;
}

void Node::loadImpl(std::istream& stream) { commitBody(readBody(stream)); }

// ---------------------------------------------------------------- edges and metadata

void Node::addInputId(const uint64_t& inputId)
{
  validateNoEdgesInformation();
  // Most nodes take one or two inputs: room for two at once spares binary nodes a reallocation.
  if (inputIds.capacity() == 0)
    inputIds.reserve(2);
  inputIds.push_back(inputId);
}

void Node::addInputNode(const std::shared_ptr<Node>& input)
{
  const size_t pos = inputNodes.size();
  if (pos >= inputIds.size())
    throw std::logic_error("Node " + std::to_string(id) + " has no further input id");
  // With input ids {7, 9} and one node linked, only node 9 is accepted next.
  if (!input || input->id != inputIds[pos])
    throw std::logic_error("Input " + std::to_string(pos) + " of node " + std::to_string(id) + " must be node " +
                           std::to_string(inputIds[pos]));
  if (inputNodes.empty())
    inputNodes.reserve(inputIds.size());
  inputNodes.push_back(input);
}

void Node::addConsumer(const std::shared_ptr<Node>& consumer) { consumers.push_back(consumer); }

// Takes out one entry per call, matching one operand position: removing 4 from {4, 4, 6} leaves
// {4, 6}.
void Node::removeConsumer(uint64_t consumerId)
{
  const auto it = std::find_if(consumers.begin(), consumers.end(),
                               [consumerId](const std::shared_ptr<Node>& c) { return c->id == consumerId; });
  if (it != consumers.end())
    consumers.erase(it);
}

// Producers and consumers own each other, so without this their reference counts never reach zero.
// It empties this node's lists only; neighbours still hold their own pointers to it.
void Node::clearEdges()
{
  inputNodes.clear();
  consumers.clear();
}

void Node::replaceInputs(const std::shared_ptr<Node>& consumer, const std::shared_ptr<Node>& oldInput,
                         const std::shared_ptr<Node>& newInput)
{
  consumer->validateEdgesInformation();
  int pos = -1;
  for (size_t i = 0; i < consumer->inputIds.size(); ++i) {
    if (consumer->inputIds[i] == oldInput->id) {
      always_assert(consumer->inputNodes[i] == oldInput);
      // Later matches overwrite earlier ones. With input ids {3, 5, 3}, replacing 3 by 8 gives {3,
      // 5, 8}; a second call changes the first position.
      pos = static_cast<int>(i);
    }
  }
  if (pos < 0)
    throw std::runtime_error("Given oldInputId is not an input of this node.");
  consumer->inputIds[pos] = newInput->id;
  consumer->inputNodes[pos] = newInput;
  oldInput->removeConsumer(consumer->id);
  newInput->addConsumer(consumer);
}

// The id, input ids, era, reuseParams and executing device of this node stay its own.
void Node::copyMetadata(const std::shared_ptr<Node>& other)
{
  executionIndex = other->executionIndex;
  if (other.get() != this)
    groups = other->groups;
  recordedDevice = other->recordedDevice;
  chainIndex = other->chainIndex;
}

void Node::validateNoEdgesInformation() const
{
  if (!inputNodes.empty() || !consumers.empty())
    throw std::runtime_error("Node::validateNoEdgesInformation failed");
}

void Node::validateEdgesInformation() const
{
  // A node without input ids has nothing to link and passes; consumers are not checked here.
  if (inputIds.empty())
    return;
  if (inputNodes.empty())
    throw std::runtime_error("This node has no edges information. Edges information is expected at this step.");
  if (inputNodes.size() != inputIds.size())
    throw std::runtime_error("Inconsistent edge information");
}

void Node::validateNoRuntimeInformation() const
{
  // A prepared node fails although it is still waiting, since preparation gives it an empty output
  // entry.
  if (state.load() != NODE_STATE_WAITING || !inputs.empty() || !outputs.empty())
    throw std::runtime_error("Node::validateNoRuntimeInformation failed");
}

} // namespace orvane::circuit
