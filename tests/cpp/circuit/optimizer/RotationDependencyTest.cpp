/*
 * Checks, on small hand-built graphs, how the rotation pass rewires several rotations of one
 * source into chains of power-of-two steps. The parameterised test compares gate lines taken
 * before and after the pass, then walks each rotation back to the source to confirm its total
 * offset. The unit tests pin the pieces behind this: the set of supported steps, the signature of
 * a rotation set, the cache of dependency maps and the exact printed text. The pass rewrites the
 * circuit in place and learns the slot count only in optimize(), so snapshots come before that
 * call and step queries after it.
 */
#include "OptimizerTestUtils.h"
#include "circuit/optimizer/CircuitOptimizerRotationDependency.h"
#include "common/ErrorText.h"
#include "hebase/utils/AssertError.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace orvane;
using namespace orvane::circuit;
using namespace orvane::test;

namespace {

// One rotation case: slot count, the offsets of the rotations of one source "READ" (1), the
// rotations being nodes 2, 3, ... in that order, the gate-list change and the added count.
struct RotationCase
{
  const char* name;
  int slots;
  // The offset at index i belongs to node i + 2, because node 1 is the source.
  std::vector<int> offsets;
  // A gate line reads id, input id, step: "ROTATE (4) 1 3" is node 4 rotating node 1 by 3. If it
  // becomes "ROTATE (4) 2 2" and node 2 rotates by 1, the total is still 3.
  std::vector<std::string> removed;
  std::vector<std::string> added;
  // Equals the number of rotations given a new input, so it matches the sizes of removed and
  // added.
  int dependencies;
};

// GoogleTest finds this by argument-dependent lookup and shows the case name in failure messages.
void PrintTo(const RotationCase& tc, std::ostream* os) { *os << tc.name; }

class RotationDependencyTest : public testing::TestWithParam<RotationCase>
{};

TEST_P(RotationDependencyTest, ChainsRotationsOfOneSource)
{
  const RotationCase& tc = GetParam();
  HandGraph g(tc.slots);
  g.read(1, 2);
  uint64_t id = 2;
  for (int offset : tc.offsets)
    g.rot(id++, 1, offset, 2);
  g.flush();
  // Must be taken before the pass runs, since the circuit is changed in place.
  const auto before = gateLines(g.circuit);
  CircuitOptimizerRotationDependency pass(1);
  EXPECT_EQ(runPassCapturing(pass, g.circuit), "Circuit optimization: Rotation dependencies - added " +
                                                   std::to_string(tc.dependencies) + " dependencies\n");
  const GateDiff diff = gateDiff(before, gateLines(g.circuit));
  EXPECT_EQ(diff.removed, tc.removed);
  EXPECT_EQ(diff.added, tc.added);
  expectConsistentEdges(g.circuit);
  // Every rotation still rotates the source by its offset in total, and steps are supported.
  for (uint64_t r = 2; r < id; ++r) {
    int total = 0;
    std::shared_ptr<Node> node = g.circuit.getNodeById(r);
    // Every node on the way up must be a rotation, as the cast is unchecked. For offsets 1, 3, 7,
    // node 4 leads to 3 and then 2, giving 4 + 2 + 1 = 7.
    while (node->getId() != 1) {
      total += std::static_pointer_cast<RotateNode>(node)->getParam();
      node = node->getInputs().at(0);
    }
    // Totals need to agree only modulo the slot count. With 16 slots, offset 13 becomes 1 followed
    // by -4, a total of -3, and -3 - 13 = -16 counts as equal.
    EXPECT_EQ(((total - tc.offsets[r - 2]) % tc.slots + tc.slots) % tc.slots, 0) << r;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RotationDependencyTest,
    testing::Values(
        RotationCase{"Slots8Offsets123", 8, {1, 2, 3}, {"ROTATE (4) 1 3"}, {"ROTATE (4) 2 2"}, 1},
        RotationCase{"Slots16Offsets137",
                     16,
                     {1, 3, 7},
                     {"ROTATE (3) 1 3", "ROTATE (4) 1 7"},
                     {"ROTATE (3) 2 2", "ROTATE (4) 3 4"},
                     2},
        // Nothing is reachable from the source through needed offsets: 3 is taken directly.
        RotationCase{"Slots16Offsets356",
                     16,
                     {3, 5, 6},
                     {"ROTATE (3) 1 5", "ROTATE (4) 1 6"},
                     {"ROTATE (3) 2 2", "ROTATE (4) 3 1"},
                     2},
        // 13 is reached from 1 (step -4) before it is reached from 14.
        RotationCase{"Slots16Offsets1_13_14", 16, {1, 13, 14}, {"ROTATE (3) 1 13"}, {"ROTATE (3) 2 -4"}, 1},
        RotationCase{"TwoOffsetsOnly", 16, {1, 3}, {}, {}, 0},
        RotationCase{"SameOffsetTwiceAndAnother", 16, {1, 1, 3}, {}, {}, 0},
        // -1 and 15 are one key: only the later rotation takes part, the earlier stays as it is.
        RotationCase{"MinusOneAndFifteenShareAKey", 16, {-1, 15, 1, 3}, {"ROTATE (5) 1 3"}, {"ROTATE (5) 4 2"}, 1},
        // A multiple of the slot count counts towards three but is displaced by the source.
        RotationCase{"MultipleOfSlotCountNeverRewritten", 8, {8, 1, 3}, {"ROTATE (4) 1 3"}, {"ROTATE (4) 3 2"}, 1},
        RotationCase{"NegativeOffsetsNormalised", 8, {-1, -2, -3}, {"ROTATE (4) 1 -3"}, {"ROTATE (4) 3 -1"}, 1}),
    [](const testing::TestParamInfo<RotationCase>& info) { return std::string(info.param.name); });

TEST(RotationDependencyUnitTest, SupportedOffsets)
{
  struct Row
  {
    int slots;
    std::set<int32_t> expected;
  };
  // In these rows positive powers of two go up to half the slot count and negative ones stay below
  // half. With 8 slots, -4 is absent because it is the same rotation as 4; with 12, 8 is absent
  // because it equals -4.
  for (const Row& row :
       {Row{8, {-2, -1, 1, 2, 4}}, Row{12, {-4, -2, -1, 1, 2, 4}}, Row{16, {-4, -2, -1, 1, 2, 4, 8}}, Row{2, {1}}}) {
    HandGraph g(row.slots);
    g.flush();
    CircuitOptimizerRotationDependency pass(0);
    // Run on an empty circuit only to give the pass its slot count; setSupportedOffsets() throws
    // without it.
    pass.optimize(g.circuit);
    pass.setSupportedOffsets();
    EXPECT_EQ(pass.getSupportedOffsets(), row.expected) << row.slots;
  }
}

TEST(RotationDependencyUnitTest, SupportedOffsetsNeedTheSlotCount)
{
  CircuitOptimizerRotationDependency pass(0);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { pass.setSupportedOffsets(); }),
            "Expecting slotCount field to be set by optimize()");
}

