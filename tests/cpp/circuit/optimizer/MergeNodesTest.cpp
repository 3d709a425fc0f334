/*
 * Builds small circuits by hand, runs the pass that merges duplicate nodes over them, and compares
 * gate lines, printed text and edges with what is expected. The pass first gives a node a
 * signature made of its gate name, inputs and parameters, then confirms that two nodes of equal
 * signature are really duplicates, moves the consumers to the node that stays and removes the
 * other. Plaintext operands enter the signature by node id or, with the content flag on, by a hash
 * of their values. Each graph is flushed before the pass or its helpers see it. Separate tests
 * cover hash collisions, signature texts, refused graphs and output per verbosity level.
 */
#include "OptimizerTestUtils.h"
#include "circuit/optimizer/CircuitOptimizerMergeNodes.h"
#include "common/ErrorText.h"
#include "hebase/utils/OrvaneTimer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace orvane;
using namespace orvane::circuit;
using namespace orvane::test;

namespace {

// One merge case: a hand graph, the flag, the gate-list change and the verbose-2 summary lines
// after the total (one per gate list name).
struct MergeCase
{
  // Becomes the last part of the test name, so it must be unique in the suite and use letters,
  // digits or underscores.
  const char* name;
  // Adds nodes to an empty graph; the test flushes it afterwards, so a case need not.
  std::function<void(HandGraph&)> build;
  // True compares plaintext operands by their values, false by the ids of the nodes that supply
  // them.
  bool byContent;
  // Gate lines found before the pass and not after it. A consumer whose input was replaced appears
  // here with its old inputs, although the node itself stays.
  std::vector<std::string> removed;
  // Gate lines found after the pass and not before it, in these cases the consumers with their new
  // inputs.
  std::vector<std::string> added;
  // Counts deleted nodes, not changed lines: when ADD (4) is merged and SUB (5) is rewired,
  // removed has two lines but the total is 1.
  int total;
  // Each entry is a count and a gate name, such as "2 SELECTOR"; the counts add up to total.
  std::vector<std::string> perGate;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MergeCase. Without it a failing case would be shown as raw bytes, since the struct has no stream
// operator.
void PrintTo(const MergeCase& tc, std::ostream* os) { *os << tc.name; }

// With an empty perGate the result is the total line alone, which is also the whole output at
// verbosity 1.
std::string mergeSummary(int total, const std::vector<std::string>& perGate)
{
  std::string res = "Circuit optimization: Merge Nodes - removed " + std::to_string(total) + " nodes in total\n";
  for (const std::string& line : perGate)
    res += "Circuit optimization: Merge Nodes -     removed " + line + " nodes\n";
  return res;
}

// The fixture holds no state; it ties the parameter type to the suite.
class MergeNodesTest : public testing::TestWithParam<MergeCase>
{};

TEST_P(MergeNodesTest, MergesDuplicates)
{
  const MergeCase& tc = GetParam();
  HandGraph g;
  tc.build(g);
  g.flush();
  // The pass edits the circuit in place, so the lines must be taken before it runs.
  const auto before = gateLines(g.circuit);
  // Verbosity 2 prints the total and the count per gate but no trace of single merges, which is
  // the text mergeSummary builds.
  CircuitOptimizerMergeNodes pass(2, tc.byContent);
  EXPECT_EQ(runPassCapturing(pass, g.circuit), mergeSummary(tc.total, tc.perGate));
  const GateDiff diff = gateDiff(before, gateLines(g.circuit));
  EXPECT_EQ(diff.removed, tc.removed);
  EXPECT_EQ(diff.added, tc.added);
  // The gate lines show the inputs of each node; this also checks the edges, which rewiring and
  // removal have to keep in step.
  expectConsistentEdges(g.circuit);
}

// Two "READ" nodes (1, 2), then two nodes of class T over (1, 2) and over (2, 1), and a "SUB"
// (5) of them.
template <class T>
std::function<void(HandGraph&)> mergeSwappedPair()
{
  // The final SUB makes the rewiring visible: once 4 is merged into 3 it reads 3 3. For ADD and
  // MUL the operand order does not matter, so the pair merges; with SUB as T the two nodes have
  // opposite results and must both stay.
  return [](HandGraph& g) {
    g.read(1, 2);
    g.read(2, 2);
    g.op<T>(3, {1, 2}, 2);
    g.op<T>(4, {2, 1}, 2);
    g.op<SubNode>(5, {3, 4}, 2);
  };
}

// "READ" (1), "SET" nodes (2, 3) of equal values, "PMUL" over each (4, 5) and their "ADD" (6).
void mergeTwoPlainsOfEqualValues(HandGraph& g)
{
  // By ids the products have signatures over 1, 2 and 1, 3 and stay apart; by content both
  // operands hash alike and 5 is merged into 4. The "SET" nodes themselves remain in both modes,
  // which is why the total is 1.
  g.read(1, 2);
  g.set(2, {{1, 0}, {2, 0}}, 2);
  g.set(3, {{1, 0}, {2, 0}}, 2);
  g.op<MulPlainNode>(4, {1, 2}, 1);
  g.op<MulPlainNode>(5, {1, 3}, 1);
  g.op<AddNode>(6, {4, 5}, 1);
}

// Two "BOOTSTRAPREAL" nodes over "READ" nodes 1 and 2: node 3 over (1, 2) with selectors 4, 5
// of the given outputs, node 6 over the given inputs with selectors 7, 8, and a "SUB" (9) of
// 7 and 8.
std::function<void(HandGraph&)> mergeBootstrapReals(int out4, int out5, uint64_t in6a, uint64_t in6b, int out7,
                                                    int out8)
{
  // The parameters are captured by value because the returned function runs after this call has
  // ended.
  return [=](HandGraph& g) {
    g.read(1, 1);
    g.read(2, 1);
    g.bsr(3, 1, 2, 5);
    // Selectors 4 and 5 belong to the node that stays. With outputs 0, 1 here and node 6 over (2,
    // 1), output 0 of node 6 corresponds to output 1 of node 3, so 7 is replaced by 5 and 8 by 4,
    // and the "SUB" becomes 5 4.
    g.sel(4, 3, out4, 5);
    g.sel(5, 3, out5, 5);
    g.bsr(6, in6a, in6b, 5);
    g.sel(7, 6, out7, 5);
    g.sel(8, 6, out8, 5);
    g.op<SubNode>(9, {7, 8}, 5);
  };
}

// Shared by the cases whose node 6 reads 1 2. The crossed case needs its own list because its line
// reads 2 1. The "SUB" is in the list because its inputs change, not because it is deleted.
const std::vector<std::string> mergeBootstrapRealRemoved = {"BOOTSTRAPREAL (6) 1 2", "SELECTOR (7) 6", "SELECTOR (8) 6",
                                                            "SUB (9) 7 8"};

INSTANTIATE_TEST_SUITE_P(
    Cases, MergeNodesTest,
    testing::Values(MergeCase{"NoCandidates",
                              [](HandGraph& g) {
                                // Nodes 3 and 4 have the same input and so do 5 and 6, yet all
                                // stay: rescales and raw additions are not candidates for merging.
                                g.read(1, 2);
                                g.read(2, 2);
                                g.op<RescNode>(3, {1}, 1);
                                g.op<RescNode>(4, {1}, 1);
                                g.op<AddRawNode>(5, {1, 2}, 2);
                                g.op<AddRawNode>(6, {1, 2}, 2);
                              },
                              false,
                              {},
                              {},
                              0,
                              {}},
                    MergeCase{"AddOverSwappedInputs",
                              mergeSwappedPair<AddNode>(),
                              false,
                              {"ADD (4) 2 1", "SUB (5) 3 4"},
                              {"SUB (5) 3 3"},
                              1,
                              {"1 ADD"}},
                    MergeCase{"MulOverSwappedInputs",
                              mergeSwappedPair<MulNode>(),
                              false,
                              {"MUL (4) 2 1", "SUB (5) 3 4"},
                              {"SUB (5) 3 3"},
                              1,
                              {"1 MUL"}},
                    MergeCase{"SubOverSwappedInputsStays", mergeSwappedPair<SubNode>(), false, {}, {}, 0, {}},
                    // Offsets are compared as stored: 3 and 19 (3 plus the slot count) differ.
                    MergeCase{"RotateOffsetsAsStored",
                              [](HandGraph& g) {
                                // Nodes 2 and 4 agree in input and offset, so 4 goes and its
                                // consumer reads 2.
                                g.read(1, 2);
                                g.rot(2, 1, 3);
                                g.rot(3, 1, 19);
                                g.rot(4, 1, 3);
                                g.op<NegNode>(5, {4}, 0);
                              },
                              false,
                              {"ROTATE (4) 1 3", "NEG (5) 4"},
                              {"NEG (5) 2"},
                              1,
                              {"1 ROTATE"}},
                    MergeCase{"SetCIOnlyWithEqualTargets",
                              [](HandGraph& g) {
                                // Nodes 2 and 4 both lower node 1 to chain index 3, while node 3
                                // goes to 2. Only the second input of the "ADD" changes, from 4 to
                                // 2.
                                g.read(1, 5);
                                g.setCI(2, 1, 3);
                                g.setCI(3, 1, 2);
                                g.setCI(4, 1, 3);
                                g.op<AddNode>(5, {3, 4}, 2);
                              },
                              false,
                              {"SET_CI (4) 1 3", "ADD (5) 3 4"},
                              {"ADD (5) 3 2"},
                              1,
                              {"1 SET_CI"}},
                    MergeCase{"PlainsOfEqualValuesByIdsStay", mergeTwoPlainsOfEqualValues, false, {}, {}, 0, {}},
                    MergeCase{"PlainsOfEqualValuesByContentMerge",
                              mergeTwoPlainsOfEqualValues,
                              true,
                              {"PMUL (5) 1 3", "ADD (6) 4 5"},
                              {"ADD (6) 4 4"},
                              1,
                              {"1 PMUL"}},
                    MergeCase{"OnePlainByIdsMerges",
                              [](HandGraph& g) {
                                // Both additions read the same "SET" node, so their signatures
                                // agree without looking at values.
                                g.read(1, 2);
                                g.set(2, {{1, 0}}, 2);
                                g.op<AddPlainNode>(3, {1, 2}, 2);
                                g.op<AddPlainNode>(4, {1, 2}, 2);
                                g.op<SubNode>(5, {3, 4}, 2);
                              },
                              false,
                              {"PADD (4) 1 2", "SUB (5) 3 4"},
                              {"SUB (5) 3 3"},
                              1,
                              {"1 PADD"}},
                    // Encoded tiles of equal values at one chain index merge by content; at another they
                    // do not.
                    MergeCase{"EncodedTilesByContent",
                              [](HandGraph& g) {
                                // A tile made by encoded(n, ...) is read through id n + 1, hence
                                // the operands 3, 5 and 7 below.
                                g.read(1, 2);
                                g.encoded(2, {1, 2}, 2);
                                g.encoded(4, {1, 2}, 2);
                                // Same values as the two tiles above but at chain index 1, so its
                                // consumer, node 10, must survive.
                                g.encoded(6, {1, 2}, 1);
                                g.op<SubPlainNode>(8, {1, 3}, 1);
                                g.op<SubPlainNode>(9, {1, 5}, 1);
                                g.op<SubPlainNode>(10, {1, 7}, 1);
                                g.op<AddNode>(11, {9, 10}, 1);
                              },
                              true,
                              {"PSUB (9) 1 5", "ADD (11) 9 10"},
                              {"ADD (11) 8 10"},
                              1,
                              {"1 PSUB"}},
                    // The node of lower execution index stays also when it is met second, and replaces the
                    // other in the signature map: a third duplicate later is merged into it.
                    MergeCase{"LowerExecutionIndexStays",
                              [](HandGraph& g) {
                                g.read(1, 2);
                                g.set(2, {{1, 0}}, 2);
                                // The walk meets this node before node 5, and its index 50 is
                                // above the 40 of node 5, so it is the one that goes, and its
                                // consumer, node 6, moves to 5.
                                g.op<MulPlainNode>(3, {1, 2}, 1)->setExecutionIndex(50);
                                g.set(4, {{1, 0}}, 2)->setExecutionIndex(100);
                                // It reads another "SET" node than 3 does, so the two are
                                // duplicates by content only. Index 40 is the lowest of the three
                                // products and also below the 60 of the consumer it takes over.
                                g.op<MulPlainNode>(5, {1, 4}, 1)->setExecutionIndex(40);
                                g.op<NegNode>(6, {3}, 1)->setExecutionIndex(60);
                                // Merging this into 5, not into the already removed 3, needs the
                                // map entry to have been replaced.
                                g.op<MulPlainNode>(7, {1, 2}, 1)->setExecutionIndex(200);
                              },
                              true,
                              {"PMUL (3) 1 2", "NEG (6) 3", "PMUL (7) 1 2"},
                              {"NEG (6) 5"},
                              2,
                              {"2 PMUL"}},
                    // Two squares of two merged rotations collapse in the same sweep.
                    MergeCase{"DuplicateOfDuplicate",
                              [](HandGraph& g) {
                                // At the start the squares read 2 and 3 and have different
                                // signatures. Merging rotation 3 into 2 makes node 5 read 2, so
                                // its signature becomes that of node 4. This works in one sweep
                                // because consumers are rewired before their own signatures are
                                // taken.
                                g.read(1, 2);
                                g.rot(2, 1, 1, 2);
                                g.rot(3, 1, 1, 2);
                                g.op<SquareNode>(4, {2}, 1);
                                g.op<SquareNode>(5, {3}, 1);
                                g.op<OutputNode>(6, {5}, 1);
                              },
                              false,
                              {"ROTATE (3) 1 1", "SQ (5) 3", "OUTPUT (6) 5"},
                              {"OUTPUT (6) 4"},
                              2,
                              {"1 ROTATE", "1 SQ"}},
                    // Crossed inputs: output 0 of the removed node is output 1 of the one that stays.
                    MergeCase{"BootstrapRealCrossedInputs",
                              mergeBootstrapReals(0, 1, 2, 1, 0, 1),
                              false,
                              {"BOOTSTRAPREAL (6) 2 1", "SELECTOR (7) 6", "SELECTOR (8) 6", "SUB (9) 7 8"},
                              {"SUB (9) 5 4"},
                              3,
                              {"1 BOOTSTRAPREAL", "2 SELECTOR"}},
                    MergeCase{"BootstrapRealSameInputs",
                              mergeBootstrapReals(0, 1, 1, 2, 0, 1),
                              false,
                              mergeBootstrapRealRemoved,
                              {"SUB (9) 4 5"},
                              3,
                              {"1 BOOTSTRAPREAL", "2 SELECTOR"}},
                    // Selectors are paired by output index, not by their place in the consumer lists.
                    MergeCase{"BootstrapRealRemovedSelectorsInReverse",
                              mergeBootstrapReals(0, 1, 1, 2, 1, 0),
                              false,
                              mergeBootstrapRealRemoved,
                              {"SUB (9) 5 4"},
                              3,
                              {"1 BOOTSTRAPREAL", "2 SELECTOR"}},
                    MergeCase{"BootstrapRealKeptSelectorsInReverse",
                              mergeBootstrapReals(1, 0, 1, 2, 0, 1),
                              false,
                              mergeBootstrapRealRemoved,
                              {"SUB (9) 5 4"},
                              3,
                              {"1 BOOTSTRAPREAL", "2 SELECTOR"}}),
    [](const testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- content hashes

// Returns raw values whose last value is stepped up one ulp at a time from base until their
// signature equals that of base, or base itself when no step within limit collides.
LeveledRawValues mergeCollidingValues(const LeveledRawValues& base, int limit)
{
  // The caller must pass values with at least one entry in doubleVals, as back() on an empty
  // vector is undefined.
  LeveledRawValues next = base;
  for (int i = 0; i < limit; ++i) {
    // nextafter moves toward 2.0, so the steps go upward while the last value is below 2; from
    // 0.75 there is ample room for 1000 of them.
    next.doubleVals.back() = std::nextafter(next.doubleVals.back(), 2.0);
    if (next.getSignature() == base.getSignature())
      return next;
  }
  // Returning base itself means failure, which a caller can tell by comparing the result with
  // equals.
  return base;
}

TEST(MergeNodesContentTest, CollidingHashesOfDifferentPlaintextsDoNotMerge)
{
  LeveledRawValues base({{0.25, 0}, {0.5, 0}, {0.75, 0}}, 2);
  base.compress();
  // Compression comes first because the search works on doubleVals and compares signatures of the
  // compressed form.
  const LeveledRawValues other = mergeCollidingValues(base, 1000);
  // Without a real collision the two plaintexts would be equal and merging them would be right, so
  // the test stops here instead of reporting a misleading failure.
  ASSERT_FALSE(other.equals(base)) << "no colliding pair found";
  ASSERT_EQ(other.getSignature(), base.getSignature());

  HandGraph g;
  g.read(1, 2);
  g.add(std::make_shared<InputPtxtNode>(2, base), 2);
  g.add(std::make_shared<InputPtxtNode>(3, other), 2);
  g.op<MulPlainNode>(4, {1, 2}, 1);
  g.op<MulPlainNode>(5, {1, 3}, 1);
  g.flush();
  CircuitOptimizerMergeNodes pass(1, true);
  // Equal signatures, different contents: both products stay.
  EXPECT_EQ(pass.getNodeSignature(g.circuit.getNodeById(4), g.circuit),
            pass.getNodeSignature(g.circuit.getNodeById(5), g.circuit));
  // The signatures only nominate candidates; the comparison of the contents has to reject this
  // pair, so nothing is removed.
  EXPECT_EQ(runPassCapturing(pass, g.circuit), mergeSummary(0, {}));
  EXPECT_TRUE(g.circuit.hasNodeWithOutputId(5));
}

// The comparison is called directly on the two products, so the test does not have to find a "SET"
// and an "ENCODE" whose hashes collide.
TEST(MergeNodesContentTest, PlaintextsOfDifferentKindsWithEqualSignaturesAreNotDuplicates)
{
  // Merging by content, a "SET" and an "ENCODE" operand are a collision, not an error.
  HandGraph g;
  g.read(1, 2);
  g.set(2, {{1, 0}}, 2);
  g.encoded(3, {1}, 2);
  g.op<MulPlainNode>(5, {1, 2}, 1);
  g.op<MulPlainNode>(6, {1, 4}, 1);
  g.flush();
  CircuitOptimizerMergeNodes byContent(0, true);
  EXPECT_FALSE(byContent.areNodesWithEqualSignaturesActuallyDuplicates(g.circuit.getNodeById(5),
                                                                       g.circuit.getNodeById(6), g.circuit));
  // By ids the same pair is an error: equal signatures then imply the same operand node, so
  // operands of two kinds cannot come from a valid call.
  CircuitOptimizerMergeNodes byIds(0, false);
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              byIds.areNodesWithEqualSignaturesActuallyDuplicates(g.circuit.getNodeById(5), g.circuit.getNodeById(6),
                                                                  g.circuit);
            }),
            "MergeNodes optimization: Expecting 2nd input node of type InputPtxtNode for PlainOp (like PMUL/PADD/PSUB) "
            "in compared nodes");
}

// Both products read the same "SET" node, so even their ids agree. They still stay, because the
// confirming step compares the values and NaN is unequal to itself. Merging by ids therefore also
// looks at the contents.
TEST(MergeNodesContentTest, NaNPlaintextNeverEqualsItself)
{
  HandGraph g;
  g.read(1, 2);
  g.set(2, {{std::nan(""), 0}}, 2);
  g.op<MulPlainNode>(3, {1, 2}, 1);
  g.op<MulPlainNode>(4, {1, 2}, 1);
  g.flush();
  CircuitOptimizerMergeNodes pass(1, false);
  EXPECT_EQ(runPassCapturing(pass, g.circuit), mergeSummary(0, {}));
}

// ---------------------------------------------------------------- signatures

TEST(MergeNodesSignatureTest, SignatureStrings)
{
  HandGraph g;
  g.read(1, 2);
  g.read(2, 2);
  g.set(3, {{1, 0}}, 2);
  // The inputs are given as 2, 1 on purpose: subtraction must keep their order in the signature,
  // unlike the two "MUL" nodes further down.
  g.op<SubNode>(4, {2, 1}, 2);
  g.op<MulPlainNode>(5, {1, 3}, 1);
  g.op<SquareNode>(6, {1}, 1);
  g.op<NegNode>(7, {1}, 2);
  g.op<BootstrapNode>(8, {1}, 5);
  // The offset is negative and larger in size than the 16 slots, to show that it goes into the
  // text unreduced. The two dashes in "ROTATE-1--19" are the separator and the minus sign.
  g.rot(9, 1, -19, 2);
  g.setCI(10, 1, 1);
  g.op<MulNode>(11, {1, 2}, 1);
  g.op<MulNode>(12, {2, 1}, 1);
  g.op<RescNode>(13, {1}, 1);
  g.op<MulRawNode>(14, {1, 2}, 2);
  g.param<AddScalarIntNode>(15, 1, 0, 2);
  g.flush();
  CircuitOptimizerMergeNodes pass(0, false);
  const auto sig = [&](uint64_t id) { return pass.getNodeSignature(g.circuit.getNodeById(id), g.circuit); };
  EXPECT_EQ(sig(4), "SUB-2-1");
  EXPECT_EQ(sig(5), "PMUL-1-3");
  EXPECT_EQ(sig(6), "SQ-1");
  EXPECT_EQ(sig(7), "NEG-1");
  EXPECT_EQ(sig(8), "BOOTSTRAP-1");
  EXPECT_EQ(sig(9), "ROTATE-1--19");
  EXPECT_EQ(sig(10), "SET_CI-1-1");
  // Both orders give one of the two canonical texts.
  EXPECT_EQ(sig(11), sig(12));
  // The test fixes that both orders share one text, not which of the two is chosen, so the pass
  // may sort its inputs either way.
  EXPECT_TRUE(sig(11) == "MUL-1-2" || sig(11) == "MUL-2-1") << sig(11);
  for (uint64_t id : {1, 2, 3, 13, 14, 15})
    EXPECT_EQ(sig(id), "") << id;
  // By content the id of the plaintext node, 3, gives way to the hash of its values, while the
  // ciphertext operand is still named by its id.
  CircuitOptimizerMergeNodes byContent(0, true);
  EXPECT_EQ(byContent.getNodeSignature(g.circuit.getNodeById(5), g.circuit),
            "PMUL-1-" +
                std::to_string(
                    std::dynamic_pointer_cast<InputPtxtNode>(g.circuit.getNodeById(3))->getRawValues().getSignature()));
}

// Merging by content has to read the operand's values to build the signature, so an operand of an
// unexpected kind already fails there, with no second node needed.
TEST(MergeNodesSignatureTest, ByContentRefusesOtherPlainOperands)
{
  HandGraph g;
  g.read(1, 2);
  g.read(2, 2);
  // The plaintext operand here is a "READ" node, which is neither of the two accepted kinds.
  g.op<MulPlainNode>(3, {1, 2}, 1);
  // The encode node reads node 2 directly instead of an extracted tile, so its kind is accepted
  // but the source of its values is not.
  g.add(std::make_shared<EncodeNode>(4, 2, 2), 2);
  g.op<AddPlainNode>(5, {1, 4}, 1);
  g.flush();
  CircuitOptimizerMergeNodes pass(0, true);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { pass.getNodeSignature(g.circuit.getNodeById(3), g.circuit); }),
            "MergeNodes optimization: Expecting 2nd input node of type InputPtxtNode or EncodeNode for PlainOp (like "
            "PMUL/PADD/PSUB)");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { pass.getNodeSignature(g.circuit.getNodeById(5), g.circuit); }),
            "MergeNodes optimization: Expecting input of EncodeNode of type extractMTileNode");
}

