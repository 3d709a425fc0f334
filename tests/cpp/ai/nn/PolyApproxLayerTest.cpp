// The polynomial-approximation layer: the bounds it passes to the evaluator, its refusals, the
// compression under automatic bootstrapping and the transformer split, each against the exact
// functions and the plain node.

#include "ai/nn/LayerTestBench.h"
#include "ai/nn/MatMulLayerTestUtils.h"
#include "ai/nn/layers/he/PolyApproxLayer.h"
#include "ai/tc/nodes/PolyApproxNode.h"
#include "common/ErrorText.h"
#include "math/algorithms/TTRemapOps.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// PaBench: node 0 the input (fixed batch), node 1 the approximation, the input recorded in the
// given layout at the top chain index.
struct PaBench
{
  // Owns the context, circuit and net used by one case, so a layer reference taken from it must
  // not outlive this struct.
  LayerTestBench bench;

  PaBench(std::shared_ptr<HeContext> he, const LayerBenchOptions& options, const std::vector<int>& inShape,
          const TTShape& layout, const TensorDimensionMapping& mapping, const std::string& function,
          const std::string& method)
      : bench(std::move(he), options)
  {
    // Both flags are set, the second marking the batch as fixed: the leading size in inShape is
    // the real one, unlike a 0 placeholder for an open batch.
    bench.addInput(NnDataShape(inShape, true, true));
    bench.addNode(POLY_APPROX_NODE, {0});
    // The function and method names are stored as given. An unknown name such as "tanh" must get
    // through this constructor, because the tests expect the refusal from run.
    PolyApproxNode& n = node();
    n.function = function;
    n.approximationMethod = method;
    n.numIterations = 8;
    n.scale = 16;
    bench.validatePlain();
    bench.setRecord(0, layout, mapping, bench.getHe().getTopChainIndex());
    n.initScaleHandlingMembers();
  }

  // Tests change minInput, maxInput or scale through this reference after construction. The
  // changes count as long as they come before run, which initialises the layer again.
  PolyApproxNode& node() { return bench.node<PolyApproxNode>(1); }

  // Runs the layer on x; returns the decrypted output.
  DoubleTensor run(const DoubleTensor& x, CTileTensor* outShape = nullptr)
  {
    // Initialising on each call lets one bench run twice with different node settings, as the GELU
    // case does after its refused first attempt.
    const std::shared_ptr<HeLayer> layer = bench.initLayer(1);
    CTileTensor out(bench.getHe());
    layer->forwardWrapper({bench.encryptFor(0, x)}, out);
    // The output is recorded under node 1 before decryptFor is asked to read it back for that
    // node.
    bench.recordOutput(1, *layer, out);
    // Despite its name, outShape receives the whole encrypted output, from which callers read the
    // shape and the number of used tiles.
    if (outShape != nullptr)
      *outShape = out;
    return bench.decryptFor(1, out);
  }
};

// Identity mapping: tile dimension 0 holds the 8 rows of the [8, 2] input and dimension 1 its 2
// columns.
const TensorDimensionMapping PA_2D = TensorDimensionMapping::createFromPerm({0, 1});

// paInput returns [8, 2] values spread over [-limit, limit], none near 0 (the step of ReLU).
DoubleTensor paInput(double limit)
{
  DoubleTensor t({8, 2});
  for (int i = 0; i < t.size(); ++i) {
    // Magnitudes grow evenly from 1 to limit over the 16 elements, and odd positions are negated.
    // For limit 4, i = 0 gives 1, i = 5 gives -2 and i = 15 gives -4, so the full limit is reached
    // only on the negative side.
    const double v = 1 + (limit - 1) * i / (t.size() - 1);
    t.at(i) = i % 2 == 0 ? v : -v;
  }
  return t;
}

// Compares in flat element order, so y must hold at least as many elements as x, in the same
// order. An empty x gives 0.
double paMaxError(const DoubleTensor& x, const DoubleTensor& y, const std::function<double(double)>& f)
{
  double worst = 0;
  for (int i = 0; i < x.size(); ++i)
    worst = std::max(worst, std::fabs(y.at(i) - f(x.at(i))));
  return worst;
}