TEST(RotationDependencyUnitTest, RotationSetSignatures)
{
  struct Row
  {
    std::vector<int32_t> keys;
    const char* expected;
  };
  CircuitOptimizerRotationDependency pass(0);
  // Consecutive offsets fold into a range and 0 is dropped, so the empty set and {0} both give
  // ",0". A leading comma appears when the set forms a single group, as in ",1-3" against "1-2,4".
  for (const Row& row : {Row{{1, 2, 3}, ",1-3"}, Row{{1, 2, 4}, "1-2,4"}, Row{{2, 5, 9}, "2,5,9"}, Row{{5}, ",5"},
                         Row{{}, ",0"}, Row{{0}, ",0"}, Row{{0, 1, 2, 4, 6, 7}, "1-2,4,6-7"}}) {
    CircuitOptimizerRotationDependency::Rotations rotations;
    // Null nodes are enough, as the signature depends on the offsets alone.
    for (int32_t k : row.keys)
      rotations[k] = nullptr;
    EXPECT_EQ(pass.getRotationSetSignature(rotations), row.expected);
  }
}

TEST(RotationDependencyUnitTest, SecondSourceReusesTheCachedMap)
{
  HandGraph g(16);
  g.read(1, 2);
  g.read(2, 2);
  g.rot(3, 1, 1, 2);
  g.rot(4, 1, 2, 2);
  g.rot(5, 1, 3, 2);
  g.rot(6, 2, 1, 2);
  g.rot(7, 2, 2, 2);
  g.rot(8, 2, 3, 2);
  g.flush();
  CircuitOptimizerRotationDependency pass(3);
  EXPECT_EQ(runPassCapturing(pass, g.circuit), "Circuit optimization: Rotation dependencies\n"
                                               "Computing rotation dependency for ,1-3\n"
                                               "Changing rotation input: ROTATE (5)/3 = ROTATE (3)/1 << 2\n"
                                               "Computing rotation dependency for ,1-3\n"
                                               "Changing rotation input: ROTATE (8)/3 = ROTATE (6)/1 << 2\n"
                                               "Circuit optimization: Rotation dependencies - added 2 dependencies\n");
  // Both sources have offsets 1, 2 and 3, hence one signature and one map. The "Computing" line is
  // printed for each source even so, which leaves the cache size as the evidence of reuse.
  EXPECT_EQ(pass.getDependencyMapCache().size(), 1U);
}

