/*
 * Keeps what a circuit knows about its nodes beyond the graph itself: parameter values by id,
 * labels, tensor shapes and groups. A label leads to a node id and from there to the node, through
 * which callers set input ciphertexts and fetch results. A tile tensor is handled as one label per
 * tile plus a shape stored under the tensor's own label. The label and shape lookups take the
 * circuit mutex, opening and closing groups takes the shard mutexes as well, while the parameter
 * functions and the two populate functions take no lock themselves.
 */
#include "circuit/graph/Circuit.h"

#include "circuit/nodes/InputCtxtNode.h"
#include "circuit/nodes/InputPtxtNode.h"
#include "circuit/nodes/OperationNodes.h"
#include "hebase/CTile.h"
#include "hebase/TimerSection.h"
#include "math/tensor/TensorIterator.h"
#include "math/tile/CTileTensor.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace orvane::circuit {

namespace {

// The process-wide counter of unique group names; groups may be opened from several threads.
std::atomic<int64_t> circuitUniqueGroupCounter{1};

} // namespace

// ---------------------------------------------------------------- parameters

void Circuit::setUnlabeledInput(uint64_t id, const std::vector<std::complex<double>>& values, int chainIndex)
{
  if (unlabeledInputs.count(id) != 0)
    throw std::runtime_error("Inserting unlabeled ciphertext twice. Id = " + std::to_string(id));
  unlabeledInputs.emplace(id, LeveledRawValues(values, chainIndex));
}

void Circuit::unsetUnlabeledInput(uint64_t id) { unlabeledInputs.erase(id); }

bool Circuit::isUnlabeledParameters(const std::shared_ptr<Node>& node) const
{
  return unlabeledInputs.count(node->getId()) != 0;
}

std::vector<std::complex<double>> Circuit::getRawValues(uint64_t id) const
{
  std::lock_guard<std::mutex> lock(circuitMutex);
  const auto it = nodeById.find(id);
  // An unknown id and a node of another class both end as nullptr, so they share the error below.
  const auto* set = it == nodeById.end() ? nullptr : dynamic_cast<const InputPtxtNode*>(it->second.get());
  if (set == nullptr)
    throw std::runtime_error("Cannot find plaintext with id " + std::to_string(id));
  const LeveledRawValues& raw = set->getRawValues();
  if (raw.type == LeveledRawValues::TYPE_COMPLEX)
    return raw.complexVals;
  // Real values (packed ones unpacked first) as complex numbers with imaginary parts 0.
  const std::vector<double> reals =
      raw.type == LeveledRawValues::TYPE_REAL_8DUP64 ? raw.unpack8dup64() : raw.doubleVals;
  // Each real becomes a complex number: 1.5 and 2 are returned as (1.5, 0) and (2, 0).
  return std::vector<std::complex<double>>(reals.begin(), reals.end());
}

void Circuit::writeUnlabeledInputs(const ParameterSink& sink, bool clear)
{
  TimerSection timer("Circuit::saveUnlabeledInputs");
  if (!sink)
    throw std::invalid_argument("Given cache is nullptr.");
  for (const auto& [id, raw] : unlabeledInputs)
    sink(id, raw.complexVals, raw.ci);
  // Cleared only after the sink has taken every entry. If the sink throws, the parameters are all
  // still here.
  if (clear)
    unlabeledInputs.clear();
}

void Circuit::reuseParams(bool flag)
{
  // Each parameter needs a node of the same id in nodeById; at() throws std::out_of_range for one
  // without, and the nodes visited before it keep the new flag.
  for (const auto& [id, raw] : unlabeledInputs)
    nodeById.at(id)->setReuseParams(flag);
}

// ---------------------------------------------------------------- labels

std::string Circuit::getTileTensorTileLabel(const std::string& label, int flatIndex)
{
  // Flat indices start at 0 and the labels at 1, so tile 0 of "x" is "x-tensor-1". Setting and
  // fetching tensors both go through this function, which keeps the two sides in step.
  return label + "-tensor-" + std::to_string(flatIndex + 1);
}