// paPlain returns the layer's approximation of x computed in the clear: the plain node's, on the
// range the node declares.
DoubleTensor paPlain(const PolyApproxNode& node, const DoubleTensor& x) { return node.tcComputeForwardPlain({x}); }

double paRelu(double x) { return x > 0 ? x : 0; }
double paGelu(double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); }

TEST(PolyApproxLayerTest, BoundsGivenToTheEvaluator)
{
  // ReLU takes the node's range max(|min|, |max|), however narrow, as the plain node does: the
  // inputs stay within it.
  struct Row
  {
    std::string name;
    // limit is the largest input magnitude fed in, kept apart from the declared bounds so that
    // inputs can stop short of them.
    double minInput, maxInput, limit;
  };
  // The first row feeds -3 although minInput is -2. That is still valid, since the symmetric range
  // is [-3, 3]; a layer using the declared minimum as its bound would be caught here.
  const std::vector<Row> rows = {{"ReLU (-2, 3): range 3", -2, 3, 3}, {"ReLU (-20, 3): range 20", -20, 3, 15}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    PaBench pb(tileMockup(16, 24), {}, {8, 2}, mmLayout({2, 8}, {8, 2}), PA_2D, PolyApproxNode::FUNCTION_RELU,
               PolyApproxNode::APPROXIMATION_METHOD_RELU_BY_ROOTS);
    pb.node().minInput = r.minInput;
    pb.node().maxInput = r.maxInput;
    const DoubleTensor x = paInput(r.limit);
    const DoubleTensor y = pb.run(x);
    // This bounds the polynomial's own error against exact ReLU and scales with the range: 0.06
    // for range 3, 0.4 for range 20.
    EXPECT_LT(paMaxError(x, y, paRelu), 0.02 * std::max(std::fabs(r.minInput), std::fabs(r.maxInput)));
    // Much tighter than the previous check, because layer and plain node should evaluate the same
    // approximation over the same range, leaving only numerical noise.
    EXPECT_LT(tensorMaxDiff(y, paPlain(pb.node(), x)), 1e-6);
  }
  // GELU passes max(|min|, |max|) itself, which the evaluator accepts only as 30.
  {
    PaBench pb(tileMockup(16, 24), {}, {8, 2}, mmLayout({2, 8}, {8, 2}), PA_2D, PolyApproxNode::FUNCTION_GELU,
               PolyApproxNode::APPROXIMATION_METHOD_GELU_BY_SIGMOID);
    pb.node().minInput = -5;
    pb.node().maxInput = 2;
    // The range here is max(5, 2) = 5, so the run is refused although the inputs themselves stay
    // within 4.
    EXPECT_EQ(errorOf<std::runtime_error>([&] { pb.run(paInput(4)); }),
              "GeLU approximation currently supports only range of [-30,30]");
    // Only the minimum moves: max(30, 2) = 30 satisfies the evaluator while maxInput stays at 2,
    // even though inputs go beyond 2.
    pb.node().minInput = -30;
    const DoubleTensor x = paInput(6);
    EXPECT_LT(paMaxError(x, pb.run(x), paGelu), 0.05);
  }
  // 1/sqrt of inputs in (0, scale].
  {
    PaBench pb(tileMockup(16, 24), {}, {8, 2}, mmLayout({2, 8}, {8, 2}), PA_2D,
               PolyApproxNode::FUNCTION_INVERSE_SQUARE_ROOT, PolyApproxNode::APPROXIMATION_METHOD_GOLDSCHMIDT);
    // Magnitudes run from 1 to 15, under the bench's scale of 16. Signs are dropped because the
    // function needs positive inputs; the expected results fall from 1 to about 0.258.
    DoubleTensor x = paInput(15);
    for (int i = 0; i < x.size(); ++i)
      x.at(i) = std::fabs(x.at(i));
    EXPECT_LT(paMaxError(x, pb.run(x), [](double v) { return 1 / std::sqrt(v); }), 1e-3);
  }
}