// By ids the signature names the operand without inspecting it, so the wrong kind is noticed
// later, when two nodes of equal signature are compared.
TEST(MergeNodesSignatureTest, ByIdsRefusesUnexpectedPlainOperandsOfDuplicates)
{
  struct Row
  {
    // True puts an encode node over a "READ" node as the plaintext operand; false uses the "READ"
    // node itself.
    bool encode;
    const char* message;
  };
  for (const Row& row :
       {Row{false, "MergeNodes optimization: unexpected plain input type for PlainOp (like PMUL/PADD/PSUB) in compared "
                   "nodes"},
        Row{true, "MergeNodes optimization: Expecting 2nd input node of type ExtractMTileNode for PlainOp (like "
                  "PMUL/PADD/PSUB) in compared nodes"}}) {
    HandGraph g;
    g.read(1, 2);
    g.read(2, 2);
    if (row.encode)
      g.add(std::make_shared<EncodeNode>(3, 2, 2), 2);
    const uint64_t plain = row.encode ? 3 : 2;
    // Two identical products are needed: a single one would have no partner and the operand would
    // not be looked at.
    g.op<MulPlainNode>(4, {1, plain}, 1);
    g.op<MulPlainNode>(5, {1, plain}, 1);
    g.flush();
    CircuitOptimizerMergeNodes pass(0, false);
    // The current timer section is remembered so that the check after the exception can show that
    // the pass left no section of its own open.
    OrvaneTimer::SectionInfo* const section = OrvaneTimer::current.load();
    EXPECT_EQ(errorOf<std::runtime_error>([&] { pass.optimize(g.circuit); }), row.message);
    EXPECT_EQ(OrvaneTimer::current.load(), section);
  }
}

