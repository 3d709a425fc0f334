/*
 * Runs two circuit passes over small hand-built graphs: one turns the product of a node with
 * itself into a square, the other removes additions of a scalar zero. A table case carries a graph
 * builder, the gate lines expected to go and to appear, and the printed summary. The shared check
 * builds and flushes the graph, records its gates, runs the pass and compares the difference, then
 * looks at the edges. The single tests cover what a gate difference can't show: metadata, consumer
 * order, the detailed trace and the state left by a failure halfway.
 */
#include "OptimizerTestUtils.h"
#include "circuit/optimizer/CircuitOptimizerAddScalar0.h"
#include "circuit/optimizer/CircuitOptimizerReplaceMulWithSqr.h"
#include "hebase/utils/OrvaneTimer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace orvane;
using namespace orvane::circuit;
using namespace orvane::test;

namespace {

// One rewriting case: a hand graph, the gate-list change and the verbose-1 summary.
struct SqAddCase
{
  // Becomes part of the test name, so it must be unique in its suite and hold only letters, digits
  // and underscores.
  const char* name;
  // Adds nodes only; sqAddCheck does the flush afterwards.
  std::function<void(HandGraph&)> build;
  // A gate line holds the node's inputs, so a node that is merely rewired shows up in both lists:
  // "NEG (3) 2" here and "NEG (3) 4" in added.
  std::vector<std::string> removed;
  // Compared element by element, as removed is, so order counts; the entries below run by
  // ascending node id.
  std::vector<std::string> added;
  // Matched against the whole captured output, so an extra line printed by the pass fails the
  // case.
  std::string summary;
};

// Names each test after its case and not its index, so that a filter can pick one row.
std::string sqAddCaseName(const testing::TestParamInfo<SqAddCase>& info) { return info.param.name; }
// Found by GoogleTest through argument-dependent lookup; without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const SqAddCase& tc, std::ostream* os) { *os << tc.name; }

void sqAddCheck(CircuitOptimizer& pass, const SqAddCase& tc)
{
  HandGraph g;
  tc.build(g);
  g.flush();
  // The pass changes the circuit in place, so this snapshot has to be taken after the flush and
  // before the run.
  const auto before = gateLines(g.circuit);
  EXPECT_EQ(runPassCapturing(pass, g.circuit), tc.summary);
  const GateDiff diff = gateDiff(before, gateLines(g.circuit));
  EXPECT_EQ(diff.removed, tc.removed);
  EXPECT_EQ(diff.added, tc.added);
  // Gate lines show inputs but no consumer lists, so a consumer link left behind would get past
  // the two comparisons above.
  expectConsistentEdges(g.circuit);
}

// ---------------------------------------------------------------- squares

class ReplaceMulWithSqrTest : public testing::TestWithParam<SqAddCase>
{};

TEST_P(ReplaceMulWithSqrTest, RewritesSelfProducts)
{
  // Verbosity 1 prints the summary alone; at 3 the pass adds a heading and a line per replacement,
  // which the cases don't expect.
  CircuitOptimizerReplaceMulWithSqr pass(1);
  sqAddCheck(pass, GetParam());
}

// The summary is printed even when nothing changes, so untouched graphs expect this line and not
// empty output.
const std::string sqrSummary0 = "Circuit optimization: Replace mul with sqr - replaced 0 nodes\n";

INSTANTIATE_TEST_SUITE_P(Cases, ReplaceMulWithSqrTest,
                         testing::Values(
                             // The consumer reads the new node; ids 1..3 are taken, so the square is 4.
                             SqAddCase{"MulOfSameNode",
                                       [](HandGraph& g) {
                                         g.read(1, 3);
                                         // The last argument is the chain index of the result:
                                         // this product goes from 3 to 2, while the MulRawNode
                                         // below stays at 3.
                                         g.op<MulNode>(2, {1, 1}, 2);
                                         g.op<NegNode>(3, {2}, 2);
                                       },
                                       {"MUL (2) 1 1", "NEG (3) 2"},
                                       {"NEG (3) 4", "SQ (4) 1"},
                                       "Circuit optimization: Replace mul with sqr - replaced 1 nodes\n"},
                             SqAddCase{"MulRawLeftAlone",
                                       [](HandGraph& g) {
                                         g.read(1, 3);
                                         // Both operands are the same node here too, so the node
                                         // type alone keeps the pass from acting.
                                         g.op<MulRawNode>(2, {1, 1}, 3);
                                       },
                                       {},
                                       {},
                                       sqrSummary0},
                             SqAddCase{"MulOfTwoNodesLeftAlone",
                                       [](HandGraph& g) {
                                         g.read(1, 3);
                                         g.read(2, 3);
                                         // The operands agree in kind and chain index but are
                                         // different nodes, so their product is no square.
                                         g.op<MulNode>(3, {1, 2}, 2);
                                       },
                                       {},
                                       {},
                                       sqrSummary0},
                             SqAddCase{"TwoMulsEachBecomeSquares",
                                       [](HandGraph& g) {
                                         g.read(1, 3);
                                         g.op<MulNode>(2, {1, 1}, 2);
                                         // Equal to node 2, yet the two are not merged: each
                                         // product gets a square of its own and the summary counts
                                         // 2.
                                         g.op<MulNode>(3, {1, 1}, 2);
                                       },
                                       {"MUL (2) 1 1", "MUL (3) 1 1"},
                                       {"SQ (4) 1", "SQ (5) 1"},
                                       "Circuit optimization: Replace mul with sqr - replaced 2 nodes\n"},
                             // The outer product is reached after both its operands moved to the first square.
                             SqAddCase{"SquareOfSquare",
                                       [](HandGraph& g) {
                                         g.read(1, 3);
                                         g.op<MulNode>(2, {1, 1}, 2);
                                         // Node 2 turns into square 5, so this product reads 5
                                         // twice and turns into square 6. The state in between,
                                         // with inputs 5 5, is in neither list because the
                                         // difference compares only start and end.
                                         g.op<MulNode>(3, {2, 2}, 1);
                                         g.op<OutputNode>(4, {3}, 1);
                                       },
                                       {"MUL (2) 1 1", "MUL (3) 2 2", "OUTPUT (4) 3"},
                                       {"OUTPUT (4) 6", "SQ (5) 1", "SQ (6) 5"},
                                       "Circuit optimization: Replace mul with sqr - replaced 2 nodes\n"},
                             SqAddCase{"NothingToReplace", [](HandGraph& g) { g.read(1, 3); }, {}, {}, sqrSummary0}),
                         sqAddCaseName);

// Gives the product known metadata and looks for it on the new node 4, since gate lines show none
// of it.
TEST(ReplaceMulWithSqrUnitTest, SquareTakesTheProductsMetadataAndXListsItOnce)
{
  HandGraph g;
  auto x = g.read(1, 3);
  auto mul = g.op<MulNode>(2, {1, 1}, 2);
  // Neither this index nor the device below comes from the builder calls, so the square has to get
  // them from the product.
  mul->setExecutionIndex(7);
  mul->setRecordedDevice({DEVICE_GPU, 1});
  g.op<AddNode>(3, {2, 2}, 2);
  g.flush();
  CircuitOptimizerReplaceMulWithSqr pass(0);
  pass.optimize(g.circuit);
  auto sq = g.circuit.getNodeById(4);
  EXPECT_STREQ(sq->getGateListName(), "SQ");
  EXPECT_EQ(sq->getExecutionIndex(), 7);
  // The product's chain index 2, not the 3 of the square's input.
  EXPECT_EQ(sq->getChainIndex(), 2);
  EXPECT_EQ(sq->getRecordedDevice(), Device(DEVICE_GPU, 1));
  // The product read x at two positions, but a square has one input, so x must list it once.
  EXPECT_EQ(graphConsumerIds(*x), (GraphIds{4}));
  // A consumer that reads the product at both positions reads the square at both.
  EXPECT_EQ(g.circuit.getNodeById(3)->getInputIds(), (GraphIds{4, 4}));
  EXPECT_EQ(graphConsumerIds(*sq), (GraphIds{3, 3}));
  // The product has to leave the circuit, not just lose its consumers.
  EXPECT_FALSE(g.circuit.hasNodeWithOutputId(2));
}

TEST(ReplaceMulWithSqrUnitTest, VerboseTraceAndEdgesBuiltFirst)
{
  HandGraph g;
  g.read(1, 3);
  g.op<MulNode>(2, {1, 1}, 2);
  g.flush();
  // Takes away the consumer links so that the pass has to build them itself before it rewires
  // anything.
  g.circuit.clearEdges();
  CircuitOptimizerReplaceMulWithSqr pass(3);
  // The text must match exactly, down to the two spaces after MUL.
  EXPECT_EQ(runPassCapturing(pass, g.circuit), "Circuit optimization: Replace nodes Mul(In, In) with SQ(In)\n"
                                               "replace (2):MUL  with (3): SQ\n"
                                               "Circuit optimization: Replace mul with sqr - replaced 1 nodes\n");
  EXPECT_TRUE(g.circuit.isEdgesBuilt());
}

// ---------------------------------------------------------------- additions of zero

class AddScalar0Test : public testing::TestWithParam<SqAddCase>
{};

TEST_P(AddScalar0Test, RemovesAdditionsOfZero)
{
  CircuitOptimizerAddScalar0 pass(1);
  sqAddCheck(pass, GetParam());
}

const std::string addZeroSummary0 = "Circuit optimization: Remove Add Scalar with 0 - removed 0 nodes\n";
const std::string addZeroSummary1 = "Circuit optimization: Remove Add Scalar with 0 - removed 1 nodes\n";

// A "READ" (1) at chain index 2, the addition (2) of value, and a "NEG" (3) reading it.
template <class T, class V>
std::function<void(HandGraph&)> addZeroGraph(V value)
{
  // The value is captured by copy because the builder runs later, inside sqAddCheck, when
  // addZeroGraph has long returned.
  return [value](HandGraph& g) {
    g.read(1, 2);
    // The arguments are id, input id, scalar and chain index.
    g.param<T>(2, 1, value, 2);
    g.op<NegNode>(3, {2}, 2);
  };
}

// The double cases mark out the tolerance: 5e-11 and -5e-11 count as zero, 1e-10 itself does not.
// NaN, for which no ordering comparison holds, stays, and so does a complex zero, which this pass
// leaves alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddScalar0Test,
    testing::Values(SqAddCase{"IntZeroRemoved",
                              addZeroGraph<AddScalarIntNode>(0),
                              {"ADD_SCALAR_INT (2) 1 0", "NEG (3) 2"},
                              {"NEG (3) 1"},
                              addZeroSummary1},
                    SqAddCase{"IntOneStays", addZeroGraph<AddScalarIntNode>(1), {}, {}, addZeroSummary0},
                    SqAddCase{"DoubleTinyPositiveRemoved",
                              addZeroGraph<AddScalarDoubleNode>(5e-11),
                              {"ADD_SCALAR_DOUBLE (2) 1 5e-11", "NEG (3) 2"},
                              {"NEG (3) 1"},
                              addZeroSummary1},
                    SqAddCase{"DoubleTinyNegativeRemoved",
                              addZeroGraph<AddScalarDoubleNode>(-5e-11),
                              {"ADD_SCALAR_DOUBLE (2) 1 -5e-11", "NEG (3) 2"},
                              {"NEG (3) 1"},
                              addZeroSummary1},
                    SqAddCase{
                        "DoubleAtToleranceStays", addZeroGraph<AddScalarDoubleNode>(1e-10), {}, {}, addZeroSummary0},
                    SqAddCase{"DoubleNaNStays",
                              addZeroGraph<AddScalarDoubleNode>(std::numeric_limits<double>::quiet_NaN()),
                              {},
                              {},
                              addZeroSummary0},
                    SqAddCase{"ComplexZeroStays",
                              addZeroGraph<AddScalarComplexNode>(std::complex<double>(0, 0)),
                              {},
                              {},
                              addZeroSummary0},
                    // The second addition's consumer ends on the first one's input.
                    SqAddCase{"ChainOfTwoRemoved",
                              [](HandGraph& g) {
                                g.read(1, 2);
                                g.param<AddScalarIntNode>(2, 1, 0, 2);
                                // The output has to skip both nodes, from 3 past 2 to 1; moved by
                                // one step only, it would read the removed node 2.
                                g.param<AddScalarDoubleNode>(3, 2, 0.0, 2);
                                g.op<OutputNode>(4, {3}, 2);
                              },
                              {"ADD_SCALAR_INT (2) 1 0", "ADD_SCALAR_DOUBLE (3) 2 0", "OUTPUT (4) 3"},
                              {"OUTPUT (4) 1"},
                              "Circuit optimization: Remove Add Scalar with 0 - removed 2 nodes\n"}),
    sqAddCaseName);

