// The groups of element-wise nodes of a transformer circuit: which nodes are element-wise, how
// groups form (roots, members, sinks), which are tagged, the printed summary, and the tags kept
// by the saved circuit.

#include "ai/nn/LayerTestBench.h"
#include "ai/nn/network/TransformerCircuitSemantics.h"
#include "ai/tc/nodes/MatMulUnaryNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/nodes/ReduceSumNode.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

using TCS = TransformerCircuitSemantics;

// TcsCircuit builds circuits on the input [B, 4, 8]: dense products (not element-wise), chains of
// polynomials and plain multiplications (element-wise).
struct TcsCircuit
{
  LayerTestBench bench{tileMockup(16)};
  int input = bench.addInput(NnDataShape({0, 4, 8}, true, false));

  int dense(int from)
  {
    const int i = bench.addNode(MATMUL_UNARY_NODE, {from});
    bench.node<MatMulUnaryNode>(i).weightIsLeft = false;
    bench.getCircuit().getNode(i).setPlainWeightShape(0, {8, 8});
    return i;
  }
  int poly(int from)
  {
    const int i = bench.addNode(POLY_NODE, {from});
    bench.node<PolyNode>(i).coeffs = {0, 1, 0.5};
    bench.node<PolyNode>(i).activationType = PolyNode::polyActivation;
    return i;
  }
  int mulPlain(int from, const std::vector<int>& weightShape = {8})
  {
    const int i = bench.addNode(MUL_UNARY_NODE, {from});
    bench.getCircuit().getNode(i).setPlainWeightShape(0, weightShape);
    return i;
  }
  // A polynomial root fed by from, then members - 1 more element-wise nodes in a line (every
  // third a polynomial); returns the nodes.
  std::vector<int> chain(int from, int members)
  {
    std::vector<int> nodes = {poly(from)};
    while (static_cast<int>(nodes.size()) < members)
      nodes.push_back(nodes.size() % 3 == 0 ? poly(nodes.back()) : mulPlain(nodes.back()));
    return nodes;
  }
  const std::set<std::string>& tags(int i) { return bench.getCircuit().getNode(i).getTags(); }

  // Runs the analysis at verbosity; returns what it printed.
  std::string run(Verbosity verbosity = VERBOSITY_LOW)
  {
    bench.validatePlain();
    TCS semantics(bench.getCircuit(), verbosity);
    testing::internal::CaptureStdout();
    semantics.run();
    nodeGroup = semantics.getNodeGroup();
    return testing::internal::GetCapturedStdout();
  }
  std::vector<int32_t> nodeGroup;
};

std::set<std::string> tcsRoot() { return {TCS::TAG_LARGE_ACTIVATION_ROOT}; }
std::set<std::string> tcsEnd() { return {TCS::TAG_LARGE_ACTIVATION_END}; }

TEST(TransformerCircuitSemanticsTest, GroupsOfMoreThanTwentyMembersAreTagged)
{
  for (int members : {20, 21}) {
    SCOPED_TRACE(members);
    TcsCircuit c;
    const std::vector<int> g = c.chain(c.dense(c.input), members);
    c.dense(g.back());
    const std::string printed = c.run();
    EXPECT_EQ(c.tags(g.front()), members > 20 ? tcsRoot() : std::set<std::string>{});
    EXPECT_EQ(c.tags(g.back()), members > 20 ? tcsEnd() : std::set<std::string>{});
    for (std::size_t k = 1; k + 1 < g.size(); ++k)
      EXPECT_TRUE(c.tags(g[k]).empty()) << k;
    // Later polynomials fed by members join as members, not roots.
    for (int n : g)
      EXPECT_EQ(c.nodeGroup.at(n), 0);
    EXPECT_EQ(printed, members > 20
                           ? "Tensor circuit semantics tagged 1 groups, 21 members per group. Skipped 0 groups\n"
                           : "Tensor circuit semantics tagged 0 groups. Skipped 0 groups\n");
  }
}

