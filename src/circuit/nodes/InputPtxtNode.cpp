/*
 * Holds recorded values and encodes them afresh whenever the node executes. Copies of a node point
 * at one values object, which the non-const getRawValues separates before handing it out for
 * change. Encoding reads the values without changing them, so copies can go on sharing them
 * through runs.
 */
#include "circuit/nodes/InputPtxtNode.h"

#include "hebase/Encoder.h"
#include "hebase/PTile.h"

#include <stdexcept>

namespace orvane::circuit {

InputPtxtNode::InputPtxtNode() : rawValues(std::make_shared<LeveledRawValues>()) {}

InputPtxtNode::InputPtxtNode(const uint64_t& id, const LeveledRawValues& rawValuesVal)
    : Node(id), rawValues(std::make_shared<LeveledRawValues>(rawValuesVal))
{
  // Works on this node's own copy; the caller's values stay as they were.
  rawValues->compress();
}

// Call this again after cloning the node rather than keeping the reference: a clone shares the
// object that the reference points to.
LeveledRawValues& InputPtxtNode::getRawValues()
{
  // Copies are made and changed on one thread at a time, so the count cannot grow meanwhile.
  if (rawValues.use_count() > 1)
    rawValues = std::make_shared<LeveledRawValues>(*rawValues);
  return *rawValues;
}

void InputPtxtNode::prepareForCircuitRun(const RunResources& run)
{
  Node::prepareForCircuitRun(run);
  he = run.he;
}

void InputPtxtNode::executeOp()
{
  if (he == nullptr)
    throw std::logic_error("The node was not prepared with a context");
  Encoder encoder(*he);
  const Device& device = getExecutingDevice().value();
  encoder.setDefaultDevice(device.first, device.second);
  auto res = std::make_shared<PTile>(*he);
  const LeveledRawValues& raw = *rawValues;
  switch (raw.type) {
  case LeveledRawValues::TYPE_COMPLEX: encoder.encode(*res, raw.complexVals, raw.ci); break;
  case LeveledRawValues::TYPE_REAL: encoder.encode(*res, raw.doubleVals, raw.ci); break;
  // The expanded values are a temporary for this one call; the node keeps the packed form.
  case LeveledRawValues::TYPE_REAL_8DUP64: encoder.encode(*res, raw.unpack8dup64(), raw.ci); break;
  default: throw std::runtime_error("Bad raw values type");
  }
  outputs.assign(1, std::move(res));
}

void InputPtxtNode::execute()
{
  if (isReadyForReuse())
    return;
  executeOp();
  setReady();
}

std::shared_ptr<Node> InputPtxtNode::clone() const { return std::make_shared<InputPtxtNode>(*this); }

void InputPtxtNode::saveImpl(std::ostream& stream) const
{
  Node::saveImpl(stream);
  rawValues->save(stream);
}

void InputPtxtNode::loadImpl(std::istream& stream)
{
  NodeBody body = readBody(stream);
  // Loads into a new object, not the current one, which copies of this node may share and which
  // must survive a failed load.
  auto loaded = std::make_shared<LeveledRawValues>();
  loaded->load(stream);
  commitBody(std::move(body));
  rawValues = std::move(loaded);
}

} // namespace orvane::circuit
