/*
 * Saves a circuit to a binary stream, loads it back and prints two text reports. The saved form is
 * a fixed sequence of sections without tags: nodes, parameters, labels, tensor shapes, config
 * requirement, tensor repository, groups and eras. saveImpl and loadImpl therefore have to change
 * together and keep the same order. Edges are not stored as a section; loading rebuilds them, then
 * the next free id and the nodes' group lists, before the finished content is taken over.
 */
#include "circuit/graph/Circuit.h"

#include "circuit/nodes/InputPtxtNode.h"
#include "circuit/nodes/Node.h"
#include "circuit/values/TensorRepository.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/SaveableHeader.h"

#include <cctype>
#include <stdexcept>
#include <string>

namespace orvane::circuit {

namespace {

// Registers the loader of saved circuits (no context) while the library loads.
const bool circuitLoaderRegistered = Saveable::internalRegisterSaveableNoContext(
    "Circuit", [](const SaveableHeader& header, std::istream& stream) -> std::shared_ptr<Saveable> {
      auto res = std::make_shared<Circuit>();
      res->loadAfterLoadingHeader(stream, header);
      return res;
    });

// Depth of circuit loads on this thread. A circuit body holds no circuit: one met in the node
// rows is refused before it is read, so that nested objects cannot exhaust the stack.
thread_local int circuitLoadDepth = 0;

// CircuitLoadScope counts one circuit load on this thread for its lifetime.
class CircuitLoadScope
{
public:
  CircuitLoadScope()
  {
    // The check precedes the increment on purpose. A constructor that throws never runs its
    // destructor, so a refused load must leave the counter as it was.
    if (circuitLoadDepth > 0)
      throw std::runtime_error(SaveableHeader::describeUnexpectedPart("Node", "Circuit"));
    ++circuitLoadDepth;
  }
  ~CircuitLoadScope() { --circuitLoadDepth; }
  CircuitLoadScope(const CircuitLoadScope&) = delete;
  CircuitLoadScope& operator=(const CircuitLoadScope&) = delete;
};

// Reads a node id (as the row of an id of a node, a parameter, a label or a group member).
uint64_t circuitReadId(std::istream& stream, const char* what)
{
  const uint64_t id = BinIoUtils::readUint64(stream);
  // The message starts with what in upper case, so "parameter" gives "Parameter id ... is out of
  // range". what must hold at least one character, since what + 1 is read as the rest of the word.
  if (id > Circuit::MAX_LOADED_ID)
    throw std::runtime_error(std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(what[0])))) +
                             (what + 1) + " id " + std::to_string(id) + " is out of range");
  return id;
}

} // namespace

// ---------------------------------------------------------------- saved form

void Circuit::saveImpl(std::ostream& stream) const
{
  // Nodes still waiting in a shard are not part of the rows written below, so saving is refused
  // until they are flushed. The shards are locked one at a time, which means this is a check and
  // not a freeze: recording must have stopped before the save.
  for (int k = 0; k < NUM_SHARDS; ++k) {
    std::lock_guard<std::mutex> lock(nodeByIdWhenBuildingMutexes[k]);
    if (!nodeByIdWhenBuilding[k].empty())
      throw std::runtime_error("Can't save a circuit before calling CircuitContext::flush().");
  }

  const std::vector<std::shared_ptr<Node>> nodes = getNodes();
  BinIoUtils::writeSizeT(stream, nodes.size());
  for (const std::shared_ptr<Node>& node : nodes)
    node->save(stream);

  BinIoUtils::writeSizeT(stream, unlabeledInputs.size());
  for (const auto& [id, raw] : unlabeledInputs) {
    BinIoUtils::writeUint64(stream, id);
    raw.save(stream);
  }

  BinIoUtils::writeSizeT(stream, nodeIdByLabel.size());
  for (const auto& [label, id] : nodeIdByLabel) {
    BinIoUtils::writeString(stream, label);
    BinIoUtils::writeUint64(stream, id);
  }

  BinIoUtils::writeSizeT(stream, tensorMetadata.size());
  for (const auto& [label, shape] : tensorMetadata) {
    BinIoUtils::writeString(stream, label);
    shape.save(stream);
  }

  configRequirement.save(stream);
  tensorRepository->save(stream);

  // Each group is its name, its member count and then the ids, the layout that the nested loop in
  // loadImpl reads.
  BinIoUtils::writeSizeT(stream, nodeIdsByGroup.size());
  for (const auto& [name, ids] : nodeIdsByGroup) {
    BinIoUtils::writeString(stream, name);
    BinIoUtils::writeSizeT(stream, ids.size());
    for (uint64_t id : ids)
      BinIoUtils::writeUint64(stream, id);
  }

  BinIoUtils::writeSizeT(stream, eras.size());
  for (const std::shared_ptr<EraInfo>& era : eras)
    era->save(stream);
}

