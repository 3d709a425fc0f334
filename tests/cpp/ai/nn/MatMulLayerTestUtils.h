#pragma once

// Benches of the matrix-product layers: an input node and a unary product of it with a plain
// weight (input x weight), or two producers of a binary product; tile layouts recorded by hand,
// and a guard of the process-wide complex-packing switch of the transformer mode.

#include "ai/nn/LayerTestBench.h"
#include "ai/profile/ModelMode.h"
#include "ai/tc/nodes/MatMulUnaryNode.h"
#include "hebase/HeContext.h"
#include "hebase/utils/InternalFlags.h"
#include "math/tile/TTShape.h"

#include <memory>
#include <vector>

namespace orvane::test {

/// ComplexModeGuard sets InternalFlags::transformerComplexPackedMode for its lifetime.
class ComplexModeGuard
{
public:
  explicit ComplexModeGuard(TransformerComplexPackedMode mode)
      : saved(orvaneInternalFlags().transformerComplexPackedMode.load())
  {
    orvaneInternalFlags().transformerComplexPackedMode = mode;
  }
  ~ComplexModeGuard() { orvaneInternalFlags().transformerComplexPackedMode = saved; }
  ComplexModeGuard(const ComplexModeGuard&) = delete;
  ComplexModeGuard& operator=(const ComplexModeGuard&) = delete;

private:
  TransformerComplexPackedMode saved;
};

/// Returns bench options of the transformer mode (weights encrypted unless plainWeights).
inline LayerBenchOptions mmTransformerOptions(bool plainWeights = false)
{
  LayerBenchOptions o;
  o.modeName = ModelMode::TRANSFORMER_MODE;
  o.encryptedParameters = !plainWeights;
  return o;
}

/// Returns a tile layout of the given tile sizes and original sizes.
inline TTShape mmLayout(const std::vector<int>& tileSizes, const std::vector<int>& origSizes)
{
  TTShape s(tileSizes);
  s.setOriginalSizes(origSizes);
  return s;
}

/// MatMulBench: node 0 the input of shape inShape (fixed batch), node 1 input x weight w; the
/// input recorded in layout at the top chain index with the given scale; fitMode as given;
/// weight x input when weightIsLeft.
struct MatMulBench
{
  LayerTestBench bench;
  DoubleTensor weight;

  MatMulBench(std::shared_ptr<HeContext> he, const LayerBenchOptions& options, const std::vector<int>& inShape,
              const DoubleTensor& w, const TTShape& layout, const TensorDimensionMapping& mapping, bool fit = false,
              double inputScale = 1.0, bool weightIsLeft = false)
      : bench(std::move(he), options), weight(w)
  {
    bench.addInput(NnDataShape(inShape, true, true));
    bench.addNode(MATMUL_UNARY_NODE, {0});
    MatMulUnaryNode& n = bench.node<MatMulUnaryNode>(1);
    n.weightIsLeft = weightIsLeft;
    n.setPlainWeightShape(0, w.getShape());
    bench.validatePlain();
    n.setPlainWeight(0, w);
    bench.getNet().getNnContext().getConfig().setFitMode(fit);
    bench.setRecord(0, layout, mapping, bench.getHe().getTopChainIndex(), inputScale);
    n.initScaleHandlingMembers();
  }

  MatMulUnaryNode& node() { return bench.node<MatMulUnaryNode>(1); }
};

/// The transformer's split layout of [1, N, K]: K over packed dims 2 and 0, N in packed dim 1.
inline TensorDimensionMapping mmSplitMapping()
{
  return TensorDimensionMapping::createOriginalToPackedGeneral({{}, {1}, {2, 0}}, 3);
}

/// Returns a weight of the given sizes holding small distinct values.
inline DoubleTensor mmWeight(const std::vector<int>& sizes)
{
  DoubleTensor t(sizes);
  for (int i = 0; i < t.size(); ++i)
    t.at(i) = ((i * 7) % 11 - 5) * 0.125;
  return t;
}

} // namespace orvane::test
