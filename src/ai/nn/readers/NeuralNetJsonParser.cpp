/*
 * Turns a JSON model description into a connected circuit. The three load functions differ only in
 * where the text comes from and all end in read, which builds a separate circuit through parseArch
 * and hands it over at the end. parseArch adds nodes in document order and links each one as it is
 * added, either to the previous node or, through connectFunctionalLayer, to the sources it names.
 */
#include "ai/nn/readers/NeuralNetJsonParser.h"

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/JsonSubtree.h"
#include "hebase/utils/JsonWrapper.h"

#include <fstream>
#include <stdexcept>

namespace orvane {

void NeuralNetJsonParser::loadArchFromFile(const std::string& fileName, TensorCircuit& tensorCircuit)
{
  FileInputStream file =
      FileUtils::openIfstream(fileName, std::ios::in | std::ios::binary, std::ios::badbit, JSON_MODEL_READ_LIMIT);
  loadArchFromStream(file, tensorCircuit);
}

void NeuralNetJsonParser::loadArchFromStream(std::istream& stream, TensorCircuit& tensorCircuit)
{
  JsonWrapper json;
  json.load(stream);
  read(json, tensorCircuit);
}

void NeuralNetJsonParser::loadArchFromString(const std::string& text, TensorCircuit& tensorCircuit)
{
  JsonWrapper json;
  json.load(text);
  read(json, tensorCircuit);
}

int NeuralNetJsonParser::getIndexInVector(const std::vector<std::string>& v, const std::string& s)
{
  for (std::size_t i = 0; i < v.size(); ++i)
    if (v[i] == s)
      return static_cast<int>(i);
  return -1;
}

void NeuralNetJsonParser::read(const JsonWrapper& json, TensorCircuit& tensorCircuit)
{
  TensorCircuit filled(tensorCircuit.getConfig());
  // The private circuit replaces the caller's entirely, so the context must be carried over or it
  // would be lost in the move.
  if (tensorCircuit.hasHeContext())
    filled.setHeContext(tensorCircuit.getHeContext());
  filled.getConfig().channelsLast = true;
  NeuralNetJsonParser(filled).parseArch(json.getRoot());
  tensorCircuit = std::move(filled);
}

void NeuralNetJsonParser::parseArch(const JsonSubtree& root)
{
  const std::string className = root.getString("class_name");
  const bool sequential = className == "Sequential";
  if (!sequential && className != "Functional")
    throw std::runtime_error("Only Sequential or Functional model architectures are supported, received " + className);
  bool inputCreated = false;
  std::vector<std::string> names;
  for (const JsonSubtree& layer : root.getArrayChild("config.layers")) {
    const bool isInputLayer = layer.getString("class_name") == "InputLayer";
    // Once an input node exists, further input layers are skipped; their names are not recorded,
    // so no later layer can connect to them.
    if (isInputLayer && inputCreated)
      continue;
    // A first layer that is not an input layer yields two nodes here: the input node made from its
    // shape, then its own node from parseLayer below, linked as 0 to 1.
    if (sequential && !inputCreated && layer.doesChildExist("config.batch_input_shape")) {
      parseInputLayer(layer, false);
      inputCreated = true;
      if (isInputLayer)
        continue;
    }
    const TcNode& node = parseLayer(layer);
    if (node.getType() == INPUT_NODE)
      inputCreated = true;
    // Counted after the layer's node was added, so n - 1 is the new node; the first node has no
    // predecessor to link to.
    const int n = tensorCircuit.getNumNodes();
    if (sequential) {
      if (n >= 2)
        tensorCircuit.connectNodes(n - 2, n - 1);
    } else {
      connectFunctionalLayer(layer, n - 1, names);
      // Recorded only after connecting, so a layer cannot name itself as a source. One name per
      // node keeps positions in names equal to node indexes, which connectFunctionalLayer relies
      // on.
      names.push_back(node.getName());
    }
  }
  tensorCircuit.validateLegalSimpleCircuit();
}

void NeuralNetJsonParser::connectFunctionalLayer(const JsonSubtree& layer, int node,
                                                 const std::vector<std::string>& names)
{
  // A layer without inbound entries, such as an input layer, is left unconnected here.
  const std::vector<JsonSubtree> inbound = layer.getArrayChild("inbound_nodes");
  if (inbound.empty())
    return;
  const std::string layerName = layer.getString("config.name");
  const auto namesNoLayer = [&] {
    return std::runtime_error("Layer " + layerName + " has an input connection that names no source layer");
  };
  const std::vector<JsonSubtree> connections = inbound.front().getArrayChild("");
  // A first element that is a plain value rather than a list of connections names nothing.
  if (connections.empty() && !inbound.front().getString("").empty())
    throw namesNoLayer();
  for (const JsonSubtree& connection : connections) {
    // Only the first part of a connection is used, and it must be a non-empty plain value:
    // ["dense_1", 0, 0, {}] names dense_1.
    const std::vector<JsonSubtree> parts = connection.getArrayChild("");
    if (parts.empty() || !parts.front().getAllKeys().empty() || parts.front().getString("").empty())
      throw namesNoLayer();
    const std::string source = parts.front().getString("");
    // Only the layers before this one are sources: the graph stays acyclic and in index order.
    const int from = getIndexInVector(names, source);
    if (from < 0)
      throw std::runtime_error("Layer " + layerName + " is connected to " + source +
                               ", which is not a layer read before it");
    // Connections are made in the order listed, and a bad entry throws after earlier ones were
    // linked, which is harmless because the circuit is still private.
    tensorCircuit.connectNodes(from, node);
  }
}

} // namespace orvane