void Circuit::loadImpl(std::istream& stream)
{
  // Held for the whole load, so a circuit found among the node rows meets a depth of 1 and is
  // refused. The depth drops again on return and on an exception.
  CircuitLoadScope scope;
  // Everything is read into a new circuit; this one takes it only when it is complete.
  Circuit tmp;

  const std::size_t numNodes = BinIoUtils::readSizeTChecked(stream, MAX_LOADED_COUNT);
  for (std::size_t i = 0; i < numNodes; ++i) {
    const std::shared_ptr<Saveable> obj = Saveable::loadWithoutContext(stream);
    // The row's loader is chosen by the stream, so the object can be any registered class that
    // loads without a context; only nodes are accepted here.
    auto node = std::dynamic_pointer_cast<Node>(obj);
    if (!node)
      throw std::runtime_error(SaveableHeader::describeUnexpectedPart("Node", obj->getClassNameImpl()));
    if (node->getId() > MAX_LOADED_ID)
      throw std::runtime_error("Node id " + std::to_string(node->getId()) + " is out of range");
    // A later row with the same id replaces the earlier node.
    tmp.nodeById[node->getId()] = node;
  }

  const std::size_t numParams = BinIoUtils::readSizeTChecked(stream, MAX_LOADED_COUNT);
  for (std::size_t i = 0; i < numParams; ++i) {
    const uint64_t id = circuitReadId(stream, "parameter");
    tmp.unlabeledInputs[id].load(stream);
  }

  const std::size_t numLabels = BinIoUtils::readSizeTChecked(stream, MAX_LOADED_COUNT);
  for (std::size_t i = 0; i < numLabels; ++i) {
    std::string label = BinIoUtils::readString(stream, MAX_LOADED_STRING_LENGTH);
    tmp.nodeIdByLabel[std::move(label)] = circuitReadId(stream, "label");
  }

  const std::size_t numShapes = BinIoUtils::readSizeTChecked(stream, MAX_LOADED_COUNT);
  for (std::size_t i = 0; i < numShapes; ++i) {
    const std::string label = BinIoUtils::readString(stream, MAX_LOADED_STRING_LENGTH);
    tmp.tensorMetadata[label].load(stream);
  }

  tmp.configRequirement.load(stream);
  tmp.tensorRepository = std::make_shared<TensorRepository>();
  tmp.tensorRepository->load(stream);

  const std::size_t numGroups = BinIoUtils::readSizeTChecked(stream, MAX_LOADED_GROUPS);
  for (std::size_t i = 0; i < numGroups; ++i) {
    std::string name = BinIoUtils::readString(stream, MAX_LOADED_STRING_LENGTH);
    const std::size_t numMembers = BinIoUtils::readSizeTChecked(stream, MAX_LOADED_GROUP_MEMBERS);
    std::set<uint64_t> members;
    // The set drops repeated ids: members 4, 4, 7 load as 4 and 7, although three rows are read.
    for (std::size_t j = 0; j < numMembers; ++j)
      members.insert(circuitReadId(stream, "group member"));
    // emplace keeps the first group of a name; a repeated name is read from the stream but its
    // members are dropped.
    tmp.nodeIdsByGroup.emplace(std::move(name), std::move(members));
  }

  const std::size_t numEras = BinIoUtils::readSizeTChecked(stream, MAX_LOADED_ERAS);
  // A new circuit already has its starting era. Without the clear, two saved eras would load as
  // three and the era index of each node would be off by one.
  tmp.eras.clear();
  for (std::size_t i = 0; i < numEras; ++i) {
    auto era = std::make_shared<EraInfo>();
    era->load(stream);
    tmp.eras.push_back(std::move(era));
  }

  // The steps from here need every section to be read: the edges need the nodes, and
  // populateGroupsToNodes looks up each group member by id.
  tmp.buildEdges();
  // The ids are ordered, so the last key is the largest: nodes 3 and 8 give 9 as the next id, and
  // an empty circuit starts at 1. The cast to int32_t relies on MAX_LOADED_ID being small enough
  // for the sum to fit.
  tmp.nextNodeId = tmp.nodeById.empty() ? 1 : static_cast<int32_t>(tmp.nodeById.rbegin()->first + 1);
  tmp.populateGroupsToNodes();
  takeContent(tmp);
}