TEST(RotationDependencyUnitTest, RotationsRelinkedOntoARotationTakePartAtItsVisit)
{
  // Offsets 1, 2, 3, 5 of the source: 3 and 5 move onto the rotation by 1 (steps 2 and 4). That
  // rotation, rotated by 6 in the recording, then has three rotation consumers (2, 4, 6) when it
  // is visited, and the one by 6 moves onto the one by 2.
  HandGraph g(16);
  g.read(1, 2);
  g.rot(2, 1, 1, 2);
  g.rot(3, 1, 2, 2);
  g.rot(4, 1, 3, 2);
  g.rot(5, 1, 5, 2);
  g.rot(6, 2, 6, 2);
  g.flush();
  CircuitOptimizerRotationDependency pass(1);
  EXPECT_EQ(runPassCapturing(pass, g.circuit), "Circuit optimization: Rotation dependencies - added 3 dependencies\n");
  const auto rotation = [&](uint64_t id) { return std::static_pointer_cast<RotateNode>(g.circuit.getNodeById(id)); };
  EXPECT_EQ(rotation(4)->getInputIds(), GraphIds{2});
  EXPECT_EQ(rotation(4)->getParam(), 2);
  EXPECT_EQ(rotation(5)->getInputIds(), GraphIds{2});
  EXPECT_EQ(rotation(5)->getParam(), 4);
  // Seen from node 2, node 4 rotates by 2, so a further step of 4 gives the recorded 6.
  EXPECT_EQ(rotation(6)->getInputIds(), GraphIds{4});
  EXPECT_EQ(rotation(6)->getParam(), 4);
  // One map is for the source's offsets 1, 2, 3, 5, the other for the offsets 2, 4, 6 of node 2.
  EXPECT_EQ(pass.getDependencyMapCache().size(), 2U);
  expectConsistentEdges(g.circuit);
}

TEST(RotationDependencyUnitTest, NoRotationsPrintsZero)
{
  HandGraph g(16);
  g.read(1, 2);
  g.op<NegNode>(2, {1}, 2);
  g.flush();
  CircuitOptimizerRotationDependency pass(1);
  // The summary line is printed even when there is nothing to chain.
  EXPECT_EQ(runPassCapturing(pass, g.circuit), "Circuit optimization: Rotation dependencies - added 0 dependencies\n");
}

TEST(RotationDependencyUnitTest, ZeroSlotCountFailsBeforeAnyChange)
{
  HandGraph g(0);
  g.read(1, 2);
  g.rot(2, 1, 1, 2);
  g.flush();
  const auto before = gateLines(g.circuit);
  CircuitOptimizerRotationDependency pass(0);
  // Only a part of the message is matched, so the text around the failed condition may vary.
  EXPECT_NE(errorOf<assert_error>([&] { pass.optimize(g.circuit); }).find("modulus != 0"), std::string::npos);
  EXPECT_EQ(gateLines(g.circuit), before);
}

TEST(RotationDependencyUnitTest, PrintsTheCachedMaps)
{
  HandGraph g(16);
  g.read(1, 2);
  g.rot(2, 1, 1, 2);
  g.rot(3, 1, 3, 2);
  g.rot(4, 1, 14, 2);
  g.flush();
  CircuitOptimizerRotationDependency pass(0);
  pass.optimize(g.circuit);
  // Capture starts after optimize(), so only the map's own text is compared.
  testing::internal::CaptureStdout();
  pass.printRotationDependencyMap();
  // Each row shows an offset in binary and decimal, then the offset it is reached from and the
  // step: 3 is 1 rotated by 2. Offsets 1 and 14 come straight from the source, shown as 0; 14 is
  // -2 with 16 slots.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Rotation dependency map:\n"
                                                    "Rotation dependency map for 1,3,14:\n"
                                                    "0000000000( 0) = 0000000000( 0)\n"
                                                    "0000000001( 1) = 0000000000( 0)\n"
                                                    "0000000011( 3) = 0000000001( 1)<<2\n"
                                                    "0000001110(14) = 0000000000( 0)\n");
}

} // namespace