TEST(AddScalar0UnitTest, VerboseTraceAndNoEdgeRebuild)
{
  // The addition (3) is read by node 2: its reader joins the input's consumers at the end, where
  // building the edges again would put it first (consumers are linked in id order).
  HandGraph g;
  g.read(1, 2);
  g.param<AddScalarIntNode>(3, 1, 0, 2);
  g.op<NegNode>(4, {1}, 2);
  g.op<NegNode>(2, {3}, 2)->setExecutionIndex(5);
  g.flush();
  CircuitOptimizerAddScalar0 pass(3);
  EXPECT_EQ(runPassCapturing(pass, g.circuit), "Circuit optimization: Remove Add Scalar 0\n"
                                               "Remove Add Scalar with 0: remove node (3) \n"
                                               "Circuit optimization: Remove Add Scalar with 0 - removed 1 nodes\n");
  // The input's consumers start as {3, 4}. Dropping 3 and appending its reader gives {4, 2}, where
  // a rebuild would give {2, 4}.
  EXPECT_EQ(graphConsumerIds(*g.circuit.getNodeById(1)), (GraphIds{4, 2}));
  expectConsistentEdges(g.circuit);
}

TEST(AddScalar0UnitTest, AFailureKeepsEarlierRemovalsAndClosesTheTimerSection)
{
  HandGraph g;
  g.read(1, 2);
  g.param<AddScalarIntNode>(2, 1, 0, 2);
  g.op<NegNode>(3, {2}, 2);
  g.flush();
  // Read before the run, so the later check can show that the exception left no other section
  // current.
  OrvaneTimer::SectionInfo* const section = OrvaneTimer::current.load();
  // A consumer that is not linked back makes replaceInputs fail for the second addition.
  auto orphan = g.circuit.addNode(graphOp<AddScalarIntNode>(4, {1}));
  g.circuit.addNode(graphOp<NegNode>(5, {4}));
  // The zero makes this node a target of the pass, which is how the failing replacement is
  // reached.
  std::static_pointer_cast<AddScalarIntNode>(orphan)->setParam(0);
  g.circuit.getNodeById(5)->clearEdges();
  CircuitOptimizerAddScalar0 pass(0);
  EXPECT_ANY_THROW(pass.optimize(g.circuit));
  EXPECT_EQ(OrvaneTimer::current.load(), section);
  // There is no rollback: node 2 was removed before the throw, and its reader already takes 1 as
  // input.
  EXPECT_FALSE(g.circuit.hasNodeWithOutputId(2));
  EXPECT_EQ(g.circuit.getNodeById(3)->getInputIds(), GraphIds{1});
}

} // namespace
