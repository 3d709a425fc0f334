// The scale-handling step on hand-built circuits with scales set by hand: equal scales along
// every edge (the smaller one wins, within a relative tolerance of 1e-10), per-feature vectors
// carried into empty ones, two-input equalisation where the non-sequential analysis allows it,
// and its traces.

#include "ai/nn/steps/StepScaleHandling.h"
#include "ai/tc/NeuralNetConfig.h"
#include "ai/tc/NnDataShape.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/AveragePoolingNode.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/TcNode.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// ScaleCircuit builds a circuit on an input [B, 4, 5] (or an image) node by node.
struct ScaleCircuit
{
  TensorCircuit tc;

  explicit ScaleCircuit(const std::vector<int>& inputSizes = {0, 4, 5})
  {
    std::shared_ptr<TcNode> in = tc.addNode(INPUT_NODE, {});
    in->inputShapes = {NnDataShape(inputSizes, true, false)};
    in->outputShape = in->inputShapes[0];
  }

  // add adds a node of type fed by the given nodes; an element-wise weight gets shape [5].
  int add(NodeType type, const std::vector<int>& inputs)
  {
    std::vector<std::shared_ptr<TcNode>> producers;
    for (int i : inputs)
      producers.push_back(tc.getNodePtr(i));
    const std::shared_ptr<TcNode> n = tc.addNode(type, producers);
    if (type == MUL_UNARY_NODE || type == ADD_UNARY_NODE)
      n->setPlainWeightShape(0, {5});
    return n->getIndex();
  }

  // prepare validates the circuit, gives the input node scale 1 and initialises every node's
  // scales from its producers, then lets set change them by hand.
  void prepare(const std::function<void(TensorCircuit&)>& set = nullptr)
  {
    StepValidatePlainCircuitAndInitPlainInfo().apply(tc);
    tc.getNode(0).getOutputMetadata().scaleFactor = 1;
    for (int i : tc.getGraph().getTopologicalOrder())
      tc.getNode(i).initScaleHandlingMembers();
    if (set)
      set(tc);
  }

  std::vector<double> in(int i) const { return tc.getNode(i).getInputScaleFactors(); }
  double out(int i) const { return tc.getNode(i).getOutputScaleFactor(); }
};

// ScaleVerbosity sets the network verbosity for its lifetime.
class ScaleVerbosity
{
public:
  explicit ScaleVerbosity(int level) : saved(NeuralNetConfig::verbosity) { NeuralNetConfig::verbosity = level; }
  ~ScaleVerbosity() { NeuralNetConfig::verbosity = saved; }
  ScaleVerbosity(const ScaleVerbosity&) = delete;
  ScaleVerbosity& operator=(const ScaleVerbosity&) = delete;

private:
  int saved;
};

