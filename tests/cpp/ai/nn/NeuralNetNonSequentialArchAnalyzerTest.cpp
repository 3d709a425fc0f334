// The non-sequential architecture analysis: which input of a two-input node may change its scale
// alone.

#include "ai/nn/analysis/NeuralNetNonSequentialArchAnalyzer.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/TcNode.h"
#include "common/AssertText.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orvane::test {
namespace {

// GraphNet builds a circuit's graph by node kind only; the analysis reads nothing else.
class GraphNet
{
public:
  TensorCircuit tc;

  GraphNet() { tc.addNode(INPUT_NODE, {}); }

  // add adds a node of type fed by the nodes from, in order, and returns its index.
  int add(NodeType type, const std::vector<int>& from)
  {
    std::vector<std::shared_ptr<TcNode>> inputs;
    for (int i : from)
      inputs.push_back(tc.getNodePtr(i));
    return tc.addNode(type, inputs)->getIndex();
  }
};

using Flags = std::map<int, std::pair<bool, bool>>;

TEST(NeuralNetNonSequentialArchAnalyzerTest, SafeToChange)
{
  // Convolutions are scale-independent; the unary addition and the flatten follow their input.
  struct Row
  {
    std::string name;
    std::function<void(GraphNet&)> build;
    Flags expected; // the two-input nodes; every other node is (false, false)
  };
  const std::vector<Row> rows = {
      {"a chain", [](GraphNet& g) { g.add(FLATTEN_NODE, {g.add(ADD_UNARY_NODE, {g.add(CONV_2D_NODE, {0})})}); }, {}},
      {"products of two data inputs",
       [](GraphNet& g) {
         const int a = g.add(CONV_2D_NODE, {0});
         const int b = g.add(CONV_2D_NODE, {0});
         g.add(MUL_BINARY_NODE, {a, b});
         g.add(MATMUL_BINARY_NODE, {a, b});
       },
       {{3, {false, false}}, {4, {false, false}}}},
      {"two convolutions of one input",
       [](GraphNet& g) {
         g.add(ADD_BINARY_NODE, {g.add(CONV_2D_NODE, {0}), g.add(CONV_2D_NODE, {0})});
       },
       {{3, {true, true}}}},
      {"a convolution and its own shifted output",
       [](GraphNet& g) {
         const int c = g.add(CONV_2D_NODE, {0});
         g.add(ADD_BINARY_NODE, {c, g.add(ADD_UNARY_NODE, {c})});
       },
       {{3, {false, false}}}},
      {"input 0 from a two-input node",
       [](GraphNet& g) {
         const int sum = g.add(ADD_BINARY_NODE, {g.add(CONV_2D_NODE, {0}), g.add(CONV_2D_NODE, {0})});
         const int shifted = g.add(ADD_UNARY_NODE, {sum});
         g.add(ADD_BINARY_NODE, {shifted, g.add(CONV_2D_NODE, {0})});
       },
       {{3, {true, true}}, {6, {false, true}}}},
      {"two descendants of one convolution",
       [](GraphNet& g) {
         const int c = g.add(CONV_2D_NODE, {0});
         g.add(SUB_BINARY_NODE, {g.add(ADD_UNARY_NODE, {c}), g.add(FLATTEN_NODE, {c})});
       },
       {{4, {false, false}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GraphNet g;
    row.build(g);
    const NeuralNetNonSequentialArchAnalyzer analyzer(g.tc);
    const std::vector<std::pair<bool, bool>> flags = analyzer.getSafeToChange();
    ASSERT_EQ(flags.size(), static_cast<std::size_t>(g.tc.getNumNodes()));
    for (int i = 0; i < g.tc.getNumNodes(); ++i) {
      const auto it = row.expected.find(i);
      EXPECT_EQ(flags[i], it == row.expected.end() ? std::make_pair(false, false) : it->second) << "node " << i;
    }
  }
}

TEST(NeuralNetNonSequentialArchAnalyzerTest, AffectedNodesAndInvariants)
{
  // 0 input, 1 conv, 2 conv, 3 add(1, 2), 4 shift(3), 5 conv(4).
  GraphNet g;
  const int c1 = g.add(CONV_2D_NODE, {0});
  const int c2 = g.add(CONV_2D_NODE, {0});
  const int sum = g.add(ADD_BINARY_NODE, {c1, c2});
  const int shifted = g.add(ADD_UNARY_NODE, {sum});
  const int c3 = g.add(CONV_2D_NODE, {shifted});
  const NeuralNetNonSequentialArchAnalyzer analyzer(g.tc);
  EXPECT_EQ(analyzer.getFirstOutputScaleIndependentOfInputScaleNode(c1), c1);
  EXPECT_EQ(analyzer.getFirstOutputScaleIndependentOfInputScaleNode(shifted), -1);
  EXPECT_EQ(analyzer.getFirstOutputScaleIndependentOfInputScaleNode(0), -1);
  // Changing c1 reaches the sum and its shift, and, since the sum's other input may change, c2;
  // the next convolution stops it. Seen from the sum itself, c2 is not followed.
  EXPECT_EQ(analyzer.getOutputScaleAffectedNodes(c1, -1), (std::set<int>{c1, c2, sum, shifted}));
  EXPECT_EQ(analyzer.getOutputScaleAffectedNodes(c1, sum), (std::set<int>{c1, sum, shifted}));
  EXPECT_EQ(assertConditionOf([&] { analyzer.getOutputScaleAffectedNodes(shifted, -1); }),
            "isOutputScaleIndependentOfInputScale[node]");
  (void)c3;

  GraphNet three;
  three.add(CONCAT_NODE, {three.add(CONV_2D_NODE, {0}), three.add(CONV_2D_NODE, {0}), three.add(CONV_2D_NODE, {0})});
  EXPECT_EQ(assertConditionOf([&] { NeuralNetNonSequentialArchAnalyzer a(three.tc); }), "inboundNodes.size() == 2");
}

} // namespace
} // namespace orvane::test
