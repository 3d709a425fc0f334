// The builder's layout rules: the tile layout with the external sizes the convolution modes need,
// the flatten decisions and the interleaved marks.

#include "ai/nn/network/NeuralNetBuilder.h"

#include "ai/metadata/TensorDimensionMapping.h"
#include "ai/nn/layers/he/InterleavedConvolutionLayer.h"
#include "ai/nn/modes/NeuralNetModes.h"
#include "ai/nn/network/NeuralNet.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/FlattenNode.h"
#include "ai/tc/nodes/Sliding2DNode.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/Graph.h"
#include "hebase/utils/MathUtils.h"
#include "math/tile/TTDim.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <map>
#include <tuple>

namespace orvane {

namespace {

// The casts to Sliding2DNode below rely on this test: a reference cast throws std::bad_cast on a
// node of another class.
bool builderIsSlidingWindow(const TcNode& n)
{
  return n.getType() == CONV_2D_NODE || n.getType() == AVERAGE_POOLING_NODE;
}

// builderAxisSize returns the height (isHeight) or width of shape.
int builderAxisSize(const NnDataShape& shape, bool isHeight) { return isHeight ? shape.getHeight() : shape.getWidth(); }

} // namespace

// ---------------------------------------------------------------- external sizes

std::optional<TTShape> NeuralNetBuilder::getTileLayoutWithRequiredExternalSizes() const
{
  // Works on a copy in stages: circuits without sliding windows and the image-to-column mode keep
  // the layout as it is, other modes get interleaved dimensions, and only the plan,
  // internal-stride and flattening modes go on to fixed external sizes.
  const std::string& modeName = nn.getMode().name;
  if (tensorCircuit.getNumNodes(CONV_2D_NODE) + tensorCircuit.getNumNodes(AVERAGE_POOLING_NODE) == 0 ||
      modeName == NeuralNetModes::convImageToCol)
    return tileLayout;
  TTShape res = tileLayout;
  const bool flattening = NeuralNetModes::isConvInternalStrideFlattening(modeName);
  if (!flattening)
    res.setAllInterleaved();
  if (!NeuralNetModes::isConvInterExtSizePlan(modeName) && !NeuralNetModes::isConvInternalStride(modeName) &&
      !flattening)
    return res;

  const TensorDimensionMapping inputLayout = nn.getInputLayout();
  always_assert(nn.getInputLayout().getOrigOrder() == 4);
  const NnDataShape& inputShape = tensorCircuit.getNode(tensorCircuit.getInputNodeIndex()).inputShapes.at(0);
  // The layout's dimensions are in packed order, so the height and width positions of the original
  // shape must be translated before indexing it.
  const int h = inputLayout.origToPackedDim(inputShape.getHeightDim());
  const int w = inputLayout.origToPackedDim(inputShape.getWidthDim());
  // In a flattening mode the earlier step interleaved nothing, so just height and width are marked
  // here.
  if (flattening) {
    res.getDim(h).setInterleaved(true, 1);
    res.getDim(w).setInterleaved(true, 1);
  }
  const std::optional<int> hSize = calculateRequiredExternalSize(modeName, tileLayout.getDim(h).getTileSize(), true);
  const std::optional<int> wSize = calculateRequiredExternalSize(modeName, tileLayout.getDim(w).getTileSize(), false);
  // Only the plan can come back empty. deduceInfo then returns false before simulating a node.
  if (!hSize.has_value() || !wSize.has_value())
    return std::nullopt;
  res.getDim(h).setInterleavedExternalSize(*hSize);
  res.getDim(w).setInterleavedExternalSize(*wSize);
  return res;
}

std::optional<int> NeuralNetBuilder::calculateRequiredExternalSize(const std::string& modeName, int t,
                                                                   bool isHeight) const
{
  if (NeuralNetModes::isConvInterExtSizePlan(modeName))
    return calculateRequiredExternalSizePlan(t, isHeight);
  const NnDataShape& inputShape = tensorCircuit.getNode(tensorCircuit.getInputNodeIndex()).inputShapes.at(0);
  const int n = builderAxisSize(inputShape, isHeight);
  // An axis of 40 with tile size 8 needs 5 tiles and is rounded up to 8; an axis of 28 needs 4 and
  // stays at 4.
  int res = static_cast<int>(MathUtils::roundUpToPowerOf2(MathUtils::integerDivisionCeil(n, t)));
  // A padded window reading the input may need more tiles than the input itself (a padded row or
  // column adds a window beyond n / stride): the input comes packed as that window's layer would
  // re-pack it, which saves the re-packing and its chain index.
  const TcNode& leading = tensorCircuit.getNode(nn.getLeadingFirstLayerIndex());
  if (builderIsSlidingWindow(leading)) {
    const auto& window = dynamic_cast<const Sliding2DNode&>(leading);
    TTDim dim(n, t);
    dim.setInterleaved(true, 1);
    dim.setInterleavedExternalSize(res);
    const Padding2d& p = window.padding;
    const std::array<int, 3> geometry = InterleavedConvolutionLayer::calculateConvInfoForDim(
        modeName, dim, isHeight ? window.strideHeight : window.strideWidth,
        builderAxisSize(leading.outputShape, isHeight), isHeight ? window.kernelHeight : window.kernelWidth,
        isHeight ? p.up : p.left, isHeight ? p.down : p.right);
    // A first entry of -1 keeps the power of two computed above.
    if (geometry[0] != -1)
      res = geometry[0];
  }
  return res;
}

std::optional<int> NeuralNetBuilder::calculateRequiredExternalSizePlan(int t, bool isHeight) const
{
  // Per node: the required input external size u, the current external size e and the product s
  // of the strides passed so far.
  using Triple = std::tuple<int, int, int>;
  // Indexed by node, so a consumer can pick up its producer's state. Topological order ensures
  // that the producer's entry has been written first.
  std::vector<Triple> triples(tensorCircuit.getNumNodes(), Triple{0, 0, 0});
  int firstExternalSize = INT_MAX;
  const Graph& graph = tensorCircuit.getGraph();
  const int inputIndex = tensorCircuit.getInputNodeIndex();
  const int leadingIndex = nn.getLeadingFirstLayerIndex();
  std::optional<int> last;
  for (int node : graph.getTopologicalOrder()) {
    if (node == inputIndex)
      continue;
    const TcNode& spec = tensorCircuit.getNode(node);
    int u = 0;
    int e = 0;
    int s = 0;
    if (node == leadingIndex) {
      double v = builderAxisSize(spec.inputShapes.at(0), isHeight);
      if (builderIsSlidingWindow(spec)) {
        const Padding2d& padding = dynamic_cast<const Sliding2DNode&>(spec).padding;
        const int p = isHeight ? padding.getMaxUpDown() : padding.getMaxLeftRight();
        // Padding counts only if the padded axis needs no more tiles than the axis has elements.
        // With v = 32, p = 1 and t = 8, ceil(33 / 8) = 5 is at most 32, so the size becomes 5
        // instead of 4. With v = 28, p = 1 and t = 1, 29 exceeds 28 and the size stays 28, which
        // keeps the later assertion on originalSize true for this layer.
        if (v >= std::ceil((v + p) / t))
          v += p;
      }
      firstExternalSize = static_cast<int>(std::ceil(v / t));
      triples.at(inputIndex) = Triple{firstExternalSize, firstExternalSize, 1};
      std::tie(u, e, s) = triples.at(inputIndex);
    } else {
      const std::vector<int> inboundNodes = graph.getInboundNodes(node);
      std::tie(u, e, s) = triples.at(inboundNodes.at(0));
      if (inboundNodes.size() > 1) {
        always_assert(inboundNodes.size() == 2);
        // Both branches must arrive with the same required size, current size and stride product,
        // because the joined node continues with a single triple.
        if (triples.at(inboundNodes[0]) != triples.at(inboundNodes[1]))
          return std::nullopt;
      }
    }
    if (builderIsSlidingWindow(spec)) {
      const auto& window = dynamic_cast<const Sliding2DNode&>(spec);
      const int originalSize = builderAxisSize(spec.inputShapes.at(0), isHeight);
      const int outputSize = builderAxisSize(spec.outputShape, isHeight);
      const int stride = isHeight ? window.strideHeight : window.strideWidth;
      const int currExternalSize = e;
      always_assert(originalSize >= currExternalSize);
      // Once there are as many tiles as elements, or the output has a single element, later layers
      // are not examined and the size required so far is the answer.
      if (originalSize == currExternalSize || outputSize < 2)
        return u;
      s *= stride;
      if (e % stride == 0)
        e /= stride;
      else {
        // Rounds the first size up to a multiple of all strides so far, so that the earlier layers
        // still divide evenly. Starting from 5 with two strides of 2, the first gives s = 2, u =
        // (5 / 2 + 1) * 2 = 6 and e = 3; the second gives s = 4, u = (5 / 4 + 1) * 4 = 8 and e =
        // 2. Starting from 4, both divide evenly and u stays 4.
        u = (firstExternalSize / s + 1) * s;
        e = u / s;
      }
      // An axis cannot use more tiles than it has elements, so a short output lowers the current
      // size but not the required one.
      e = std::min(outputSize, e);
    }
    triples.at(node) = Triple{u, e, s};
    // The requirement only grows along a path, so the value at the last node in the order is
    // returned. A circuit holding just the input node yields nothing.
    last = u;
  }
  return last;
}

// ---------------------------------------------------------------- flattening

void NeuralNetBuilder::fillNodePerformFlatten(int node) const
{
  // The method is const for the builder, yet it changes the node in the circuit. Nodes of other
  // types are left alone.
  TcNode& spec = tensorCircuit.getNode(node);
  const std::string& modeName = nn.getMode().name;
  if (auto* flatten = dynamic_cast<FlattenNode*>(&spec)) {
    flatten->performFlatten = shouldPerformOrigTensorFlatteningByFlatten(tensorCircuit, modeName, node);
  } else if (auto* fc = dynamic_cast<FcNode*>(&spec)) {
    // The producer must already have its output record, which is why runLayerSimulation calls this
    // just before the layer's init and not for all nodes up front.
    const int producer = tensorCircuit.getGraph().getInboundNodes(node).at(0);
    fc->performFlatten = shouldPerformTileFlatteningByFc(
        tensorCircuit, node, tensorCircuit.getNode(producer).getOutputMetadata().tensorDimensionMapping);
  }
}

bool NeuralNetBuilder::shouldPerformOrigTensorFlatteningByFlatten(const TensorCircuit& tc, const std::string& modeName,
                                                                  int node)
{
  const TcNode& spec = tc.getNode(node);
  if (spec.getType() != FLATTEN_NODE)
    return false;
  const Graph& graph = tc.getGraph();
  if (modeName == NeuralNetModes::convImageToCol) {
    // In this mode a flatten node is skipped only when a convolution feeds it directly.
    const std::vector<int> producers = graph.getInboundNodes(node);
    return producers.empty() || tc.getNode(producers.at(0)).getType() != CONV_2D_NODE;
  }
  if (spec.inputShapes.at(0).getOrder() != 4)
    return true;
  const std::vector<int> consumers = graph.getOutboundNodes(node);
  // The flattening can be left out only if every consumer is fully connected. One other consumer,
  // or the flatten node being the end of the circuit, forces it.
  return consumers.empty() ||
         std::ranges::any_of(consumers, [&](int c) { return tc.getNode(c).getType() != FULLY_CONNECTED_NODE; });
}

bool NeuralNetBuilder::shouldPerformTileFlatteningByFc(const TensorCircuit& tc, int node,
                                                       const TensorDimensionMapping& inputLayout)
{
  if (tc.getNode(node).getType() != FULLY_CONNECTED_NODE || inputLayout.getOrigOrder() != 4 ||
      inputLayout.getOrder() != 5)
    return false;
  // Of the five packed dimensions, the first one without an original counterpart must be at
  // position 0 or 3; another position rules tile flattening out.
  const int unmapped = inputLayout.getFirstUnmappedPackedDim();
  if (unmapped != 0 && unmapped != 3)
    return false;
  const Graph& graph = tc.getGraph();
  // Walks back from the last node and succeeds only if it meets this node through single
  // producers, with outputs of order two or less all the way, this node's own included. A side
  // branch fails, since the walk then ends at a node without producers or at a larger shape.
  int cur = tc.getLastNodeIndex();
  while (true) {
    if (tc.getNode(cur).outputShape.getOrder() > 2)
      return false;
    if (cur == node)
      return true;
    const std::vector<int> producers = graph.getInboundNodes(cur);
    if (producers.size() != 1)
      return false;
    cur = producers[0];
  }
}

bool NeuralNetBuilder::shouldPerformFlatten(const TensorCircuit& tc, const std::string& modeName, int node,
                                            const TensorDimensionMapping& inputLayout)
{
  // The two rules accept different node types, so at most one of them can be true for a node.
  return shouldPerformOrigTensorFlatteningByFlatten(tc, modeName, node) ||
         shouldPerformTileFlatteningByFc(tc, node, inputLayout);
}

void NeuralNetBuilder::markInterleavedNodes(TensorCircuit& tensorCircuit, const std::string& modeName)
{
  if (modeName == NeuralNetModes::convImageToCol)
    return;
  // Marks are only set, never cleared, so a fully connected node without a skipped flatten node
  // before it keeps its value.
  for (int i = 0; i < tensorCircuit.getNumNodes(); ++i) {
    TcNode& spec = tensorCircuit.getNode(i);
    if (auto* conv = dynamic_cast<ConvolutionNode*>(&spec)) {
      conv->interleaved = true;
    } else if (spec.getType() == FLATTEN_NODE &&
               !shouldPerformOrigTensorFlatteningByFlatten(tensorCircuit, modeName, i)) {
      for (int neighbor : tensorCircuit.getGraph().getOutboundNodes(i)) {
        // Holds by the flatten rule: outside the image-to-column mode it declines only when all
        // consumers are fully connected. Loosening that rule would trip this assertion.
        always_assert(tensorCircuit.getNode(neighbor).getType() == FULLY_CONNECTED_NODE);
        dynamic_cast<FcNode&>(tensorCircuit.getNode(neighbor)).interleaved = true;
      }
    }
  }
}

} // namespace orvane
