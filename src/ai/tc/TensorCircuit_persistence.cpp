/*
 * Writes a circuit as graph, configuration, node count, nodes and flags, and rebuilds it in that
 * order. Each node's type number precedes its body, because load must construct the right class
 * before that class can read its own data. The HE context and neural net configuration are not in
 * the stream; load takes them from the circuit it is called on.
 */
#include "ai/tc/TensorCircuit.h"

#include "ai/tc/nodes/TcNode.h"
#include "hebase/utils/BinIoUtils.h"

#include <stdexcept>

namespace orvane {

std::streamoff TensorCircuit::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  graph.save(stream);
  config.save(stream);
  BinIoUtils::writeSizeT(stream, nodes.size());
  for (const std::shared_ptr<TcNode>& n : nodes) {
    BinIoUtils::writeInt32(stream, n->getType());
    n->save(stream);
  }
  BinIoUtils::writeStringVector(stream, std::vector<std::string>(flags.begin(), flags.end()));
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff TensorCircuit::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  TensorCircuit loaded;
  loaded.heContext = heContext;
  loaded.neuralNetConfig = neuralNetConfig;
  loaded.graph.load(stream);
  loaded.config.load(stream);
  // The count must match the graph before it sizes the reserve and drives the loop below.
  const std::size_t count = BinIoUtils::readSizeT(stream);
  if (count != static_cast<std::size_t>(loaded.graph.getNumNodes()))
    throw std::runtime_error("Tensor circuit body declares " + std::to_string(count) + " nodes but its graph has " +
                             std::to_string(loaded.graph.getNumNodes()));
  loaded.nodes.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto type = static_cast<NodeType>(BinIoUtils::readInt32(stream));
    std::shared_ptr<TcNode> node = TcNode::constructByType(type);
    // The node reaches the context through its circuit while it loads its HE weights.
    node->tensorCircuit = &loaded;
    loaded.nodes.push_back(node);
    node->load(stream);
  }
  const std::vector<std::string> loadedFlags =
      BinIoUtils::readStringVector(stream, MAX_LOADED_FLAGS, MAX_LOADED_FLAG_LENGTH + 1);

  // Reading is finished here, so a read error above leaves the graph, configuration, nodes and
  // flags as they were.
  graph = loaded.graph;
  config = std::move(loaded.config);
  nodes = std::move(loaded.nodes);
  flags = std::set<std::string>(loadedFlags.begin(), loadedFlags.end());
  // The nodes were loaded while pointing at the local circuit, which ends with this call, so
  // adoption has to follow the move into this circuit.
  adoptNodes();
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

} // namespace orvane