TEST(TransformerCircuitSemanticsTest, SinksRootsAndSkippedGroups)
{
  // A sink that also feeds a member: the group is skipped, nothing tagged.
  {
    TcsCircuit c;
    const std::vector<int> g = c.chain(c.dense(c.input), 25);
    c.dense(g[5]);
    c.dense(g.back());
    EXPECT_EQ(c.run(), "Tensor circuit semantics tagged 0 groups. Skipped 1 groups\n");
    for (int n : g)
      EXPECT_TRUE(c.tags(n).empty()) << n;
  }
  // A second polynomial of the same producer joins as a second root; the last node of the network
  // (no consumers) is a member but never a sink.
  {
    TcsCircuit c;
    const int p = c.dense(c.input);
    const std::vector<int> g = c.chain(p, 21);
    const int second = c.poly(p);
    const int last = c.mulPlain(second);
    c.dense(g.back());
    c.run();
    EXPECT_EQ(c.nodeGroup.at(second), 0);
    EXPECT_EQ(c.nodeGroup.at(last), 0);
    EXPECT_EQ(c.tags(g.front()), tcsRoot());
    EXPECT_EQ(c.tags(second), tcsRoot());
    EXPECT_EQ(c.tags(g.back()), tcsEnd());
    EXPECT_TRUE(c.tags(last).empty());
  }
  // An addition of nodes from two groups stays outside both; so does the input.
  {
    TcsCircuit c;
    const std::vector<int> a = c.chain(c.dense(c.input), 3);
    const std::vector<int> b = c.chain(c.dense(c.input), 3);
    const int sum = c.bench.addNode(ADD_BINARY_NODE, {a.back(), b.back()});
    c.run(VERBOSITY_NONE);
    EXPECT_EQ(c.nodeGroup.at(a.back()), 0);
    EXPECT_EQ(c.nodeGroup.at(b.back()), 1);
    EXPECT_EQ(c.nodeGroup.at(sum), -1);
    EXPECT_EQ(c.nodeGroup.at(c.input), -1);
  }
}

TEST(TransformerCircuitSemanticsTest, SummaryLine)
{
  TcsCircuit c;
  const std::vector<int> a = c.chain(c.dense(c.input), 30);
  c.dense(a.back());
  const std::vector<int> b = c.chain(c.dense(c.input), 45);
  c.dense(b.back());
  const std::vector<int> skipped = c.chain(c.dense(c.input), 22);
  c.dense(skipped[3]);
  c.dense(skipped.back());
  EXPECT_EQ(c.run(), "Tensor circuit semantics tagged 2 groups, 37.5 members per group. Skipped 1 groups\n");
  const std::string listing = c.run(VERBOSITY_REGULAR);
  EXPECT_NE(listing.find("3 Groups:\nGroup: 30 members\n\tIsolated-sinks=true\n\tRoot: "), std::string::npos);
  EXPECT_NE(listing.find("Group: 22 members\n\tIsolated-sinks=false"), std::string::npos);
  // A second run adds no tag twice.
  EXPECT_EQ(c.tags(a.front()), tcsRoot());
}

TEST(TransformerCircuitSemanticsTest, ElementwiseNodes)
{
  TcsCircuit c;
  const int d = c.dense(c.input);
  const int row = c.mulPlain(d, {1, 8});
  const int reduced = c.bench.addNode(REDUCE_SUM_NODE, {d});
  const int onRow = c.mulPlain(reduced, {2, 8});
  const int sameShapes = c.bench.addNode(ADD_BINARY_NODE, {d, row});
  const int broadcast = c.bench.addNode(ADD_BINARY_NODE, {d, reduced});
  const int keep = c.bench.addNode(RESHAPE_NODE, {d});
  c.bench.node<ReshapeNode>(keep).newShape = NnDataShape({0, 4, 8}, true, false);
  const int change = c.bench.addNode(RESHAPE_NODE, {d});
  c.bench.node<ReshapeNode>(change).newShape = NnDataShape({0, 8, 4}, true, false);
  c.bench.node<ReduceSumNode>(reduced).axis = 1;
  c.bench.node<ReduceSumNode>(reduced).keepDims = true;
  c.bench.validatePlain();
  const TCS semantics(c.bench.getCircuit(), VERBOSITY_NONE);
  const auto is = [&](int i) { return semantics.isElementwise(i, c.bench.getCircuit().getNode(i)); };
  EXPECT_TRUE(is(row));
  EXPECT_FALSE(is(onRow));
  EXPECT_TRUE(is(sameShapes));
  EXPECT_FALSE(is(broadcast));
  EXPECT_TRUE(is(keep));
  EXPECT_FALSE(is(change));
  EXPECT_FALSE(is(d));
  EXPECT_FALSE(is(reduced));
}

TEST(TransformerCircuitSemanticsTest, TagsSurviveSaveAndLoad)
{
  TcsCircuit c;
  const std::vector<int> g = c.chain(c.dense(c.input), 21);
  c.dense(g.back());
  c.run(VERBOSITY_NONE);
  std::stringstream saved;
  c.bench.getCircuit().save(saved);
  TcsCircuit other;
  other.bench.getCircuit().load(saved);
  EXPECT_EQ(other.tags(g.front()), tcsRoot());
  EXPECT_EQ(other.tags(g.back()), tcsEnd());
}

TEST(TransformerCircuitSemanticsTest, NumberInALayerName)
{
  EXPECT_EQ(TCS::extractNumberFromLayerName("dense_12/kernel"), 12);
  EXPECT_EQ(errorOf<std::runtime_error>([] { TCS::extractNumberFromLayerName("dense/kernel"); }),
            "Cannot find number in layer name: dense/kernel");
}

} // namespace
} // namespace orvane::test