// ---------------------------------------------------------------- failures

TEST(MergeNodesErrorTest, BootstrapRealWithoutTwoSelectorsIsRefused)
{
  struct Row
  {
    const char* name;
    int keptSelectors;
    int removedSelectors;
    // The line printed before the exception; it names the node with the wrong count, 6 or 3, and
    // appears even at verbosity 0.
    const char* line;
  };
  for (const Row& row :
       {Row{"RemovedHasOne", 2, 1,
            "MergeNodes optimization: bootstrapReal node (6) BOOTSTRAPREAL has 1 consumers. Must be 2\n"},
        Row{"RemovedHasThree", 2, 3,
            "MergeNodes optimization: bootstrapReal node (6) BOOTSTRAPREAL has 3 consumers. Must be 2\n"},
        Row{"KeptHasOne", 1, 2,
            "MergeNodes optimization: bootstrapReal node (3) BOOTSTRAPREAL has 1 consumers. Must be 2\n"}}) {
    SCOPED_TRACE(row.name);
    HandGraph g;
    g.read(1, 1);
    g.read(2, 1);
    g.bsr(3, 1, 2, 5);
    // Ids from 10 on belong to the kept node and ids from 20 on to the removed one, so the two
    // groups cannot clash.
    for (int i = 0; i < row.keptSelectors; ++i)
      g.sel(10 + i, 3, i, 5);
    g.bsr(6, 1, 2, 5);
    // The remainder keeps output indexes at 0 or 1, so with three selectors the third repeats
    // output 0 and the number of consumers is the sole fault.
    for (int i = 0; i < row.removedSelectors; ++i)
      g.sel(20 + i, 6, i % 2, 5);
    g.flush();
    const auto before = gateLines(g.circuit);
    CircuitOptimizerMergeNodes pass(0, false);
    std::string message;
    testing::internal::CaptureStdout();
    // errorOf catches the exception, so the captured output is always collected afterwards and
    // capturing does not stay on for later tests.
    message = errorOf<std::runtime_error>([&] { pass.optimize(g.circuit); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), row.line);
    EXPECT_EQ(message, "Number of consumers of bootstrap real node is not 2 ");
    // The refusal must come before any edit: neither the node nor its selectors may be partly
    // rewired.
    EXPECT_EQ(gateLines(g.circuit), before);
  }
}

