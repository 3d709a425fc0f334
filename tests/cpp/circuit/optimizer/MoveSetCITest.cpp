/*
 * Runs the pass that lowers chain indexes on small hand-built circuits and pins down what it
 * changes, prints and refuses. In the table tests a case fills a HandGraph, flush builds the
 * edges, and the pass then runs on the circuit. For the successful cases, gate-list snapshots from
 * before and after are compared by node id, so a changed node shows up in both the removed and the
 * added lines. The failure cases check the exact error text and the timer state instead. The last
 * tests call single steps of the pass directly or look at its traces and at circuit copies.
 */
#include "OptimizerTestUtils.h"
#include "circuit/optimizer/CircuitOptimizerMoveSetCI.h"
#include "common/ErrorText.h"
#include "hebase/utils/OrvaneTimer.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace orvane;
using namespace orvane::circuit;
using namespace orvane::test;

namespace {

// One chain-index case: a hand graph, the bootstrapping floor, the gate-list change (chain
// indexes shown) and the verbose-1 summary.
struct MoveSetCICase
{
  const char* name;
  std::function<void(HandGraph&)> build;
  int minChainIndexForBootstrapping;
  // Old lines of nodes that went away or changed, in ascending numeric id order, because the
  // comparison walks a map keyed by id. The expected lists must keep that order.
  std::vector<std::string> removed;
  std::vector<std::string> added;
  // Summary lines without their common prefix, in printed order. An empty list means that only the
  // summary header is printed.
  std::vector<std::string> counters;
};

// GoogleTest builds the test name from this, so case names must be unique and hold only letters,
// digits and underscores.
std::string moveSetCICaseName(const testing::TestParamInfo<MoveSetCICase>& info) { return info.param.name; }
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const MoveSetCICase& tc, std::ostream* os) { *os << tc.name; }

class MoveSetCITest : public testing::TestWithParam<MoveSetCICase>
{};

TEST_P(MoveSetCITest, LowersChainIndexes)
{
  const MoveSetCICase& tc = GetParam();
  HandGraph g;
  tc.build(g);
  g.flush();
  // The snapshot includes chain indexes, so a node whose inputs stay the same but whose level
  // drops still counts as changed.
  const auto before = gateLines(g.circuit, true);
  CircuitOptimizerMoveSetCI pass(1, tc.minChainIndexForBootstrapping);
  std::string summary = "Circuit optimization: Move Set CI - \n";
  for (const std::string& line : tc.counters)
    summary += "Circuit optimization:   " + line + "\n";
  EXPECT_EQ(runPassCapturing(pass, g.circuit), summary);
  const GateDiff diff = gateDiff(before, gateLines(g.circuit, true));
  EXPECT_EQ(diff.removed, tc.removed);
  EXPECT_EQ(diff.added, tc.added);
  expectConsistentEdges(g.circuit);
  // A second run finds nothing left to lower (the inserted nodes are removed and put back).
  const auto once = gateLines(g.circuit, true);
  CircuitOptimizerMoveSetCI again(0, tc.minChainIndexForBootstrapping);
  again.optimize(g.circuit);
  std::vector<std::string> onceLines;
  std::vector<std::string> twiceLines;
  // Searching backwards from position 0 can only match at the start of the line, so this drops
  // "SET_CI" lines but keeps "SET (2)" lines.
  for (const auto& [id, line] : once)
    if (line.rfind("SET_CI", 0) != 0)
      onceLines.push_back(line);
  for (const auto& [id, line] : gateLines(g.circuit, true))
    if (line.rfind("SET_CI", 0) != 0)
      twiceLines.push_back(line);
  // Only the number of lines is compared, not their text: a reader's line names its inputs by id,
  // so it would differ if a put-back "SET_CI" got another id.
  EXPECT_EQ(onceLines.size(), twiceLines.size());
}

