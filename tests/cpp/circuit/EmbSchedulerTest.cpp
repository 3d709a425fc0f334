// The embarrassingly parallel scheduler: pieces of marked groups dealt round-robin over the
// eligible workers, the preference and fill passes, its errors.

#include "SchedulerTestUtils.h"
#include "circuit/nodes/OperationNodes.h"
#include "circuit/schedulers/EmbarrassinglyParallelScheduler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

using circuit::Circuit;
using circuit::EmbarrassinglyParallelScheduler;
using circuit::Schedule;
using circuit::WorkerMetadata;

const WorkerMetadata EMB_GPU0{DEVICE_GPU, 0, 1000};
const WorkerMetadata EMB_GPU1{DEVICE_GPU, 1, 1000};
WorkerMetadata embCpu(int i) { return {DEVICE_CPU, i, 1000}; }

const std::string EMB_GROUP = "embarrassingly parallel #1";

// READ 1 outside the group; six pieces inside it, piece k being NEG 10k+10 of READ 1 and SQ 10k+11
// of the NEG (so the pieces are joined only through READ 1, outside the group); a chain of ADDs
// outside the group sums the pieces.
struct EmbSixPieces
{
  Circuit c;
  std::vector<std::vector<uint64_t>> pieces;
  std::vector<uint64_t> outside;

  EmbSixPieces()
  {
    SchedCircuitBuilder b(c);
    b.add(graphRead(1));
    outside.push_back(1);
    for (uint64_t k = 0; k < 6; ++k) {
      const uint64_t neg = 10 * k + 10, sq = neg + 1;
      b.add(graphOp<circuit::NegNode>(neg, {1}), {EMB_GROUP});
      b.add(graphOp<circuit::SquareNode>(sq, {neg}), {EMB_GROUP});
      pieces.push_back({neg, sq});
    }
    uint64_t acc = pieces[0][1];
    for (uint64_t k = 1; k < 6; ++k) {
      const uint64_t sum = 100 + k;
      b.add(graphOp(sum, {acc, pieces[k][1]}));
      outside.push_back(sum);
      acc = sum;
    }
    b.finish();
  }
};

TEST(EmbSchedulerTest, PiecesAreDealtRoundRobinOverTheEligibleWorkers)
{
  struct Case
  {
    const char* name;
    std::vector<WorkerMetadata> workers;
    std::vector<int> pieceWorkers;
  };
  const Case cases[] = {
      {"GPU 0 and CPU 0: one eligible worker, nothing spread", {EMB_GPU0, embCpu(0)}, {0, 0, 0, 0, 0, 0}},
      {"one CPU worker", {embCpu(0)}, {0, 0, 0, 0, 0, 0}},
      {"four CPUs", {embCpu(0), embCpu(1), embCpu(2), embCpu(3)}, {0, 1, 2, 3, 0, 1}},
      {"GPU 0, CPU 0, CPU 1: the pieces alternate", {EMB_GPU0, embCpu(0), embCpu(1)}, {1, 2, 1, 2, 1, 2}},
      {"GPU 1 is eligible", {EMB_GPU0, EMB_GPU1, embCpu(0)}, {1, 2, 1, 2, 1, 2}},
      {"eight CPUs, six pieces",
       {embCpu(0), embCpu(1), embCpu(2), embCpu(3), embCpu(4), embCpu(5), embCpu(6), embCpu(7)},
       {0, 1, 2, 3, 4, 5}},
  };
  EmbSixPieces f;
  const std::vector<uint64_t> topo = graphIds(f.c.getNodesInTopologicalOrder());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Schedule s;
    EmbarrassinglyParallelScheduler().compute(s, f.c, tc.workers);
    EXPECT_EQ(schedCheckLists(s), "");
    const std::map<uint64_t, int> workerOf = schedWorkerOf(s);
    for (size_t k = 0; k < f.pieces.size(); ++k)
      for (uint64_t id : f.pieces[k])
        EXPECT_EQ(workerOf.at(id), tc.pieceWorkers[k]) << "piece " << k << " node " << id;
    for (uint64_t id : f.outside)
      EXPECT_EQ(workerOf.at(id), 0) << id;
    // Each list follows the global topological order; every node runs with worker 0's device.
    for (const auto& list : s.workerAssignments) {
      std::vector<uint64_t> expected;
      for (uint64_t id : topo)
        if (std::find(list.begin(), list.end(), id) != list.end())
          expected.push_back(id);
      EXPECT_EQ(list, expected);
    }
    for (const auto& node : s.circuit.getNodes())
      EXPECT_EQ(node->getExecutingDevice(), std::optional<Device>(tc.workers[0].getDevice())) << node->getId();
    EXPECT_EQ(s.preRunWorkerAssignments, std::vector<std::vector<uint64_t>>(tc.workers.size()));
  }
}