TEST(StepScaleHandlingTest, EdgeScalesBecomeTheSmallerOne)
{
  struct Row
  {
    std::string name;
    double producerOut;
    double consumerIn;
    double expectedOut;
    double expectedIn;
  };
  // Input -> product by a plain tensor (its output scale is its own) -> plain addition (its
  // output scale follows its input scale).
  const std::vector<Row> rows = {
      {"producer 0.5, consumer 0.25: the producer is lowered", 0.5, 0.25, 0.25, 0.25},
      {"producer 0.25, consumer 0.5: the consumer is lowered", 0.25, 0.5, 0.25, 0.25},
      {"within the tolerance: left alone", 0.5, 0.5 * (1 + 1e-11), 0.5, 0.5 * (1 + 1e-11)},
      {"just beyond the tolerance: lowered", 0.5, 0.5 * (1 + 1e-9), 0.5, 0.5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ScaleCircuit sc;
    const int mul = sc.add(MUL_UNARY_NODE, {0});
    const int add = sc.add(ADD_UNARY_NODE, {mul});
    sc.prepare([&](TensorCircuit& tc) {
      tc.getNode(mul).setOutputScaleFactor(r.producerOut);
      tc.getNode(add).setInputScaleFactor(r.consumerIn, 0);
    });
    StepScaleHandling step(sc.tc);
    EXPECT_EQ(sc.out(mul), r.expectedOut);
    EXPECT_EQ(sc.in(add), (std::vector<double>{r.expectedIn}));
    EXPECT_EQ(sc.out(add), r.expectedIn);
    EXPECT_EQ(sc.in(mul), (std::vector<double>{1.0}));
  }
}

TEST(StepScaleHandlingTest, TwoInputsAreEqualisedOnlyWhereAllowed)
{
  struct Row
  {
    std::string name;
    NodeType type;
    // Output scales of the branches feeding the two inputs.
    double first;
    double second;
    // Whether the first input comes out of another addition (its scale may then not change).
    bool firstFromAddition;
    std::vector<double> expectedIn;
    std::vector<double> expectedBranchOut;
  };
  const std::vector<Row> rows = {
      {"addition, first input may change", ADD_BINARY_NODE, 0.5, 0.25, false, {0.25, 0.25}, {0.25, 0.25}},
      {"addition, second input may change", ADD_BINARY_NODE, 0.25, 0.5, false, {0.25, 0.25}, {0.25, 0.25}},
      {"addition, first input may not change", ADD_BINARY_NODE, 0.5, 0.25, true, {0.5, 0.25}, {0.5, 0.25}},
      {"addition after an addition, second input may change",
       ADD_BINARY_NODE,
       0.25,
       0.5,
       true,
       {0.25, 0.25},
       {0.25, 0.25}},
      {"multiplication is left alone", MUL_BINARY_NODE, 0.5, 0.25, false, {0.5, 0.25}, {0.5, 0.25}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ScaleCircuit sc;
    int firstSource;
    std::vector<int> firstBranch;
    if (r.firstFromAddition) {
      // Two products added: no single node sets the scale of the sum.
      firstBranch = {sc.add(MUL_UNARY_NODE, {0}), sc.add(MUL_UNARY_NODE, {0})};
      firstSource = sc.add(ADD_BINARY_NODE, firstBranch);
    } else {
      firstSource = sc.add(MUL_UNARY_NODE, {0});
      firstBranch = {firstSource};
    }
    const int secondSource = sc.add(MUL_UNARY_NODE, {0});
    const int node = sc.add(r.type, {firstSource, secondSource});
    sc.prepare([&](TensorCircuit& tc) {
      for (int b : firstBranch)
        tc.getNode(b).setOutputScaleFactor(r.first);
      tc.getNode(secondSource).setOutputScaleFactor(r.second);
      if (firstSource != firstBranch[0])
        tc.getNode(firstSource).initScaleHandlingMembers();
      tc.getNode(node).initScaleHandlingMembers();
    });
    StepScaleHandling step(sc.tc);
    EXPECT_EQ(sc.in(node), r.expectedIn);
    EXPECT_EQ(sc.out(firstSource), r.expectedBranchOut[0]);
    EXPECT_EQ(sc.out(secondSource), r.expectedBranchOut[1]);
    for (int b : firstBranch)
      EXPECT_EQ(sc.out(b), r.expectedBranchOut[0]) << b;
  }
}

// perFeatureCircuit: input [B, 4, 4, 3] -> batch normalisation -> 2x2 average pooling ->
// interleaved 1x1 convolution.
ScaleCircuit perFeatureCircuit()
{
  ScaleCircuit sc({0, 4, 4, 3});
  sc.add(BATCH_NORM_NODE, {0});
  sc.add(AVERAGE_POOLING_NODE, {1});
  sc.add(CONV_2D_NODE, {2});
  auto& bn = dynamic_cast<BatchNormNode&>(sc.tc.getNode(1));
  bn.axis = 3;
  auto& pool = dynamic_cast<AveragePoolingNode&>(sc.tc.getNode(2));
  pool.kernelHeight = pool.kernelWidth = pool.strideHeight = pool.strideWidth = 2;
  auto& conv = dynamic_cast<ConvolutionNode&>(sc.tc.getNode(3));
  conv.kernelHeight = conv.kernelWidth = conv.strideHeight = conv.strideWidth = 1;
  conv.numFilters = 2;
  conv.interleaved = true;
  sc.prepare();
  return sc;
}

TEST(StepScaleHandlingTest, PerFeatureScalesAreCarriedAcrossPoolingIntoAConvolution)
{
  ScaleCircuit sc = perFeatureCircuit();
  sc.tc.getNode(1).outputPerFeatureScaleFactors = {2, 4, 8};
  StepScaleHandling step(sc.tc);
  const std::vector<double> expected = {2, 4, 8};
  EXPECT_EQ(sc.tc.getNode(2).getInputPerFeatureScaleFactors(), expected);
  EXPECT_EQ(sc.tc.getNode(2).getOutputPerFeatureScaleFactors(), expected);
  EXPECT_EQ(sc.tc.getNode(3).getInputPerFeatureScaleFactors(), expected);
  EXPECT_TRUE(sc.tc.getNode(3).getOutputPerFeatureScaleFactors().empty());
  EXPECT_TRUE(sc.tc.getNode(1).getInputPerFeatureScaleFactors().empty());
  // The scalar scales agreed already: the pooling carries its window area.
  EXPECT_EQ(sc.in(3), (std::vector<double>{4.0}));

  // Vectors that disagree across an edge are a broken invariant.
  ScaleCircuit bad = perFeatureCircuit();
  bad.tc.getNode(1).outputPerFeatureScaleFactors = {2, 4, 8};
  bad.tc.getNode(2).updatePerFeatureScaleFactors({2, 4, 9}, true);
  EXPECT_EQ(assertConditionOf([&] { StepScaleHandling s(bad.tc); }), "inPerFeatureScales == outPerFeatureScales");

  // A vector carried backwards into a node that cannot take one: the node's own error.
  ScaleCircuit back = perFeatureCircuit();
  back.tc.getNode(3).updatePerFeatureScaleFactors({2, 4, 8}, true);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { StepScaleHandling s(back.tc); }),
            "Setting per-feature scales is not supported for " + back.tc.getNode(1).getTypeAsString() + " layer");
  EXPECT_EQ(back.tc.getNode(2).getInputPerFeatureScaleFactors(), (std::vector<double>{2, 4, 8}));
}