void Circuit::setLabelCtxt(const std::string& label, uint64_t id)
{
  const std::shared_ptr<Node> node = getNodeById(id);
  // A node without inputs counts as an input of the circuit and takes the label itself.
  const bool isInput = node->getInputIds().empty();
  uint64_t labelled = id;
  if (!isInput) {
    // A computed ciphertext is labelled through an output node that keeps it after a run. It is
    // added before the circuit mutex is taken (the lock order puts that mutex first).
    labelled = static_cast<uint32_t>(nextNodeId.fetch_add(1));
    auto output = std::make_shared<OutputNode>(labelled);
    // The output node takes over the chain index and recorded device of the node it reads, and the
    // label then points to the output node, not to id.
    output->addInputId(id);
    output->setChainIndex(node->getChainIndex());
    output->setRecordedDevice(node->getRecordedDevice());
    addNode(output);
  }
  std::lock_guard<std::mutex> lock(circuitMutex);
  // A labelled input gets its value through the label, so it stops being an unlabeled parameter.
  // isUnlabeledParameters is false for it from here on.
  if (isInput)
    unlabeledInputs.erase(id);
  // emplace does not overwrite: a label that is already present keeps its first id.
  nodeIdByLabel.emplace(label, labelled);
}

uint64_t Circuit::getNodeIdByLabel(const std::string& label) const
{
  std::lock_guard<std::mutex> lock(circuitMutex);
  const auto it = nodeIdByLabel.find(label);
  if (it == nodeIdByLabel.end())
    throw std::invalid_argument("Unknown label " + label);
  return it->second;
}

std::shared_ptr<Node> Circuit::getNodeByLabel(const std::string& label) const
{
  // The id lookup releases the circuit mutex before getNodeById runs, so the two steps are not one
  // atomic lookup.
  return getNodeById(getNodeIdByLabel(label));
}

namespace {

// Returns the labelled node as the input ciphertext node it must be.
InputCtxtNode& circuitLabelledInput(const std::shared_ptr<Node>& node, const std::string& label)
{
  auto* input = dynamic_cast<InputCtxtNode*>(node.get());
  if (input == nullptr)
    throw std::invalid_argument("Label " + label + " names node " + std::to_string(node->getId()) + " (" +
                                node->getGateListName() + "), which is not an input ciphertext (READ)");
  return *input;
}

} // namespace

void Circuit::setByLabelCopy(const std::string& label, const CTile& tile)
{
  const std::shared_ptr<Node> node = getNodeByLabel(label);
  // Checked here for its exception alone, so that a wrong label fails before the tile is copied
  // and moved to a device. setByLabelShare checks again for callers that come to it directly.
  circuitLabelledInput(node, label);
  if (!node->getExecutingDevice().has_value())
    throw std::invalid_argument("Label " + label + " names node " + std::to_string(node->getId()) +
                                ", which has no executing device");
  const Device device = *node->getExecutingDevice();
  // The device move is applied to a copy, so the caller's tile object stays on its own device.
  auto copy = std::make_shared<CTile>(tile);
  copy->toDevice(device.first, device.second);
  setByLabelShare(label, copy);
}

void Circuit::setByLabelCopy(const std::string& label, const CTileTensor& tensor)
{
  TensorIterator it = tensor.getExternalIterator();
  // The body runs once before next() is asked, so the iterator must start on a valid tile. If one
  // tile's label fails, the tiles set before it stay set.
  do {
    const int flat = it.getPos();
    setByLabelCopy(getTileTensorTileLabel(label, flat), tensor.getTileByFlatIndex(flat));
  } while (it.next());
}

void Circuit::setByLabelShare(const std::string& label, const std::shared_ptr<CTile>& tile)
{
  // Passes on the caller's pointer without copying the tile or moving it to the node's device;
  // setByLabelCopy does both.
  circuitLabelledInput(getNodeByLabel(label), label).initOutput(tile);
}

std::shared_ptr<CTile> Circuit::getCTileByLabel(const std::string& label) const
{
  // The result is null when the node's output is not a CTile.
  return std::dynamic_pointer_cast<CTile>(getNodeByLabel(label)->getOutput());
}

void Circuit::getCTileTensorByLabel(const std::string& label, CTileTensor& out) const
{
  const TTShape shape = getTensorMetadataShape(label);
  // The tensor is assembled in res and moved into out at the very end, so a missing label or tile
  // leaves the tiles of out as they were.
  CTileTensor res(out.getHeContext(), shape);
  TensorIterator it = res.getExternalIterator();
  do {
    const int flat = it.getPos();
    const std::string tileLabel = getTileTensorTileLabel(label, flat);
    const std::shared_ptr<Node> node = getNodeByLabel(tileLabel);
    std::shared_ptr<CTile> tile;
    try {
      tile = std::dynamic_pointer_cast<CTile>(node->getOutput());
    } catch (const std::runtime_error&) {
      // A node that was never prepared holds no output entry at all.
    }
    // Reached both when getOutput threw and when the output is not a ciphertext; either way the
    // error names the tile's label.
    if (!tile)
      throw std::runtime_error("No ciphertext output for label " + tileLabel);
    res.getTileByFlatIndexImpl(flat) = *tile;
  } while (it.next());
  res.internalSetPacked();
  out = std::move(res);
}