TEST(EmbSchedulerTest, GroupsPiecesAndNames)
{
  // Group A ("embarrassingly parallel #2"): one connected piece READ 1 -> NEG 2 -> SQ 3 plus
  // ADD 4 (2, 3). Group B ("embarrassingly parallel #3"): two pieces NEG 5 (1) and NEG 6 (1).
  // Group C ("activation #1", not a block of that kind): NEG 7 and NEG 8. Each marked group
  // starts anew with the first eligible worker.
  Circuit c;
  SchedCircuitBuilder b(c);
  const std::string a = "embarrassingly parallel #2", bb = "embarrassingly parallel #3", other = "activation #1";
  b.add(graphRead(1), {a});
  b.add(graphOp<circuit::NegNode>(2, {1}), {a});
  b.add(graphOp<circuit::SquareNode>(3, {2}), {a});
  b.add(graphOp(4, {2, 3}), {a});
  b.add(graphOp<circuit::NegNode>(5, {1}), {bb});
  b.add(graphOp<circuit::NegNode>(6, {1}), {bb});
  b.add(graphOp<circuit::NegNode>(7, {1}), {other});
  b.add(graphOp<circuit::NegNode>(8, {1}), {other});
  b.finish();

  EmbarrassinglyParallelScheduler emb;
  const auto components = emb.getConnectedComponents(c, c.getNodeIdsByGroup().at(a));
  ASSERT_EQ(components.size(), 1u);
  EXPECT_EQ(components[0].size(), 4u);
  const auto twoPieces = emb.getConnectedComponents(c, {5, 6, 7});
  ASSERT_EQ(twoPieces.size(), 3u) << "joined only through READ 1, outside the set";
  EXPECT_EQ((*twoPieces[0].begin())->getId(), 5u);
  EXPECT_EQ((*twoPieces[2].begin())->getId(), 7u);
  EXPECT_EQ(emb.getConnectedComponents(c, {}).size(), 0u);
  const std::string err = errorOf<std::runtime_error>([&] { emb.getConnectedComponents(c, {1, 99}); });
  EXPECT_EQ(err, "Could not find node with id 99");

  Schedule s;
  emb.compute(s, c, {embCpu(0), embCpu(1), embCpu(2)});
  EXPECT_EQ(s.workerAssignments, (std::vector<std::vector<uint64_t>>{{1, 2, 3, 4, 5, 7, 8}, {6}, {}}));
  EXPECT_EQ(schedCheckLists(s), "");
}

TEST(EmbSchedulerTest, NodeInTwoMarkedGroupsIsRefused)
{
  Circuit c;
  SchedCircuitBuilder b(c);
  b.add(graphRead(1));
  b.add(graphOp<circuit::NegNode>(2, {1}), {"embarrassingly parallel A", "embarrassingly parallel B"});
  b.add(graphOp<circuit::NegNode>(3, {1}), {"embarrassingly parallel A"});
  b.finish();
  Schedule s;
  const std::string err = errorOf<std::runtime_error>([&] {
    EmbarrassinglyParallelScheduler().compute(s, c, {embCpu(0), embCpu(1)});
  });
  EXPECT_EQ(err, "Node 2 appears in 2 embarrassingly parallel groups");
  EXPECT_EQ(s.workerAssignments, std::vector<std::vector<uint64_t>>(2)) << "lists are filled only afterwards";
}

