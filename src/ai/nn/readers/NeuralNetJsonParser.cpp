#include "ai/nn/readers/NeuralNetJsonParser.h"

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/utils/FileInputStream.h"
#include "hebase/utils/FileUtils.h"
#include "hebase/utils/JsonSubtree.h"
#include "hebase/utils/JsonWrapper.h"

#include <boost/property_tree/json_parser/error.hpp>

#include <fstream>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace orvane {

namespace {

// jsonNonNumberToken returns the line (from 1) and the text of the first NaN, Infinity or
// -Infinity written outside a string: Python's json module writes them for floats that are not
// finite, but they are not JSON values. Empty when the text holds none.
std::optional<std::pair<int, std::string>> jsonNonNumberToken(const std::string& text)
{
  int line = 1;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n')
      ++line;
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
      continue;
    }
    for (const char* token : {"NaN", "Infinity", "-Infinity"}) {
      const std::string_view t(token);
      if (text.compare(i, t.size(), t) == 0)
        return std::make_pair(line, std::string(t));
    }
  }
  return std::nullopt;
}

// jsonLoadArch parses text, naming source in its errors; a NaN or an infinity where the parser
// stopped is refused with the number it needs instead.
void jsonLoadArch(JsonWrapper& json, const std::string& text, const std::string& source)
{
  try {
    json.load(text, source);
  } catch (const boost::property_tree::json_parser::json_parser_error& e) {
    const auto token = jsonNonNumberToken(text);
    if (!token.has_value() || static_cast<unsigned long>(token->first) != e.line())
      throw;
    throw std::runtime_error((source.empty() ? "JSON text" : source) + "(" + std::to_string(token->first) +
                             "): " + token->second +
                             " is not a JSON value: write a finite JSON number in its place (Python's json.dump "
                             "writes " +
                             token->second + " for a float that is not finite)");
  }
}

} // namespace

void NeuralNetJsonParser::loadArchFromFile(const std::string& fileName, TensorCircuit& tensorCircuit)
{
  FileInputStream file =
      FileUtils::openIfstream(fileName, std::ios::in | std::ios::binary, std::ios::badbit, JSON_MODEL_READ_LIMIT);
  loadArchFromStream(file, tensorCircuit);
}

void NeuralNetJsonParser::loadArchFromStream(std::istream& stream, TensorCircuit& tensorCircuit)
{
  const auto* file = dynamic_cast<const FileInputStream*>(&stream);
  const std::string text = FileUtils::readStream(stream);
  JsonWrapper json;
  jsonLoadArch(json, text, file != nullptr ? file->getPath() : std::string());
  read(json, tensorCircuit);
}

void NeuralNetJsonParser::loadArchFromString(const std::string& text, TensorCircuit& tensorCircuit)
{
  JsonWrapper json;
  jsonLoadArch(json, text, std::string());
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
    if (isInputLayer && inputCreated)
      continue;
    if (sequential && !inputCreated && layer.doesChildExist("config.batch_input_shape")) {
      parseInputLayer(layer, false);
      inputCreated = true;
      if (isInputLayer)
        continue;
    }
    const TcNode& node = parseLayer(layer);
    if (node.getType() == INPUT_NODE)
      inputCreated = true;
    const int n = tensorCircuit.getNumNodes();
    if (sequential) {
      if (n >= 2)
        tensorCircuit.connectNodes(n - 2, n - 1);
    } else {
      connectFunctionalLayer(layer, n - 1, names);
      names.push_back(node.getName());
    }
  }
  tensorCircuit.validateLegalSimpleCircuit();
}

void NeuralNetJsonParser::connectFunctionalLayer(const JsonSubtree& layer, int node,
                                                 const std::vector<std::string>& names)
{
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
    const std::vector<JsonSubtree> parts = connection.getArrayChild("");
    if (parts.empty() || !parts.front().getAllKeys().empty() || parts.front().getString("").empty())
      throw namesNoLayer();
    const std::string source = parts.front().getString("");
    // Only the layers before this one are sources: the graph stays acyclic and in index order.
    const int from = getIndexInVector(names, source);
    if (from < 0)
      throw std::runtime_error("Layer " + layerName + " is connected to " + source +
                               ", which is not a layer read before it");
    tensorCircuit.connectNodes(from, node);
  }
}

} // namespace orvane