TEST(StepScaleHandlingTest, TracesAtVerbosityThreeOnly)
{
  for (int level : {2, 3}) {
    SCOPED_TRACE(level);
    ScaleCircuit sc;
    const int mul = sc.add(MUL_UNARY_NODE, {0});
    const int add = sc.add(ADD_UNARY_NODE, {mul});
    sc.prepare([&](TensorCircuit& tc) {
      tc.getNode(mul).setOutputScaleFactor(0.5);
      tc.getNode(add).setInputScaleFactor(0.25, 0);
      tc.getNode(add).getOutputMetadata().chainIndex = 7;
    });
    const ScaleVerbosity verbosity(level);
    testing::internal::CaptureStdout();
    StepScaleHandling step(sc.tc);
    const std::string out = testing::internal::GetCapturedStdout();
    if (level == 2) {
      EXPECT_EQ(out, "");
      continue;
    }
    const int chain0 = sc.tc.getNode(0).getOutputMetadata().chainIndex;
    const int chain1 = sc.tc.getNode(mul).getOutputMetadata().chainIndex;
    std::ostringstream expected;
    expected << "Made output scale of node 1 (0.5) equal input scale of the following node 2 (0.25)\n"
             << "Making multiple inputs scales equal\n"
             << "Done making multiple inputs scales equal\n"
             << "Layer 0, inputs scale factors: 0: 1, output scale factor: 1\n"
             << "Chain index at end of node 0: " << chain0 << "\n"
             << "Layer 1, inputs scale factors: 0: 1, output scale factor: 0.25\n"
             << "Chain index at end of node 1: " << chain1 << "\n"
             << "Layer 2, inputs scale factors: 0: 0.25, output scale factor: 0.25\n"
             << "Chain index at end of node 2: 7\n";
    EXPECT_EQ(out, expected.str());
  }
}

TEST(StepScaleHandlingTest, TwoInputEqualisationTraces)
{
  ScaleCircuit sc;
  const int a = sc.add(MUL_UNARY_NODE, {0});
  const int b = sc.add(MUL_UNARY_NODE, {0});
  const int add = sc.add(ADD_BINARY_NODE, {a, b});
  sc.prepare([&](TensorCircuit& tc) {
    tc.getNode(a).setOutputScaleFactor(0.5);
    tc.getNode(b).setOutputScaleFactor(0.25);
    tc.getNode(add).initScaleHandlingMembers();
  });
  const ScaleVerbosity verbosity(3);
  testing::internal::CaptureStdout();
  StepScaleHandling step(sc.tc);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Making multiple inputs scales equal\n"
                     "Making inputs scale factors of layer 3 equal\n"
                     "Made output scale of node 1 (0.5) equal input scale of the following node 3 (0.25)\n"
                     "Done making multiple inputs scales equal\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Layer 3, inputs scale factors: 0: 0.25 1: 0.25, output scale factor: 0.25\n"), std::string::npos)
      << out;
}

} // namespace
} // namespace orvane::test