// Node 2 stays, as its index 10 is below the 12 of node 3. The consumer of 3 has index 9, so after
// rewiring it would run before its new input, and the pass must refuse.
TEST(MergeNodesErrorTest, ConsumerBelowTheKeptNodesExecutionIndex)
{
  HandGraph g;
  g.read(1, 2);
  g.op<NegNode>(2, {1}, 2)->setExecutionIndex(10);
  g.op<NegNode>(3, {1}, 2)->setExecutionIndex(12);
  g.op<RescNode>(4, {3}, 1)->setExecutionIndex(9);
  g.flush();
  CircuitOptimizerMergeNodes pass(0, false);
  testing::internal::CaptureStdout();
  const std::string message = errorOf<std::runtime_error>([&] { pass.optimize(g.circuit); });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Consumer RESC (4) Execution-Index=9\n"
                                                    "Old input NEG (3) Execution-Index=12\n"
                                                    "new input NEG (2) Execution-Index=10\n");
  EXPECT_EQ(message, "Connecting consumer to a new input where the consumer has a lower execution than the new input");
  // The consumer stays attached to the node that stays; the duplicate is not removed.
  EXPECT_EQ(g.circuit.getNodeById(4)->getInputIds(), GraphIds{2});
  EXPECT_TRUE(g.circuit.hasNodeWithOutputId(3));
  expectConsistentEdges(g.circuit);
}