// The expected levels follow from needs worked out backwards. A node without readers needs 0; an
// input needs its reader's need plus the levels that reader consumes, which is the reader's lowest
// input chain index minus its own. With several readers the highest need counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, MoveSetCITest,
    testing::Values(
        // The worked example: the input keeps 5 and gets a "SET_CI" to 1, the plaintext is
        // encoded at 1, the product runs at 0.
        MoveSetCICase{"ReadSetPmul",
                      [](HandGraph& g) {
                        g.read(1, 5);
                        g.set(2, {{1, 0}}, 5);
                        // Consumes 5 - 4 = 1 level and needs 0 itself, so both inputs need 0 + 1 =
                        // 1. The ciphertext gets there through the new node 4, the plaintext by
                        // being encoded lower.
                        g.op<MulPlainNode>(3, {1, 2}, 4);
                      },
                      0,
                      {"SET (2) @5 enc=5", "PMUL (3) 1 2 @4"},
                      {"SET (2) @1 enc=1", "PMUL (3) 4 2 @0", "SET_CI (4) 1 1 @1"},
                      {"reduced CI: 1", "reduced SET: 1"}},
        MoveSetCICase{"AlreadyMinimal",
                      [](HandGraph& g) {
                        g.read(1, 1);
                        // Needs its input at 0 + 1 = 1, which is what the input already carries,
                        // so nothing changes and no counter is printed.
                        g.op<MulNode>(2, {1, 1}, 0);
                      },
                      0,
                      {},
                      {},
                      {}},
        MoveSetCICase{"SetCIRemovedNotReplaced",
                      [](HandGraph& g) {
                        g.read(1, 1);
                        // Once this node is gone, both operands of the product read node 1
                        // directly. That input already carries the needed 1, so no new "SET_CI"
                        // takes its place.
                        g.setCI(2, 1, 1);
                        g.op<MulNode>(3, {2, 2}, 0);
                      },
                      0,
                      {"SET_CI (2) 1 1 @1", "MUL (3) 2 2 @0"},
                      {"MUL (3) 1 1 @0"},
                      {"removed SET_CI: 1"}},
        // Needs 3 (three rescales follow) and 1: only the second consumer gets a "SET_CI".
        MoveSetCICase{"TwoConsumersNeeds3And1",
                      [](HandGraph& g) {
                        // The need of the input is the maximum of 3 and 1, which equals its chain
                        // index, so the chain through node 2 keeps its levels and only node 5 is
                        // moved down.
                        g.read(1, 3);
                        g.op<RescNode>(2, {1}, 2);
                        g.op<RescNode>(3, {2}, 1);
                        g.op<RescNode>(4, {3}, 0);
                        g.op<RescNode>(5, {1}, 2);
                      },
                      0,
                      {"RESC (5) 1 @2"},
                      {"RESC (5) 6 @0", "SET_CI (6) 1 1 @1"},
                      {"reduced CI: 1"}},
        MoveSetCICase{"ReadKeptAt5WithTargets3And1",
                      [](HandGraph& g) {
                        // The input stays at 5 although no reader needs more than 3. Each reader
                        // gets its own "SET_CI" from it, and the chain behind the first one then
                        // runs at 2, 1 and 0.
                        g.read(1, 5);
                        g.op<RescNode>(2, {1}, 4);
                        g.op<RescNode>(3, {2}, 3);
                        g.op<RescNode>(4, {3}, 2);
                        g.op<RescNode>(5, {1}, 4);
                      },
                      0,
                      {"RESC (2) 1 @4", "RESC (3) 2 @3", "RESC (4) 3 @2", "RESC (5) 1 @4"},
                      {"RESC (2) 6 @2", "RESC (3) 2 @1", "RESC (4) 3 @0", "RESC (5) 7 @0", "SET_CI (6) 1 3 @3",
                       "SET_CI (7) 1 1 @1"},
                      {"reduced CI: 2"}},
        MoveSetCICase{"BootstrapNotNeededRemoved",
                      [](HandGraph& g) {
                        g.read(1, 1);
                        // The rescale consumes 5 - 4 = 1, so the bootstrap's output is needed at
                        // 1. That is no more than the floor of 1, so the bootstrap goes and the
                        // rescale reads the input directly.
                        g.op<BootstrapNode>(2, {1}, 5);
                        g.op<RescNode>(3, {2}, 4);
                      },
                      1,
                      {"BOOTSTRAP (2) 1 @5", "RESC (3) 2 @4"},
                      {"RESC (3) 1 @0"},
                      {"removed BOOTSTRAP: 1"}},
        // Without bootstrapping (floor 0) a bootstrap stays when something after it needs more
        // than 0; its input is lowered to 0 and its consumer to what it needs.
        MoveSetCICase{"BootstrapKeptAtFloor0",
                      [](HandGraph& g) {
                        g.read(1, 1);
                        // New ids continue after the highest one, 3. The bootstrap's input is
                        // handled before the rescale's, so they get 4 and 5 in that order.
                        g.op<BootstrapNode>(2, {1}, 5);
                        g.op<RescNode>(3, {2}, 4);
                      },
                      0,
                      {"BOOTSTRAP (2) 1 @5", "RESC (3) 2 @4"},
                      {"BOOTSTRAP (2) 4 @5", "RESC (3) 5 @0", "SET_CI (4) 1 0 @0", "SET_CI (5) 2 1 @1"},
                      {"reduced CI: 2"}},
        MoveSetCICase{"BootstrapRemovedAtFloor0WhenNothingNeedsMore",
                      [](HandGraph& g) {
                        g.read(1, 1);
                        g.op<BootstrapNode>(2, {1}, 5);
                        // A negation at the level of its input consumes nothing, so the
                        // bootstrap's output is needed at 0 only. The negation then reads the
                        // input, which still has to come down from 1 to 0.
                        g.op<NegNode>(3, {2}, 5);
                      },
                      0,
                      {"BOOTSTRAP (2) 1 @5", "NEG (3) 2 @5"},
                      {"NEG (3) 4 @0", "SET_CI (4) 1 0 @0"},
                      {"reduced CI: 1", "removed BOOTSTRAP: 1"}},
        MoveSetCICase{
            "KeptBootstrapInputLoweredToFloor",
            [](HandGraph& g) {
              g.read(1, 3);
              // Two rescales follow, so the output is needed at 2, above the floor of 1, and the
              // bootstrap stays at 5. Its input drops from 3 to the floor, and the rescales run at
              // 1 and 0.
              g.op<BootstrapNode>(2, {1}, 5);
              g.op<RescNode>(3, {2}, 4);
              g.op<RescNode>(4, {3}, 3);
            },
            1,
            {"BOOTSTRAP (2) 1 @5", "RESC (3) 2 @4", "RESC (4) 3 @3"},
            {"BOOTSTRAP (2) 5 @5", "RESC (3) 6 @1", "RESC (4) 3 @0", "SET_CI (5) 1 1 @1", "SET_CI (6) 2 2 @2"},
            {"reduced CI: 2"}},
        MoveSetCICase{"BootstrapRealRemovedWithSelectors",
                      [](HandGraph& g) {
                        g.read(1, 1);
                        g.read(2, 1);
                        // With this node gone its selectors have nothing to select from, so they
                        // go too. Output 0 becomes input 1 and output 1 becomes input 2, and the
                        // addition reads those two, each lowered from 1 to 0.
                        g.bsr(3, 1, 2, 5);
                        g.sel(4, 3, 0, 5);
                        g.sel(5, 3, 1, 5);
                        g.op<AddNode>(6, {4, 5}, 5);
                      },
                      1,
                      {"BOOTSTRAPREAL (3) 1 2 @5", "SELECTOR (4) 3 @5", "SELECTOR (5) 3 @5", "ADD (6) 4 5 @5"},
                      {"ADD (6) 7 8 @0", "SET_CI (7) 1 0 @0", "SET_CI (8) 2 0 @0"},
                      {"reduced CI: 2", "removed BOOTSTRAPREAL: 1", "removed SELECTOR: 2"}},
        // A kept bootstrap-real node keeps its chain index; its selectors take it, and their
        // readers are lowered.
        MoveSetCICase{"BootstrapRealKept",
                      [](HandGraph& g) {
                        g.read(1, 1);
                        g.read(2, 1);
                        g.bsr(3, 1, 2, 5);
                        g.sel(4, 3, 0, 5);
                        g.sel(5, 3, 1, 5);
                        // The product and the rescale consume one level each, so the selectors'
                        // outputs are needed at 2, above the floor of 1. The inputs already sit at
                        // the floor and need no "SET_CI".
                        g.op<MulNode>(6, {4, 5}, 4);
                        g.op<RescNode>(7, {6}, 3);
                      },
                      1,
                      {"MUL (6) 4 5 @4", "RESC (7) 6 @3"},
                      {"MUL (6) 8 9 @1", "RESC (7) 6 @0", "SET_CI (8) 4 2 @2", "SET_CI (9) 5 2 @2"},
                      {"reduced CI: 2"}},
        // Both operand positions of a self-product get their own "SET_CI" node.
        MoveSetCICase{"MulOfSameNodeGetsTwoSetCIs",
                      [](HandGraph& g) {
                        g.read(1, 3);
                        // The second operand position is rewired first and gets id 3, the first
                        // position gets id 4. That is why the expected line reads "MUL (2) 4 3".
                        g.op<MulNode>(2, {1, 1}, 2);
                      },
                      0,
                      {"MUL (2) 1 1 @2"},
                      {"MUL (2) 4 3 @0", "SET_CI (3) 1 1 @1", "SET_CI (4) 1 1 @1"},
                      {"reduced CI: 2"}},
        MoveSetCICase{
            "EncodeLowered",
            [](HandGraph& g) {
              // Creates two nodes, the tile extraction with id 1 and the encoding with id 2, so
              // the next free id is 3. Both end up at 1, but only the encoding is counted.
              g.encoded(1, {1, 2, 3, 4}, 5);
              g.read(3, 5);
              g.op<MulPlainNode>(4, {3, 2}, 4);
            },
            0,
            {"EXTRACT_MTILE (1) Tensor ID: 1, Tile flat index: 0 @5", "ENCODE (2) 1 @5 enc=5", "PMUL (4) 3 2 @4"},
            {"EXTRACT_MTILE (1) Tensor ID: 1, Tile flat index: 0 @1", "ENCODE (2) 1 @1 enc=1", "PMUL (4) 5 2 @0",
             "SET_CI (5) 3 1 @1"},
            {"reduced CI: 1", "reduced ENCODE: 1"}},
        // Every counter at once, printed in byte order of the names.
        MoveSetCICase{"EveryCounterInNameOrder",
                      [](HandGraph& g) {
                        // The product consumes 5 - 4 = 1 and the plain addition min(4, 5) - 4 = 0.
                        // The bootstrap's output is therefore needed at 1, the floor, so it is
                        // removed along with the "SET_CI" before it, and node 15 brings the input
                        // from 3 to 1.
                        g.read(1, 3);
                        g.setCI(2, 1, 2);
                        g.op<BootstrapNode>(3, {2}, 5);
                        g.set(4, {{1, 0}}, 5);
                        g.op<MulPlainNode>(5, {3, 4}, 4);
                        g.encoded(6, {1, 2}, 5);
                        g.op<AddPlainNode>(8, {5, 7}, 4);
                        // This second branch shares no node with the first. Its two new "SET_CI"
                        // nodes, 16 and 17, and node 15 make up the count of 3 for "reduced CI".
                        g.read(9, 1);
                        g.read(10, 1);
                        g.bsr(11, 9, 10, 5);
                        g.sel(12, 11, 0, 5);
                        g.sel(13, 11, 1, 5);
                        g.op<AddNode>(14, {12, 13}, 5);
                      },
                      1,
                      {"SET_CI (2) 1 2 @2", "BOOTSTRAP (3) 2 @5", "SET (4) @5 enc=5", "PMUL (5) 3 4 @4",
                       "EXTRACT_MTILE (6) Tensor ID: 6, Tile flat index: 0 @5", "ENCODE (7) 6 @5 enc=5",
                       "PADD (8) 5 7 @4", "BOOTSTRAPREAL (11) 9 10 @5", "SELECTOR (12) 11 @5", "SELECTOR (13) 11 @5",
                       "ADD (14) 12 13 @5"},
                      {"SET (4) @1 enc=1", "PMUL (5) 15 4 @0", "EXTRACT_MTILE (6) Tensor ID: 6, Tile flat index: 0 @0",
                       "ENCODE (7) 6 @0 enc=0", "PADD (8) 5 7 @0", "ADD (14) 16 17 @0", "SET_CI (15) 1 1 @1",
                       "SET_CI (16) 9 0 @0", "SET_CI (17) 10 0 @0"},
                      {"reduced CI: 3", "reduced ENCODE: 1", "reduced SET: 1", "removed BOOTSTRAP: 1",
                       "removed BOOTSTRAPREAL: 1", "removed SELECTOR: 2", "removed SET_CI: 1"}}),
    moveSetCICaseName);