// ---------------------------------------------------------------- tensor shapes

void Circuit::setTensorMetadata(const std::string& label, const TTShape& shape)
{
  std::lock_guard<std::mutex> lock(circuitMutex);
  // As with labels, the first shape stored under a label stays.
  tensorMetadata.emplace(label, shape);
}

TTShape Circuit::getTensorMetadataShape(const std::string& label) const
{
  std::lock_guard<std::mutex> lock(circuitMutex);
  const auto it = tensorMetadata.find(label);
  if (it == tensorMetadata.end())
    throw std::runtime_error("No tensor-shape registered wit label " + label);
  return it->second;
}

// ---------------------------------------------------------------- groups

/// AllLocks holds the circuit mutex and every shard mutex (taken in that order, ascending) for
/// its lifetime, so that no node is added while the open groups change.
class Circuit::AllLocks
{
public:
  explicit AllLocks(const Circuit& c) : circuit(c)
  {
    circuit.circuitMutex.lock();
    for (std::mutex& m : circuit.nodeByIdWhenBuildingMutexes)
      m.lock();
  }
  ~AllLocks()
  {
    // Releases in the reverse of the order in which the constructor locked.
    for (int k = NUM_SHARDS - 1; k >= 0; --k)
      circuit.nodeByIdWhenBuildingMutexes[k].unlock();
    circuit.circuitMutex.unlock();
  }
  AllLocks(const AllLocks&) = delete;
  AllLocks& operator=(const AllLocks&) = delete;

private:
  const Circuit& circuit;
};

namespace {

// Returns whether group is a unique instance of name: name, " #" and a number.
bool circuitIsUniqueInstance(const std::string& group, const std::string& name)
{
  // For the name "conv", "conv #7" matches and "conv2" does not. The size test requires at least 6
  // characters there, room for the name and " #". What follows is not checked to be a number.
  return group.size() >= name.size() + 2 && group.compare(0, name.size(), name) == 0 &&
         group.compare(name.size(), 2, " #") == 0;
}

} // namespace

void Circuit::startGroup(const std::string& name, bool unique)
{
  std::string groupName = name;
  // The number is drawn before the locks are taken, so a start that is refused below still uses
  // one up.
  if (unique)
    groupName += " #" + std::to_string(circuitUniqueGroupCounter.fetch_add(1));
  AllLocks locks(*this);
  // The open groups are compared with the plain name, not with groupName. While "conv #7" is open,
  // another start of "conv" is refused whether or not it asks for a unique name.
  for (const std::string& g : openGroups) {
    if (g == name)
      throw std::runtime_error("Trying to start group " + name + " but it is already open");
    if (circuitIsUniqueInstance(g, name))
      throw std::runtime_error("Trying to start group " + name + " but it already open");
  }
  openGroups.insert(groupName);
}

void Circuit::endGroup(const std::string& name)
{
  AllLocks locks(*this);
  for (auto it = openGroups.begin(); it != openGroups.end(); ++it) {
    // The caller passes the name it gave to startGroup, without the number: ending "conv" closes
    // "conv #7". The function returns straight after the erase, which invalidates the iterator.
    if (*it == name || circuitIsUniqueInstance(*it, name)) {
      openGroups.erase(it);
      return;
    }
  }
  throw std::runtime_error("Ending group " + name + " but it is not open");
}

void Circuit::populateNodesToGroups()
{
  // Copies membership from the nodes' own lists into the index by group. It only adds, so ids
  // already in the index stay.
  for (const auto& [id, node] : nodeById)
    for (const std::string& group : node->getGroups())
      nodeIdsByGroup[group].insert(id);
}

void Circuit::populateGroupsToNodes()
{
  // The opposite direction, used after a load: the index is the source and the nodes' lists are
  // filled from it. The list is edited as a copy and written back only when the name was absent,
  // so a second run changes nothing.
  for (const auto& [name, ids] : nodeIdsByGroup) {
    for (uint64_t id : ids) {
      const std::shared_ptr<Node> node = getNodeById(id);
      std::vector<std::string> groups = node->getGroups();
      // A node recorded in the group lists it already.
      if (std::find(groups.begin(), groups.end(), name) == groups.end()) {
        groups.push_back(name);
        node->setGroups(groups);
      }
    }
  }
}

} // namespace orvane::circuit
