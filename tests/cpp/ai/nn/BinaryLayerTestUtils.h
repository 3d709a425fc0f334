#pragma once

// Benches of the two-operand and plain-operand layers: an input [batch, 4, 5] (two samples), a
// reduction of it (keeping the reduced dim) as the second producer, and the layer's node fed by
// both; tile layouts are recorded by hand.

#include "ai/nn/LayerTestBench.h"
#include "ai/tc/nodes/ReduceSumNode.h"
#include "math/tile/TTShape.h"

#include <memory>
#include <vector>

namespace orvane::test {

/// Returns a tile layout of the given tile sizes with the given original sizes (-1 keeps a dim
/// incomplete), fully duplicating the dims listed in dup and marking the unused slots of the dims
/// listed in unknown as unknown.
inline TTShape binLayout(const std::vector<int>& tileSizes, const std::vector<int>& origSizes,
                         const std::vector<int>& dup = {}, const std::vector<int>& unknown = {})
{
  TTShape s(tileSizes);
  for (std::size_t i = 0; i < origSizes.size(); ++i)
    s.getDim(static_cast<int>(i)).setOriginalSize(origSizes[i]);
  for (int d : dup)
    s.getDim(d).setFullyDuplicated();
  for (int d : unknown)
    s.getDim(d).setUnusedSlotsUnknown();
  return s;
}

/// BinaryBench: node 0 the input (by default [batch, 4, 5]), node 1 its sum over reduceAxis (kept
/// with size 1; reduceAxis -1: a plain addition of a weight of the last dim's size, same shape),
/// node 2 a node of opType fed by (0, 1), or (1, 0) when auxFirst.
struct BinaryBench
{
  LayerTestBench bench;
  int in = 0;
  int aux = 1;
  int op = 2;
  bool auxFirst = false;

  BinaryBench(std::shared_ptr<HeContext> he, NodeType opType, int reduceAxis, bool auxFirstVal,
              const LayerBenchOptions& options = {}, const std::vector<int>& inputSizes = {0, 4, 5})
      : bench(std::move(he), options), auxFirst(auxFirstVal)
  {
    in = bench.addInput(NnDataShape(inputSizes, true, false));
    if (reduceAxis < 0) {
      aux = bench.addNode(ADD_UNARY_NODE, {in});
      bench.getCircuit().getNode(aux).setPlainWeightShape(0, {inputSizes.back()});
    } else {
      aux = bench.addNode(REDUCE_SUM_NODE, {in});
      bench.node<ReduceSumNode>(aux).axis = reduceAxis;
      bench.node<ReduceSumNode>(aux).keepDims = true;
    }
    op = bench.addNode(opType, auxFirst ? std::vector<int>{aux, in} : std::vector<int>{in, aux});
  }

  /// Returns the node's inputs in node order from the input's and the producer's tensors.
  template <class T>
  std::vector<T> inOrder(const T& input, const T& produced) const
  {
    return auxFirst ? std::vector<T>{produced, input} : std::vector<T>{input, produced};
  }
};

} // namespace orvane::test