TEST(PolyApproxLayerTest, Refusals)
{
  const std::string prefix = "PolyApproxLayer forward failed: the given TcNode specifies an unsupported ";
  struct Row
  {
    std::string function, method, message;
  };
  // Names are matched exactly: a capital letter, a lower-case "r" or a trailing space is enough
  // for refusal. The last row pairs an unknown function with a method valid for 1/sqrt, so the
  // function is what gets reported.
  const std::vector<Row> rows = {
      {"1/sqrt", "Goldschmidt", prefix + "approximation method for 1/sqrt: Goldschmidt"},
      {"relu", "reluByroots", prefix + "approximation method for ReLU: reluByroots"},
      {"gelu", "geluBySigmoid ", prefix + "approximation method for GeLU: geluBySigmoid "},
      {"tanh", "goldschmidt", prefix + "functiontanh"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.message);
    PaBench pb(tileMockup(16, 24), {}, {8, 2}, mmLayout({2, 8}, {8, 2}), PA_2D, r.function, r.method);
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { pb.run(paInput(4)); }), r.message);
  }
  PaBench pb(tileMockup(16, 24), {}, {8, 2}, mmLayout({2, 8}, {8, 2}), PA_2D, "1/sqrt", "goldschmidt");
  // The node's scale arrives as the evaluator's maxAbsVal, so zero is refused during the run, not
  // when the node is set up.
  pb.node().scale = 0;
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { pb.run(paInput(4)); }),
            "1/sqrt approximation failed: the given maxAbsVal (0.000000) is not positive.");
  // Before init.
  PolyApproxLayer fresh(pb.bench.getHe(), pb.bench.getNnContext(), 1);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { fresh.calculateOutputLayout(pb.node()); }),
            "Layer has not been initialized yet");
}

TEST(PolyApproxLayerTest, CompressionOnlyWithAutomaticBootstrapping)
{
  // Dim 0 over 4 tiles, dim 1 of size 2 in a tile of 8: compressed to one tile, restored after.
  const TTShape layout = mmLayout({2, 8}, {8, 2});
  // Guards the test's premise: if this layout had nothing to compress, the run without automatic
  // bootstrapping would prove nothing.
  ASSERT_TRUE(TTRemapOps::requiresCompress(layout));
  for (bool automatic : {false, true}) {
    SCOPED_TRACE(automatic ? "automatic bootstrapping" : "no automatic bootstrapping");
    PaBench pb(tileBootstrappableMockup(16, 24, 20, 2, automatic), {}, {8, 2}, layout, PA_2D,
               PolyApproxNode::FUNCTION_RELU, PolyApproxNode::APPROXIMATION_METHOD_RELU_BY_ROOTS);
    pb.node().minInput = -4;
    pb.node().maxInput = 4;
    const DoubleTensor x = paInput(4);
    CTileTensor out(pb.bench.getHe());
    const DoubleTensor y = pb.run(x, &out);
    const auto& layer = dynamic_cast<const PolyApproxLayer&>(*pb.bench.getNet().getLayerSlots().at(1));
    EXPECT_EQ(layer.getRequiresCompress(layout), automatic);
    EXPECT_EQ(out.getShape().getOriginalSizes(), layout.getOriginalSizes());
    EXPECT_EQ(out.getShape().getTileSizes(), layout.getTileSizes());
    // Four tiles again, 8 / 2 along dimension 0, show that the compression does not leak into the
    // output.
    EXPECT_EQ(out.getNumUsedTiles(), 4);
    EXPECT_LT(paMaxError(x, y, paRelu), 0.16);
    EXPECT_LT(tensorMaxDiff(y, paPlain(pb.node(), x)), 1e-6);
  }
}