// ---------------------------------------------------------------- reports

void Circuit::writeGateList(std::ostream& out) const
{
  for (const auto& [id, raw] : unlabeledInputs) {
    out << "PARAM " << id;
    raw.print(out);
    out << std::endl;
  }
  for (const auto& [label, id] : nodeIdByLabel)
    out << "LABEL " << id << " " << label << std::endl;
  for (const auto& [label, shape] : tensorMetadata)
    out << "META_SHAPE " << label << " " << shape << std::endl;
  // Topological order puts a node after the nodes it reads, unlike the lines above and below,
  // which follow the order of their maps.
  for (const std::shared_ptr<Node>& node : getNodesInTopologicalOrder()) {
    node->writeGateListString(out);
    out << std::endl;
  }
  // One line per group, with the name in quotes and then the ids: group conv with members 4 and 7
  // gives GROUP "conv" 4 7.
  for (const auto& [name, ids] : nodeIdsByGroup) {
    out << "GROUP \"" << name << "\"";
    for (uint64_t id : ids)
      out << " " << id;
    out << std::endl;
  }
}

void Circuit::printStats(std::ostream& out) const
{
  int numComplex = 0;
  int numReal = 0;
  int numReal8dup64 = 0;
  int numMTiles = 0;
  const std::vector<std::shared_ptr<Node>> nodes = getNodes();
  for (const std::shared_ptr<Node>& node : nodes) {
    // The exact class name picks the counter, so a node of another class adds only to the total
    // number of nodes.
    const std::string className = node->getClassNameImpl();
    if (className == "InputPtxtNode") {
      const auto* set = dynamic_cast<const InputPtxtNode*>(node.get());
      // Real is the fallback: a failed cast, and a type that is neither complex nor packed, are
      // both counted as real.
      const int32_t type = set != nullptr ? set->getRawValues().type : LeveledRawValues::TYPE_REAL;
      if (type == LeveledRawValues::TYPE_COMPLEX)
        ++numComplex;
      else if (type == LeveledRawValues::TYPE_REAL_8DUP64)
        ++numReal8dup64;
      else
        ++numReal;
    } else if (className == "ExtractMTileNode") {
      ++numMTiles;
    }
  }
  out << "Circuit stats: " << std::endl;
  out << "Number of nodes         : " << nodes.size() << std::endl;
  out << "Input PTiles complex    : " << numComplex << std::endl;
  out << "Input PTiles real       : " << numReal << std::endl;
  out << "Input PTiles real 8dup64: " << numReal8dup64 << std::endl;
  out << "Input MTiles            : " << numMTiles << std::endl;
}

} // namespace orvane::circuit