TEST(MergeNodesErrorTest, HelpersOnTheirOwn)
{
  HandGraph g;
  g.read(1, 1);
  g.read(2, 1);
  g.bsr(3, 1, 2, 5);
  g.bsr(4, 2, 1, 5);
  g.bsr(5, 1, 2, 5);
  g.op<AddNode>(6, {2, 1}, 1);
  g.flush();
  const auto node = [&](uint64_t id) { return g.circuit.getNodeById(id); };
  EXPECT_TRUE(CircuitOptimizerMergeNodes::isBootstrapRealNode(node(3)));
  EXPECT_FALSE(CircuitOptimizerMergeNodes::isBootstrapRealNode(node(6)));
  // The first argument is the node that stays, the second the one to be removed. Node 3 reads 1 2
  // and node 4 reads 2 1, so their outputs correspond crosswise; node 5 has the order of node 3
  // and is not crossed.
  EXPECT_TRUE(CircuitOptimizerMergeNodes::isSwapBootstrapRealDeadNode(node(3), node(4)));
  EXPECT_FALSE(CircuitOptimizerMergeNodes::isSwapBootstrapRealDeadNode(node(3), node(5)));
  // Only a bootstrap-real node that stays can be crossed.
  EXPECT_FALSE(CircuitOptimizerMergeNodes::isSwapBootstrapRealDeadNode(node(6), node(3)));
  // The passing side of the execution index check: node 6 was added after both others, so moving
  // it from 4 to 3 keeps its input ahead of it.
  EXPECT_NO_THROW(CircuitOptimizerMergeNodes::checkExecutionIndex(node(6), node(4), node(3)));
}

