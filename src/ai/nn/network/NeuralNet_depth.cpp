// The network's levels by layer, for the message of a network too deep for the context.

#include "ai/nn/network/NeuralNet.h"

#include "ai/tc/nodes/TcNode.h"

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace orvane {

namespace {

// DepthLayer is one layer of the network as the depth advice names it: its place among the layers
// (1 for the first after the input), its kind, the levels it costs and the levels the run has used
// once it is done.
struct DepthLayer
{
  int place = 0;
  std::string kind;
  bool activation = false;
  int cost = 0;
  int reached = 0;
};

// depthLayerKind names a node as the user wrote it: its type, and its name where the model file
// gave one (the reader names the nodes it made itself "..._orvane_autonamed").
std::string depthLayerKind(const TcNode& node)
{
  const std::string& name = node.getName();
  if (name.empty() || name.find("orvane_autonamed") != std::string::npos)
    return node.getKindAsString();
  return node.getKindAsString() + " " + name;
}

// isDepthActivation tells a polynomial activation: a polynomial node (the reader folds x * x and
// scalar arithmetic into one), an approximation, or the product of a value with itself.
bool isDepthActivation(const TcNode& node, const std::vector<int>& producers)
{
  const NodeType type = node.getType();
  return type == POLY_NODE || type == POLY_APPROX_NODE ||
         (type == MUL_BINARY_NODE && producers.size() == 2 && producers[0] == producers[1]);
}

// levelsText writes "1 level" or "n levels".
std::string levelsText(int levels) { return std::to_string(levels) + (levels == 1 ? " level" : " levels"); }

// costsText sums the layers up by kind: "9 Fully_Connected layers 1 level each, 8 activations
// (Polynomial) 2 levels each", in the order they first appear.
std::string costsText(const std::vector<DepthLayer>& layers)
{
  std::vector<std::string> order;
  std::map<std::string, std::vector<int>> costs;
  for (const DepthLayer& l : layers) {
    const std::string type = (l.activation ? "activation" : "") + l.kind.substr(0, l.kind.find(' '));
    if (!costs.contains(type))
      order.push_back(type);
    costs[type].push_back(l.cost);
  }
  std::string res;
  for (const std::string& type : order) {
    const std::vector<int>& c = costs.at(type);
    const auto [least, most] = std::ranges::minmax(c);
    // The activations' kind follows them: "8 activations (Polynomial)", "9 Fully_Connected layers".
    const bool activation = type.starts_with("activation");
    const std::string kind = activation ? type.substr(std::string("activation").size()) : type;
    const std::string noun = (activation ? "activation" : "layer") + std::string(c.size() == 1 ? "" : "s");
    res += (res.empty() ? "" : ", ") + std::to_string(c.size()) + " " +
           (activation ? noun + " (" + kind + ")" : kind + " " + noun) + " " +
           (least == most ? levelsText(least) + (c.size() == 1 ? "" : " each")
                          : std::to_string(least) + " to " + levelsText(most));
  }
  return res;
}

} // namespace

std::string NeuralNet::getLayerDepthAdvice(int maxDepth) const
{
  const TensorCircuit& tc = tensorCircuit;
  if (tc.getNumNodes() == 0 || maxDepth < 0)
    return "";
  const Graph& graph = tc.getGraph();
  const int input = tc.getInputNodeIndex();
  const int top = tc.getNode(input).getOutputMetadata().chainIndex;
  std::vector<DepthLayer> layers;
  for (int c : graph.getTopologicalOrder()) {
    if (c == input)
      continue;
    const TcNode& node = tc.getNode(c);
    const std::vector<int> producers = graph.getInboundNodes(c);
    const int chainIndex = node.getOutputMetadata().chainIndex;
    // A layer costs the levels from its deepest input to its output.
    int deepestInput = top;
    for (int p : producers)
      deepestInput = std::min(deepestInput, tc.getNode(p).getOutputMetadata().chainIndex);
    DepthLayer& l = layers.emplace_back();
    l.place = static_cast<int>(layers.size());
    l.kind = depthLayerKind(node);
    l.activation = isDepthActivation(node, producers);
    l.cost = std::max(0, deepestInput - chainIndex);
    l.reached = top - chainIndex;
  }
  int total = 0;
  for (const DepthLayer& l : layers)
    total = std::max(total, l.reached);
  if (layers.empty() || total <= maxDepth)
    return "";

  // The leading layers that the levels hold.
  int fit = 0;
  int fitActivations = 0;
  while (fit < static_cast<int>(layers.size()) && layers[fit].reached <= maxDepth)
    fitActivations += layers[fit++].activation ? 1 : 0;
  const DepthLayer& first = layers.at(fit);
  std::string res =
      "Its " + std::to_string(layers.size()) + " layers use " + std::to_string(total) +
      " levels: " + costsText(layers) + ". The " + levelsText(maxDepth) + " hold " +
      (fit == 0   ? "none of them"
       : fit == 1 ? "only its first"
                  : "its first " + std::to_string(fit) + " (layers 1 to " + std::to_string(fit) + ", " +
                        std::to_string(fitActivations) + " activation" + (fitActivations == 1 ? "" : "s") + ")") +
      "; layer " + std::to_string(first.place) + " (" + first.kind + ") would end at level " +
      std::to_string(first.reached) + ".";

  // An activation goes with the layers since the activation before it (a linear layer and its
  // activation, one block of the network): drop the costliest blocks until the rest fits.
  std::vector<int> blocks;
  int pending = 0;
  for (const DepthLayer& l : layers) {
    pending += l.cost;
    if (l.activation) {
      blocks.push_back(pending);
      pending = 0;
    }
  }
  if (blocks.empty())
    return res;
  std::ranges::sort(blocks, std::greater<>());
  int saved = 0;
  int dropped = 0;
  while (dropped < static_cast<int>(blocks.size()) && total - saved > maxDepth)
    saved += blocks[dropped++];
  const int numActivations = static_cast<int>(blocks.size());
  if (total - saved > maxDepth)
    return res + " Without any of its " + std::to_string(numActivations) +
           " activations and the layers before each, the rest still uses " + levelsText(total - saved) +
           ": fewer or shallower layers are needed.";
  const int least = blocks[dropped - 1];
  const int most = blocks.front();
  return res + " To fit, keep at most " + std::to_string(numActivations - dropped) + " of its " +
         std::to_string(numActivations) + " activations: drop " + std::to_string(dropped) +
         (dropped == 1 ? " with" : ", each with") + " the layers between it and the activation before (" +
         (least == most ? levelsText(most) : std::to_string(least) + " to " + levelsText(most)) +
         (dropped == 1 ? "" : " a block") + "), and the network uses at most " + levelsText(total - saved) + ".";
}

} // namespace orvane