TEST(PolyApproxLayerTest, SplitThenCompressedIsRestoredToTheSplitLayoutBeforeTheMerge)
{
  // [1, 4, 8] held [8, 4, 1] in tiles [2, 2, 4]: split to [8, 2, 2], whose dim 2 fills half its
  // tile while dim 0 spans 4 tiles, so it is compressed too.
  const TTShape layout = mmLayout({2, 2, 4}, {8, 4, 1});
  // The permutation reverses the axes: tile dimension 0 holds the 8, dimension 1 the 4 and
  // dimension 2 the batch of 1.
  PaBench pb(tileBootstrappableMockup(16, 24, 20, 2, true), mmTransformerOptions(), {1, 4, 8}, layout,
             TensorDimensionMapping::createFromPerm({2, 1, 0}), PolyApproxNode::FUNCTION_RELU,
             PolyApproxNode::APPROXIMATION_METHOD_RELU_BY_ROOTS);
  // minInput can keep its default, since the larger of the two magnitudes is at least 32 either
  // way.
  pb.node().maxInput = 32;
  const DoubleTensor x = countingTensor({1, 4, 8}, -15.5);
  CTileTensor out(pb.bench.getHe());
  const DoubleTensor y = pb.run(x, &out);
  const auto& layer = dynamic_cast<const PolyApproxLayer&>(*pb.bench.getNet().getLayerSlots().at(1));
  ASSERT_TRUE(layer.getRequiresSplit(layout));
  // Asked about the split shape, not the input layout, because compression follows the split. Both
  // premises must hold or the restore order is not exercised.
  ASSERT_TRUE(layer.getRequiresCompress(mmLayout({2, 2, 4}, {8, 2, 2})));
  EXPECT_EQ(out.getShape().getOriginalSizes(), layout.getOriginalSizes());
  EXPECT_LT(tensorMaxDiff(y, paPlain(pb.node(), x)), 1e-6);
}

TEST(PolyApproxLayerTest, TransformerSplitOnlyUnderItsFourConditions)
{
  struct Row
  {
    std::string name;
    bool transformer;
    std::vector<int> inShape;
    TTShape layout;
    TensorDimensionMapping mapping;
    bool split;
  };
  const TensorDimensionMapping t3 = TensorDimensionMapping::createFromPerm({2, 1, 0});
  // In the first row dimension 1 spans two tiles (4 over 2) and dimension 2 has size 1 in a tile
  // of 2, so there is room to move half of dimension 1 there.
  const std::vector<Row> rows = {
      {"all four hold", true, {1, 4, 4}, mmLayout({4, 2, 2}, {4, 4, 1}), t3, true},
      {"not transformer mode", false, {1, 4, 4}, mmLayout({4, 2, 2}, {4, 4, 1}), t3, false},
      {"dim 1 in one tile", true, {1, 2, 4}, mmLayout({4, 2, 2}, {4, 2, 1}), t3, false},
      {"dim 2 of size 2", true, {2, 4, 4}, mmLayout({4, 2, 2}, {4, 4, 2}), t3, false},
      {"dim 2 in a tile of 1", true, {1, 4, 4}, mmLayout({4, 4, 1}, {4, 4, 1}), t3, false},
      {"two dims", true, {4, 4}, mmLayout({4, 4}, {4, 4}), TensorDimensionMapping::createFromPerm({1, 0}), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LayerBenchOptions options;
    if (r.transformer)
      options = mmTransformerOptions();
    PaBench pb(tileMockup(16, 24), options, r.inShape, r.layout, r.mapping, PolyApproxNode::FUNCTION_RELU,
               PolyApproxNode::APPROXIMATION_METHOD_RELU_BY_ROOTS);
    pb.node().maxInput = 32;
    const DoubleTensor x = countingTensor(r.inShape, -7.5);
    CTileTensor out(pb.bench.getHe());
    const DoubleTensor y = pb.run(x, &out);
    const auto& layer = dynamic_cast<const PolyApproxLayer&>(*pb.bench.getNet().getLayerSlots().at(1));
    EXPECT_EQ(layer.getRequiresSplit(r.layout), r.split);
    // Mapping and sizes must match the input's in the split row too: the split is internal and is
    // merged back before the output leaves the layer.
    EXPECT_EQ(layer.getOutputLayout(), r.mapping);
    EXPECT_EQ(out.getShape().getOriginalSizes(), r.layout.getOriginalSizes());
    EXPECT_LT(tensorMaxDiff(y, paPlain(pb.node(), x)), 1e-6);
  }
}

} // namespace
} // namespace orvane::test
