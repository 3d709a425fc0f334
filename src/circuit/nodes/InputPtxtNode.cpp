#include "circuit/nodes/InputPtxtNode.h"

#include "hebase/Encoder.h"
#include "hebase/PTile.h"

#include <stdexcept>

namespace orvane::circuit {

InputPtxtNode::InputPtxtNode() = default;

InputPtxtNode::InputPtxtNode(const uint64_t& id, const LeveledRawValues& rawValuesVal)
    : Node(id), rawValues(rawValuesVal)
{
  rawValues.compress();
}

void InputPtxtNode::prepareForCircuitRun(const RunResources& run)
{
  Node::prepareForCircuitRun(run);
  he = run.he;
}

void InputPtxtNode::executeOp()
{
  if (he == nullptr)
    throw std::logic_error("InputPtxtNode::executeOp - the node was not prepared with a context");
  Encoder encoder(*he);
  const Device& device = getExecutingDevice().value();
  encoder.setDefaultDevice(device.first, device.second);
  auto res = std::make_shared<PTile>(*he);
  switch (rawValues.type) {
  case LeveledRawValues::TYPE_COMPLEX: encoder.encode(*res, rawValues.complexVals, rawValues.ci); break;
  case LeveledRawValues::TYPE_REAL: encoder.encode(*res, rawValues.doubleVals, rawValues.ci); break;
  case LeveledRawValues::TYPE_REAL_8DUP64: encoder.encode(*res, rawValues.unpack8dup64(), rawValues.ci); break;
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
  rawValues.save(stream);
}

void InputPtxtNode::loadImpl(std::istream& stream)
{
  NodeBody body = readBody(stream);
  LeveledRawValues loaded;
  loaded.load(stream);
  commitBody(std::move(body));
  rawValues = std::move(loaded);
}

} // namespace orvane::circuit