// Each level prints all that the level below does and adds to it, so the expected texts are put
// together from the same two strings.
TEST(MergeNodesVerbosityTest, TotalsAtOnePerGateAtTwoTracesAtThree)
{
  struct Row
  {
    int verbose;
    std::string printed;
  };
  const std::string total = "Circuit optimization: Merge Nodes - removed 1 nodes in total\n";
  const std::string perGate = "Circuit optimization: Merge Nodes -     removed 1 SUB nodes\n";
  // At level 3 the heading and the trace of each removal come while the pass runs, so they stand
  // before the totals. The trace names the removed node, the one that stays and the signature they
  // share.
  for (const Row& row : {Row{0, ""}, Row{1, total}, Row{2, total + perGate},
                         Row{3, "Circuit optimization: Merge nodes\nremoving node (4) which duplicates (3): SUB-1-2\n" +
                                    total + perGate}}) {
    HandGraph g;
    g.read(1, 2);
    g.read(2, 2);
    g.op<SubNode>(3, {1, 2}, 2);
    // Nodes 3 and 4 have no consumers, so the merge is a plain removal and no rewiring can affect
    // the output.
    g.op<SubNode>(4, {1, 2}, 2);
    g.flush();
    CircuitOptimizerMergeNodes pass(row.verbose, false);
    EXPECT_EQ(runPassCapturing(pass, g.circuit), row.printed) << row.verbose;
  }
}

} // namespace