// ---------------------------------------------------------------- failures

struct MoveSetCIErrorCase
{
  const char* name;
  std::function<void(HandGraph&)> build;
  int minChainIndexForBootstrapping;
  // Compared as a whole, so a trailing space in the message matters.
  std::string message;
};

void PrintTo(const MoveSetCIErrorCase& tc, std::ostream* os) { *os << tc.name; }

class MoveSetCIErrorTest : public testing::TestWithParam<MoveSetCIErrorCase>
{};

TEST_P(MoveSetCIErrorTest, RefusesAndClosesTheTimerSection)
{
  const MoveSetCIErrorCase& tc = GetParam();
  HandGraph g;
  tc.build(g);
  g.flush();
  // Remembered before the run, so that the check after the throw shows that no timer section
  // opened by the pass is left as the current one.
  OrvaneTimer::SectionInfo* const section = OrvaneTimer::current.load();
  CircuitOptimizerMoveSetCI pass(0, tc.minChainIndexForBootstrapping);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { pass.optimize(g.circuit); }), tc.message);
  EXPECT_EQ(OrvaneTimer::current.load(), section);
}

// MoveSetCIFakeNode answers a given gate name without being of that gate's class.
class MoveSetCIFakeNode final : public Node
{
public:
  MoveSetCIFakeNode(uint64_t id, const char* gateName) : Node(id), gate(gateName) {}
  void executeOp() override {}
  const char* getGateListName() const override { return gate; }
  int getNodeCategory() const override { return 4; }
  std::shared_ptr<Node> clone() const override { return std::make_shared<MoveSetCIFakeNode>(*this); }
  std::string getClassNameImpl() const override { return "MoveSetCIFakeNode"; }

private:
  // Holds the pointer, not a copy of the text, so the name must outlive the node and its clones.
  // The string literals passed in the cases do.
  const char* gate;
};

