#include "CircuitTestUtils.h"
#include "circuit/nodes/InputCtxtNode.h"
#include "circuit/nodes/OperationNodes.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace orvane::test {
namespace {

using namespace orvane::circuit;

// Runs nodes on worker threads the way the runner's workers will: each worker takes its nodes
// in order, waits until a node's pending inputs read zero, then executes it. Nodes coordinate
// only through their atomic counters.
void runOnWorkers(const std::vector<std::vector<std::shared_ptr<Node>>>& lists)
{
  std::vector<std::thread> workers;
  for (const auto& list : lists)
    workers.emplace_back([&list] {
      for (const auto& n : list) {
        while (n->getNumPendingInputs() != 0)
          std::this_thread::yield();
        n->execute();
      }
    });
  for (auto& w : workers)
    w.join();
}

TEST(NodeConcurrencyTest, ATreeRunsOnFourWorkersAgainAndAgain)
{
  constexpr int WORKERS = 4;
  auto he = circuitMockup(8, 6);
  Encoder enc(*he);
  NodeSet set;
  std::vector<std::shared_ptr<InputCtxtNode>> leaves;
  for (uint64_t id = 1; id <= 8; ++id)
    leaves.push_back(set.add(std::make_shared<InputCtxtNode>(id)));
  leaves[7]->setReuseParams(true); // a parameter: set once, kept across runs
  // Leaf 1 is also read by node 13, so it is shared or copied depending on who comes last.
  const std::vector<std::pair<uint64_t, std::vector<uint64_t>>> adds = {
      {9, {1, 2}}, {10, {3, 4}}, {11, {5, 6}}, {12, {7, 8}}, {14, {10, 11}}, {15, {12, 13}}, {16, {14, 15}}};
  for (const auto& [id, inputs] : adds) {
    if (id == 14)
      set.add(withInputs(std::make_shared<SubNode>(13), {9, 1})); // (1 + 2) - 1
    set.add(withInputs(std::make_shared<AddNode>(id), inputs));
  }
  auto out = set.add(withInputs(std::make_shared<OutputNode>(17), {16}));

  std::vector<std::vector<std::shared_ptr<Node>>> lists(WORKERS);
  set.prepare({he.get(), nullptr});
  for (const auto& n : set.getOrder()) {
    const int w = static_cast<int>(n->getId() % WORKERS);
    n->setExecutingDevice(Device(DEVICE_CPU, w));
    lists[w].push_back(n);
  }
  auto param = std::make_shared<CTile>(*he);
  enc.encodeEncrypt(*param, std::vector<double>{8}, -1);
  leaves[7]->initOutput(param);

  for (int run = 0; run < 30; ++run) {
    SCOPED_TRACE(run);
    for (int i = 0; i < 7; ++i) {
      auto c = std::make_shared<CTile>(*he);
      enc.encodeEncrypt(*c, std::vector<double>{double(i + 1) * (run + 1)}, -1);
      leaves[i]->initOutput(c);
    }
    runOnWorkers(lists);
    // Leaves 2..7 scaled by the run (leaf 1 cancels in (1 + 2) - 1), plus the parameter 8.
    const double expected = 27.0 * (run + 1) + 8;
    ASSERT_EQ(enc.decryptDecodeDouble(dynamic_cast<const CTile&>(*out->getOutput()))[0], expected);
    for (const auto& n : set.getOrder()) {
      const NodeState expectedState = n == out || n == leaves[7] ? NODE_STATE_READY : NODE_STATE_RETIRED;
      ASSERT_EQ(n->getState(), expectedState) << n->getId();
    }
    EXPECT_EQ(enc.decryptDecodeDouble(*param)[0], 8);
    set.clearAfterRun();
  }
}

} // namespace
} // namespace orvane::test