TEST(EmbSchedulerTest, WorkerPreferenceCountsExternalInputsFewestFirst)
{
  // READ 1..3 outside the component; the component NEG 4 (1), ADD 5 (4, 2), ADD 6 (5, 3),
  // ADD 7 (6, 3) (READ 3 counts once).
  Circuit c;
  SchedCircuitBuilder b(c);
  for (uint64_t id = 1; id <= 3; ++id)
    b.add(graphRead(id));
  b.add(graphOp<circuit::NegNode>(4, {1}));
  b.add(graphOp(5, {4, 2}));
  b.add(graphOp(6, {5, 3}));
  b.add(graphOp(7, {6, 3}));
  b.finish();
  Schedule s;
  s.workerMetadata = {embCpu(0), embCpu(1), embCpu(2), EMB_GPU0, embCpu(1)};
  EmbarrassinglyParallelScheduler::Component component;
  for (uint64_t id = 4; id <= 7; ++id)
    component.insert(c.getNodeById(id));

  struct Case
  {
    const char* name;
    std::optional<Device> d1, d2, d3;
    EmbarrassinglyParallelScheduler::WorkerPreference expected;
  };
  const Case cases[] = {
      {"no executing devices", {}, {}, {}, {}},
      {"equal counts by worker index", Device{DEVICE_CPU, 2}, Device{DEVICE_CPU, 1}, {}, {{1, 1}, {2, 1}}},
      {"fewest first", Device{DEVICE_CPU, 1}, Device{DEVICE_GPU, 0}, Device{DEVICE_GPU, 0}, {{1, 1}, {3, 2}}},
      {"the first worker of a device",
       Device{DEVICE_CPU, 1},
       Device{DEVICE_CPU, 0},
       Device{DEVICE_CPU, 1},
       {{0, 1}, {1, 2}}},
  };
  EmbarrassinglyParallelScheduler emb;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    c.getNodeById(1)->setExecutingDevice(tc.d1);
    c.getNodeById(2)->setExecutingDevice(tc.d2);
    c.getNodeById(3)->setExecutingDevice(tc.d3);
    EXPECT_EQ(emb.findWorkerPreference(s, component), tc.expected);
  }
  c.getNodeById(2)->setExecutingDevice(Device{DEVICE_GPU, 3});
  EXPECT_EQ(errorOf<std::runtime_error>([&] { emb.findWorkerPreference(s, component); }),
            "EmbarrassinglyParallelScheduler: invalid worker");
}

TEST(EmbSchedulerTest, FillPassPlacesExactlyThePiecesThatThePreferencePassLeft)
{
  // The six pieces all read READ 1, which already runs on CPU 1: the first two pieces take
  // worker 1's two turns by preference, the other four fill the remaining turns in order.
  EmbSixPieces f;
  f.c.getNodeById(1)->setExecutingDevice(Device{DEVICE_CPU, 1});
  Schedule s;
  EmbarrassinglyParallelScheduler emb;
  emb.compute(s, f.c, {embCpu(0), embCpu(1), embCpu(2)});
  EXPECT_EQ(schedCheckLists(s), "");
  const std::map<uint64_t, int> workerOf = schedWorkerOf(s);
  const std::vector<int> expected = {1, 1, 0, 2, 0, 2};
  for (size_t k = 0; k < f.pieces.size(); ++k)
    EXPECT_EQ(workerOf.at(f.pieces[k][0]), expected[k]) << "piece " << k;

  // Scheduling the scheduled circuit again (every node carries worker 0's device): every piece
  // prefers worker 0, which has two turns; the rest fill in order.
  Schedule again;
  emb.compute(again, s.circuit, {embCpu(0), embCpu(1), embCpu(2)});
  EXPECT_EQ(schedCheckLists(again), "");
  const std::map<uint64_t, int> workerAgain = schedWorkerOf(again);
  const std::vector<int> expectedAgain = {0, 0, 1, 2, 1, 2};
  for (size_t k = 0; k < f.pieces.size(); ++k)
    EXPECT_EQ(workerAgain.at(f.pieces[k][0]), expectedAgain[k]) << "piece " << k;
}

TEST(EmbSchedulerTest, EveryComputationForgetsTheNodesOfTheLastOne)
{
  EmbSixPieces f;
  EmbarrassinglyParallelScheduler emb;
  std::weak_ptr<circuit::Node> old;
  {
    Schedule s;
    emb.compute(s, f.c, {embCpu(0), embCpu(1)});
    EXPECT_EQ(emb.getNodeToWorker().size(), 12u);
    old = s.circuit.getNodeById(f.pieces[0][0]);
  }
  Schedule s2;
  emb.compute(s2, f.c, {embCpu(0), embCpu(1)});
  EXPECT_EQ(emb.getNodeToWorker().size(), 12u);
  EXPECT_TRUE(old.expired()) << "the scheduler keeps a node of an earlier computation alive";
  for (const auto& [node, worker] : emb.getNodeToWorker())
    EXPECT_EQ(node, s2.circuit.getNodeById(node->getId()));
}

} // namespace
} // namespace orvane::test
