/*
 * Checks a circuit's structure, rewrites its flattens, reshapes and slices, and copies plain
 * weights between matching circuits. A node's index in nodes is also its index in graph, so both
 * must change together when a node is removed. The rewrites edit the graph or the node list first
 * and call connectNodesByGraph afterwards to bring the nodes' links back in line.
 */
#include "ai/tc/TensorCircuit.h"

#include "ai/tc/nodes/FlattenNode.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "ai/tc/nodes/SliceNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "hebase/utils/AssertError.h"

#include <source_location>
#include <stdexcept>

namespace orvane {

namespace {

// tcStructureAssertFail reports a failed condition whose text compares values of mixed signedness.
[[noreturn]] void tcStructureAssertFail(const char* condition, const char* function,
                                        std::source_location loc = std::source_location::current())
{
  // The default argument for loc is evaluated at the call, so the reported line is that of the
  // failed check. The function name has to be passed in, since __func__ here would name this
  // helper.
  always_assert_fail(condition, detail::assertSourceFile(loc.file_name()), loc.line(), function);
}

} // namespace

// Runs from cheap global checks to per-node ones, and the order matters: emptiness is ruled out
// before node 0 is read, and equal node counts are established before graph indices are used on
// nodes.
void TensorCircuit::validateLegalSimpleCircuit() const
{
  if (graph.getNumNodes() != getNumNodes())
    tcStructureAssertFail("graph.getNumNodes() == nodes.size()", __func__);
  if (nodes.empty())
    throw std::runtime_error("Tensor circuit is empty");
  if (getNumNodes(INPUT_NODE) != 1)
    throw std::runtime_error("Tensor circuit must contain a single input node");
  if (nodes.at(0)->getType() != INPUT_NODE)
    throw std::runtime_error("The first node of the tensor circuit be an input node");
  if (nodes.size() < 2)
    throw std::runtime_error("Tensor circuit contains an input node only");
  if (!graph.isSingleComponent())
    throw std::runtime_error("Tensor circuit is not a single component");
  // Three numbers must agree for each node: its linked inputs, its inbound graph edges and the
  // count its type expects. A node that expects 2 inputs but has 1 link and 1 edge passes the
  // first comparison and fails the second.
  for (int k = 0; k < getNumNodes(); ++k) {
    const TcNode& node = *nodes[k];
    const std::size_t actual = node.inputNodes.size();
    if (actual != graph.getInboundNodes(k).size())
      throw std::runtime_error("Node " + std::to_string(k) + " inputs mismatches graph");
    const int expected = node.getExpectedNumInputs();
    if (actual != static_cast<std::size_t>(expected))
      throw std::runtime_error("Node " + node.getTypeAndNameAsString() + " is expected to have " +
                               std::to_string(expected) + " inputs, " + std::to_string(actual) + " given");
  }
}

// Looks past POLY_NODE activations for a convolution behind the flatten or a fully connected node
// ahead of it. With imageToColMode, conv, poly, flatten becomes conv, flatten, poly; otherwise
// flatten, poly, fully connected becomes poly, flatten, fully connected.
void TensorCircuit::alignFlattenNodes(bool imageToColMode)
{
  for (int a = 0; a < getNumNodes(); ++a) {
    if (nodes[a]->getType() != FLATTEN_NODE)
      continue;
    // The walk goes on only while the current node has exactly one consumer. A flatten with none
    // or several leaves b equal to a, and a branching activation leaves b on a POLY_NODE; neither
    // matches the type test after the loop, so nothing moves.
    int b = a;
    if (imageToColMode) {
      // Backwards over the activations between a convolution and the flatten.
      while (graph.getOutboundNodes(b).size() == 1) {
        b = graph.getInboundNodes(b).at(0);
        if (nodes[b]->getType() != POLY_NODE)
          break;
      }
      if (nodes[b]->getType() == CONV_2D_NODE)
        graph.repositionAfter(a, b);
    } else {
      // Forwards over the activations between the flatten and a fully connected node.
      while (graph.getOutboundNodes(b).size() == 1) {
        b = graph.getOutboundNodes(b).at(0);
        if (nodes[b]->getType() != POLY_NODE)
          break;
      }
      if (nodes[b]->getType() == FULLY_CONNECTED_NODE)
        graph.repositionBefore(a, b);
    }
  }
  connectNodesByGraph();
}

// Needs input shapes to be filled in, as a reshape without exactly one is skipped.
void TensorCircuit::replaceFlatteningReshapes()
{
  bool replaced = false;
  for (std::shared_ptr<TcNode>& node : nodes) {
    if (node->getType() != RESHAPE_NODE || node->inputShapes.size() != 1)
      continue;
    const NnDataShape& in = node->inputShapes[0];
    const NnDataShape& out = dynamic_cast<const ReshapeNode&>(*node).newShape;
    // Only a reshape that keeps the batch and folds the rest counts as a flatten. Shape 8x3x4x4 to
    // 8x48 qualifies with 384 elements on both sides; 8x3x4x4 to 4x96 has as many elements but a
    // different first dimension, so it stays.
    if (in.getOrder() != 4 || out.getOrder() != 2 || out.getDimSize(0) != in.getDimSize(0) ||
        out.getModelSpecifiedFixedBatchSize() != in.getModelSpecifiedFixedBatchSize() ||
        out.getNumElements() != in.getNumElements())
      continue;
    auto flatten = std::make_shared<FlattenNode>(*node);
    flatten->tensorCircuit = this;
    // The node keeps the file's kind: a reshape's, or a flatten's when the reader made the reshape.
    if (flatten->getTags().erase(TcNode::TAG_FILE_FLATTEN) == 0)
      flatten->getTags().insert(TcNode::TAG_FILE_RESHAPE);
    // The loop variable is a reference, so this replaces the slot and keeps the index that the
    // graph uses. The references in and out belong to the old reshape and must not be used after
    // this.
    node = std::move(flatten);
    replaced = true;
  }
  if (replaced)
    connectNodesByGraph();
}

void TensorCircuit::aggregateSliceNodes()
{
  int row = 0;
  while (row < getNumNodes()) {
    if (nodes[row]->getType() != SLICE_NODE) {
      ++row;
      continue;
    }
    const int i = row;
    always_assert(graph.getInboundNodes(i).size() == 1);
    const int p = graph.getInboundNodes(i).at(0);
    // The producer may absorb this slice only if nothing else consumes it, since other consumers
    // would otherwise receive the narrower result. After a merge row stays put, because erasing
    // the node shifts the next one into its place; a chain of three slices thus collapses into the
    // first.
    if (graph.getOutboundNodes(p).size() == 1 && nodes[p]->getType() == SLICE_NODE)
      mergeSliceInto(row, p);
    else
      ++row;
  }
  connectNodesByGraph();
}

// Folds the slice at row into its producer p. The caller must have checked that both are slices,
// as the casts are unchecked.
void TensorCircuit::mergeSliceInto(int row, int p)
{
  const auto& later = static_cast<const SliceNode&>(*nodes[row]);
  auto& producer = static_cast<SliceNode&>(*nodes[p]);
  for (std::size_t k = 0; k < later.axes.size(); ++k) {
    const int x = later.axes[k];
    const int s = later.starts.at(k);
    const int e = later.ends.at(k);
    std::size_t q = 0;
    while (q < producer.axes.size() && producer.axes[q] != x)
      ++q;
    if (q < producer.axes.size()) {
      // The later slice counts from the start of the producer's output, so both its bounds shift
      // by the producer's start. Producer 2 to 10 followed by 1 to 4 gives 3 to 6. The old start
      // is saved first because the end needs it too: using the updated 3 would give 7.
      const int o = producer.starts.at(q);
      producer.starts.at(q) = o + s;
      producer.ends.at(q) = o + e;
    } else {
      producer.axes.push_back(x);
      producer.starts.push_back(s);
      producer.ends.push_back(e);
    }
  }
  // The node is bypassed while it still has its edges, then removed from graph and nodes alike so
  // that later indices stay equal in both. The reference named later is dead after the erase.
  graph.bypassNode(row);
  graph.removeNode(row);
  nodes.erase(nodes.begin() + row);
}

// Pairs nodes and weights by index, not by name, so both circuits must have been built in the same
// order. The flag is set last, once every node has received its weights.
void TensorCircuit::copyPlainWeights(const TensorCircuit& other)
{
  always_assert(getNumNodes() == other.getNumNodes());
  other.assertHasFlags({FLAG_PLAIN_WEIGHTS}, "copying plain weights");
  for (int i = 0; i < getNumNodes(); ++i) {
    TcNode& dst = *nodes[i];
    const TcNode& src = *other.nodes[i];
    always_assert(dst.getWeightNames().size() == src.getWeightNames().size());
    for (std::size_t j = 0; j < src.getWeightNames().size(); ++j) {
      always_assert(dst.getPlainWeightShapes().at(0) == src.getPlainWeightShapes().at(0));
      dst.setPlainWeight(static_cast<int>(j), src.getPlainWeights().at(j));
    }
  }
  setFlags({FLAG_PLAIN_WEIGHTS});
}

} // namespace orvane
