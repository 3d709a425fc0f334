/*
 * Checks two static helpers of the optimizer base on hand-built graphs: the levels a node
 * consumes, and the highest need among its consumers.
 */
#include "OptimizerTestUtils.h"
#include "circuit/optimizer/CircuitOptimizer.h"
#include "common/ErrorText.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

using namespace orvane;
using namespace orvane::circuit;
using namespace orvane::test;

namespace {

TEST(OptimizerBaseTest, NodeDepthConsumption)
{
  HandGraph g;
  g.read(1, 5);
  g.read(2, 3);
  g.setCI(3, 1, 2);
  g.op<AddNode>(4, {1, 2}, 2);
  // Goes from 3 up to 7, which would be a refused rise for an ordinary operation.
  g.op<BootstrapNode>(5, {2}, 7);
  g.bsr(6, 1, 2, 7);
  g.op<NegNode>(7, {2}, 4);
  g.op<MulNode>(8, {2, 1}, 3);
  g.flush();
  struct Row
  {
    uint64_t id;
    int expected;
  };
  // Inputs, "SET_CI" and bootstraps consume nothing; otherwise the lowest input minus the node.
  for (const Row& row : {Row{1, 0}, Row{3, 0}, Row{4, 1}, Row{5, 0}, Row{6, 0}, Row{8, 0}})
    EXPECT_EQ(CircuitOptimizer::getNodeDepthConsumption(g.circuit.getNodeById(row.id)), row.expected) << row.id;
  // Node 7 would consume 3 - 4 = -1.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { CircuitOptimizer::getNodeDepthConsumption(g.circuit.getNodeById(7)); }),
            "Unexpected rise of CI ");
}

TEST(OptimizerBaseTest, MaxConsumerNeeds)
{
  HandGraph g;
  g.read(1, 5);
  g.op<NegNode>(2, {1}, 5);
  g.op<NegNode>(3, {1}, 5);
  g.op<AddNode>(4, {2, 2}, 5);
  g.flush();
  std::map<uint64_t, int> needs{{2, 3}, {3, 1}, {4, -2}};
  EXPECT_EQ(CircuitOptimizer::getMaxConsumerNeeds(g.circuit.getNodeById(1), needs), 3);
  // The result starts at 0: never negative, 0 without consumers.
  EXPECT_EQ(CircuitOptimizer::getMaxConsumerNeeds(g.circuit.getNodeById(2), needs), 0);
  // The node's own need of -2 plays no part.
  EXPECT_EQ(CircuitOptimizer::getMaxConsumerNeeds(g.circuit.getNodeById(4), needs), 0);
  // Each consumer must have an entry; a missing one throws instead of counting as 0.
  needs.erase(3);
  EXPECT_THROW(CircuitOptimizer::getMaxConsumerNeeds(g.circuit.getNodeById(1), needs), std::out_of_range);
}

} // namespace