// Builds a circuit of one fake node. The gate name is one the pass expects a certain class for,
// and the run must end with an error that names that class.
std::function<void(HandGraph&)> moveSetCIFake(const char* gate)
{
  return [gate](HandGraph& g) { g.add(std::make_shared<MoveSetCIFakeNode>(1, gate), 0); };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MoveSetCIErrorTest,
    testing::Values(
        // Recorded at 2 for consumers that need 3 (three rescales follow).
        MoveSetCIErrorCase{"PlainInputWouldRise",
                           [](HandGraph& g) {
                             g.read(1, 5);
                             // Only the node is raised to 5; its values stay encoded at 2. The
                             // product thus still consumes 5 - 4 = 1, and with one level for each
                             // of the two rescales the plaintext is needed at 3.
                             g.set(2, {{1, 0}}, 2)->setChainIndex(5);
                             g.op<MulPlainNode>(3, {1, 2}, 4);
                             g.op<RescNode>(4, {3}, 3);
                             g.op<RescNode>(5, {4}, 2);
                           },
                           0, "Unexpected rise in chain index due to optimization"},
        // A kept bootstrap needs its input at the floor 3; the input carries 2.
        MoveSetCIErrorCase{"InputCiphertextBelowNeed",
                           [](HandGraph& g) {
                             g.read(1, 2);
                             g.op<BootstrapNode>(2, {1}, 6);
                             // Four rescales at 5, 4, 3 and 2 make the output needed at 4, above
                             // the floor of 3, which is what keeps the bootstrap.
                             for (uint64_t id = 3; id <= 6; ++id)
                               g.op<RescNode>(id, {id - 1}, 8 - static_cast<int>(id));
                           },
                           3, "Unexpected rise in chain index due to optimization"},
        MoveSetCIErrorCase{"RiseOfChainIndex",
                           [](HandGraph& g) {
                             g.read(1, 3);
                             // The consumption would be 3 - 4 = -1, and a negative value is
                             // refused.
                             g.op<NegNode>(2, {1}, 4);
                           },
                           0, "Unexpected rise of CI "},
        MoveSetCIErrorCase{"SetOfAnotherClass", moveSetCIFake("SET"), 0, "expecting InputPtxtNode"},
        MoveSetCIErrorCase{"EncodeOfAnotherClass", moveSetCIFake("ENCODE"), 0, "expecting EncodeNode"},
        MoveSetCIErrorCase{"ReadOfAnotherClass", moveSetCIFake("READ"), 0, "expecting InputCtxtNode"}),
    [](const testing::TestParamInfo<MoveSetCIErrorCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- single steps

TEST(MoveSetCIUnitTest, InsertedSetCIKeepsOneConsumerEntryPerOperandPosition)
{
  HandGraph g;
  std::shared_ptr<Node> x = g.read(1, 3);
  std::shared_ptr<Node> mul = g.op<MulNode>(2, {1, 1}, 2);
  // Set to differ from the node's id, so that the check below shows the new node taking over its
  // consumer's execution index.
  mul->setExecutionIndex(9);
  g.flush();
  CircuitOptimizerMoveSetCI pass(0, 0);
  std::shared_ptr<Node> setCI = pass.addSetCINode(g.circuit, x, mul, 1);
  // The product reads the new node at one position and x at the other: x still lists it once.
  EXPECT_EQ(setCI->getId(), 3U);
  // One call rewires one operand position, here the last one, even though both read the same node.
  EXPECT_EQ(mul->getInputIds(), (GraphIds{1, 3}));
  EXPECT_EQ(graphConsumerIds(*x), (GraphIds{2, 3}));
  EXPECT_EQ(graphConsumerIds(*setCI), GraphIds{2});
  EXPECT_EQ(setCI->getChainIndex(), 1);
  EXPECT_EQ(setCI->getExecutionIndex(), 9);
  EXPECT_EQ(std::static_pointer_cast<SetCINode>(setCI)->getParam(), 1);
  expectConsistentEdges(g.circuit);
}

TEST(MoveSetCIUnitTest, VerboseTraces)
{
  HandGraph g;
  g.read(1, 5);
  // The product's consumption counts with this node still in place: 4 - 3 = 1. Measured after the
  // removal it would be 5 - 3 = 2, and the traces below would show a target of 2 instead of 1.
  g.setCI(2, 1, 4);
  g.set(3, {{1, 0}}, 5);
  g.op<MulPlainNode>(4, {2, 3}, 3);
  g.flush();
  // Level 3 adds the phase lines and one line per changed node to the summary that level 1 prints.
  CircuitOptimizerMoveSetCI pass(3, 0);
  EXPECT_EQ(runPassCapturing(pass, g.circuit), "Circuit optimization: Move Set CI\n"
                                               "Circuit optimization: Going up\n"
                                               "Removing SET_CI (2)\n"
                                               "Circuit optimization: Going down\n"
                                               "Adding SetCI(5) 1 node between 1 and 4\n"
                                               "Lowering chain index of plain input (3) from 5 to 1\n"
                                               "Circuit optimization: Move Set CI - \n"
                                               "Circuit optimization:   reduced CI: 1\n"
                                               "Circuit optimization:   reduced SET: 1\n"
                                               "Circuit optimization:   removed SET_CI: 1\n");
}

TEST(MoveSetCIUnitTest, ReadLookupsCreateZeroAndStrictOnesThrow)
{
  HandGraph g;
  g.read(1, 2);
  g.op<RescNode>(2, {1}, 1);
  g.flush();
  CircuitOptimizerMoveSetCI pass(0, 0);
  // Left empty on purpose: the downward pass runs here without the upward pass before it, so no
  // need has been recorded for either node.
  CircuitOptimizerMoveSetCI::NodeValues needs;
  CircuitOptimizerMoveSetCI::NodeValues depths;
  CircuitOptimizerMoveSetCI::NamedCounters counters;
  // The input's need is read as 0; the operation's need is looked up strictly.
  EXPECT_THROW(pass.downwardPass(g.circuit, needs, depths, counters), std::out_of_range);
  // The entry was created before the throw; otherwise this strict lookup would throw as well.
  EXPECT_EQ(needs.at(1), 0);
}

TEST(MoveSetCIUnitTest, PlainValuesSharedWithACopyAreCopiedBeforeLowering)
{
  HandGraph g;
  g.read(1, 5);
  auto set = g.set(2, {{1, 0}}, 5);
  g.op<MulPlainNode>(3, {1, 2}, 4);
  g.flush();
  // Must be made before the pass runs, so that both circuits start from the same plaintext values.
  const Circuit copy(g.circuit);
  CircuitOptimizerMoveSetCI pass(0, 0);
  pass.optimize(g.circuit);
  // The product consumes 5 - 4 = 1, so the values drop to 1. The handle from before the run sees
  // this, while the node with the same id in the copy keeps 5.
  EXPECT_EQ(std::as_const(*set).getRawValues().ci, 1);
  const auto copied = std::dynamic_pointer_cast<const InputPtxtNode>(copy.getNodeById(2));
  EXPECT_EQ(copied->getRawValues().ci, 5);
}

} // namespace
