// The MTile-on-CPU scheduler: MTiles on the CPU tracks in turn, their encodes with them on the
// GPU worker, the tracks' limits and quotas, the barriers that keep them, and the refusals.

#include "SchedulerTestUtils.h"
#include "circuit/nodes/EncodeNode.h"
#include "circuit/nodes/ExtractMTileNode.h"
#include "circuit/nodes/OperationNodes.h"
#include "circuit/schedulers/BuildMtileOnCpuScheduler.h"
#include "hebase/utils/AssertError.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

using circuit::BuildMtileOnCpuScheduler;
using circuit::Circuit;
using circuit::Schedule;
using circuit::WorkerMetadata;

constexpr int MTILE_SLOTS = 16;
// A slot takes 16 bytes, so an MTile of this size is 16 * 16 = 256 bytes.
constexpr int64_t MTILE_BYTES = MTILE_SLOTS * 16;

WorkerMetadata mtileGpu(int i = 0) { return {DEVICE_GPU, i, 1000}; }
// Memory is given as a count of MTiles, so the number passed here becomes the track's mtileLimit:
// mtileCpu(0, 20) has 20 * 256 = 5120 bytes and a limit of 20.
WorkerMetadata mtileCpu(int i, int64_t mtiles = 100) { return {DEVICE_CPU, i, mtiles * MTILE_BYTES}; }

// READ 1; then n MTiles: EXTRACT_MTILE 10k+10, its ENCODE 10k+11, PMUL 10k+12 of the running
// product (READ 1 first) and the encode. Returns the MTile ids and encode ids.
struct MtileChain
{
  Circuit c;
  std::vector<uint64_t> mtiles, encodes, products;

  explicit MtileChain(int n)
  {
    SchedCircuitBuilder b(c);
    b.add(graphRead(1));
    uint64_t acc = 1;
    for (int k = 0; k < n; ++k) {
      // Steps of ten keep the ids unique and let the tests compute one from another: k = 1 gives
      // MTile 20, its encode 21 and product 22, which reads 12 and 21.
      const uint64_t x = 10 * k + 10, e = x + 1, p = x + 2;
      b.add(std::make_shared<circuit::ExtractMTileNode>(x, 0, k));
      b.add(std::make_shared<circuit::EncodeNode>(e, x, 1));
      b.add(graphOp<circuit::MulPlainNode>(p, {acc, e}));
      mtiles.push_back(x);
      encodes.push_back(e);
      products.push_back(p);
      // Chaining the products gives each encode exactly one PMUL as consumer, which
      // BarriersKeepTheTrackWithinItsLimit relies on when it counts consumers.
      acc = p;
    }
    b.finish();
  }
};

// Keeps the ids whose node has the given gate name, in list order. Ids are looked up in c, so a
// list that holds barriers needs the schedule's circuit, not the caller's.
std::vector<uint64_t> mtileOnly(const std::vector<uint64_t>& list, const Circuit& c, const char* gate)
{
  std::vector<uint64_t> res;
  for (uint64_t id : list)
    if (std::strcmp(c.getNodeById(id)->getGateListName(), gate) == 0)
      res.push_back(id);
  return res;
}

TEST(MtileSchedulerTest, MtilesTakeTurnsOnTheCpusAndTheirEncodesRunWithThemOnTheGpu)
{
  MtileChain f(3);
  Schedule s;
  BuildMtileOnCpuScheduler sched(MTILE_SLOTS);
  // The GPU sits between the CPUs, so worker indexes and track indexes differ: track 0 is worker 0
  // and track 1 is worker 2.
  sched.compute(s, f.c, {mtileCpu(0), mtileGpu(), mtileCpu(1)});
  EXPECT_EQ(schedCheckLists(s), "");
  EXPECT_EQ(s.workerAssignments[0], (std::vector<uint64_t>{10, 30}));
  EXPECT_EQ(s.workerAssignments[2], (std::vector<uint64_t>{20}));
  // Each encode enters the GPU list at its MTile's position.
  const std::vector<uint64_t> topo = graphIds(f.c.getNodesInTopologicalOrder());
  std::vector<uint64_t> expectedGpu;
  for (uint64_t id : topo) {
    const char* gate = f.c.getNodeById(id)->getGateListName();
    // The encode id is the MTile id plus one by MtileChain's numbering. Encodes met at their own
    // place in the order are skipped, as they were already listed with their MTile.
    if (std::strcmp(gate, "EXTRACT_MTILE") == 0)
      expectedGpu.push_back(id + 1);
    else if (std::strcmp(gate, "ENCODE") != 0)
      expectedGpu.push_back(id);
  }
  EXPECT_EQ(s.workerAssignments[1], expectedGpu);
  for (const auto& node : s.circuit.getNodes()) {
    const bool mtile = std::strcmp(node->getGateListName(), "EXTRACT_MTILE") == 0;
    // The device carries the number from the worker's metadata, not its place in the worker list:
    // MTile 20 is assigned to worker 2 but runs on CPU 1.
    const Device expected = mtile ? Device{DEVICE_CPU, node->getId() == 20 ? 1 : 0} : Device{DEVICE_GPU, 0};
    EXPECT_EQ(node->getExecutingDevice(), std::optional<Device>(expected)) << node->getId();
  }
  EXPECT_EQ(sched.getGpuWorkerId(), 1u);
  EXPECT_EQ(sched.getNumCpus(), 2u);
  EXPECT_EQ(sched.getCurrentTrack(), 1u);
  EXPECT_EQ(sched.getTracks()[0].mtilesBuilt, 2u);
  EXPECT_EQ(sched.getTracks()[1].mtilesBuilt, 1u);
}

TEST(MtileSchedulerTest, BarriersKeepTheTrackWithinItsLimit)
{
  // Limit 20, quota 2 on the one CPU track: the 20th MTile adds a barrier on the encode of the
  // 2nd, the 22nd one on the encode of the 4th; each barrier runs on the CPU worker right after
  // the MTile that filled the track.
  MtileChain f(23);
  Schedule s;
  BuildMtileOnCpuScheduler sched(MTILE_SLOTS);
  sched.compute(s, f.c, {mtileGpu(), mtileCpu(0, 20)});
  EXPECT_EQ(sched.getTracks()[0].mtileLimit, 20u);
  EXPECT_EQ(sched.getTracks()[0].mtileQuota, 2u);
  EXPECT_EQ(schedCheckLists(s), "");
  EXPECT_EQ(s.circuit.getNumNodes(), f.c.getNumNodes() + 2);

  std::vector<uint64_t> expectedCpu;
  std::vector<std::pair<size_t, uint64_t>> barriers; // (position after MTile k, encode waited for)
  const std::vector<uint64_t>& cpu = s.workerAssignments[1];
  for (size_t i = 0; i < cpu.size(); ++i) {
    const auto node = s.circuit.getNodeById(cpu[i]);
    if (std::strcmp(node->getGateListName(), "BARRIER") != 0)
      continue;
    ASSERT_GT(i, 0u);
    // If the entry before the barrier is no MTile, find returns end and k is 23; the recorded
    // position 24 then fails the comparison below.
    const size_t k = std::find(f.mtiles.begin(), f.mtiles.end(), cpu[i - 1]) - f.mtiles.begin();
    ASSERT_EQ(node->getInputs().size(), 1u);
    barriers.emplace_back(k + 1, node->getInputIds()[0]);
    EXPECT_EQ(node->getExecutingDevice(), std::optional<Device>(Device{DEVICE_CPU, 0}));
    EXPECT_EQ(node->getExecutionIndex(), static_cast<int32_t>(node->getId()));
    EXPECT_GT(node->getId(), f.products.back()) << "a new id from the circuit's counter";
  }
  EXPECT_EQ(barriers, (std::vector<std::pair<size_t, uint64_t>>{{20, f.encodes[1]}, {22, f.encodes[3]}}));
  EXPECT_EQ(mtileOnly(cpu, s.circuit, "EXTRACT_MTILE"), f.mtiles);
  // Each barrier frees a quota of 2: 20 - 2 = 18 after the first, 20 again at the 22nd MTile, 18
  // after the second barrier, and 19 with the 23rd MTile.
  EXPECT_EQ(sched.getTracks()[0].mtilesInFlight, 19u);
  // Every second encode is a checkpoint, eleven in 23 MTiles. The two barriers took the oldest,
  // indexes 1 and 3, which leaves 5 to 21 in order.
  EXPECT_EQ(sched.getTracks()[0].checkpointEncodeIds,
            (std::deque<uint64_t>{f.encodes[5], f.encodes[7], f.encodes[9], f.encodes[11], f.encodes[13], f.encodes[15],
                                  f.encodes[17], f.encodes[19], f.encodes[21]}));
  // The barrier is a consumer of the encode it waits for.
  EXPECT_EQ(graphConsumerIds(*s.circuit.getNodeById(f.encodes[1])).size(), 2u);
}

TEST(MtileSchedulerTest, LimitsAndQuotas)
{
  struct Case
  {
    const char* name;
    int slots;
    int64_t memory;
    uint64_t limit, quota;
    const char* error;
  };
  // The limit is memory / MTile size rounded down, and the quota a tenth of that, rounded down
  // again: 4000000000 / 131072 gives 30517 and then 3051, while 2559 / 256 gives 9 and a quota of
  // 0, which is refused.
  const Case cases[] = {
      {"4 GB at 8192 slots", 8192, 4000000000, 30517, 3051, nullptr},
      {"exactly 10 MTiles", MTILE_SLOTS, 10 * MTILE_BYTES, 10, 1, nullptr},
      {"9 MTiles and a bit", MTILE_SLOTS, 10 * MTILE_BYTES - 1, 9, 0,
       "CPU memory size too low for the quota factor, MTile quota size is zero"},
      {"no memory", MTILE_SLOTS, 0, 0, 0, "CPU memory size too low for the quota factor, MTile quota size is zero"},
  };
  MtileChain f(1);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    BuildMtileOnCpuScheduler sched(tc.slots);
    EXPECT_EQ(sched.getMtileSize(), static_cast<uint64_t>(tc.slots) * 16);
    Schedule s;
    const std::string err = errorOf<std::runtime_error>([&] {
      sched.compute(s, f.c, {mtileGpu(), WorkerMetadata{DEVICE_CPU, 0, tc.memory}});
    });
    EXPECT_EQ(err, tc.error ? tc.error : "<no exception>");
    ASSERT_EQ(sched.getTracks().size(), 1u);
    // Limit and quota are checked for the refused cases too, so compute has to fill the tracks
    // before it throws.
    EXPECT_EQ(sched.getTracks()[0].mtileLimit, tc.limit);
    EXPECT_EQ(sched.getTracks()[0].mtileQuota, tc.quota);
  }
}

TEST(MtileSchedulerTest, WorkerListsAndCircuitsThatAreRefused)
{
  MtileChain f(2);
  // An MTile read by two encodes; an MTile read by something else than an encode.
  Circuit twoEncodes;
  {
    SchedCircuitBuilder b(twoEncodes);
    b.add(std::make_shared<circuit::ExtractMTileNode>(1, 0, 0));
    b.add(std::make_shared<circuit::EncodeNode>(2, 1, 1));
    b.add(std::make_shared<circuit::EncodeNode>(3, 1, 1));
    b.finish();
  }
  Circuit notEncoded;
  {
    SchedCircuitBuilder b(notEncoded);
    b.add(std::make_shared<circuit::ExtractMTileNode>(1, 0, 0));
    // The MTile has a single consumer, so the count check passes and the check of the consumer's
    // gate name is the one to fail.
    b.add(graphOp<circuit::NegNode>(2, {1}));
    b.finish();
  }
  struct Case
  {
    const char* name;
    const Circuit* c;
    std::vector<WorkerMetadata> workers;
    // Text of the failed assertion as it appears in the message, so rewording a condition in the
    // scheduler means changing it here.
    const char* condition;
  };
  // With two GPU workers numCpus is 1, and 1 + 1 differs from 3; with none it is 2, and 2 + 1
  // differs from 2. A lone GPU worker satisfies that sum (0 + 1 = 1), hence the separate check on
  // numCpus.
  const Case cases[] = {
      {"two GPU workers",
       &f.c,
       {mtileGpu(0), mtileGpu(1), mtileCpu(0)},
       "(numCpus + 1) == schedule.workerMetadata.size()"},
      {"no GPU worker", &f.c, {mtileCpu(0), mtileCpu(1)}, "(numCpus + 1) == schedule.workerMetadata.size()"},
      {"no CPU worker", &f.c, {mtileGpu(0)}, "numCpus > 0"},
      {"another device type", &f.c, {mtileGpu(0), {static_cast<DeviceType>(2), 0, 1000000}}, "type == DEVICE_CPU"},
      {"an MTile with two consumers", &twoEncodes, {mtileGpu(0), mtileCpu(0)}, "node->getConsumers().size() == 1"},
      {"an MTile not encoded",
       &notEncoded,
       {mtileGpu(0), mtileCpu(0)},
       "string(encodeNode->getGateListName()) == \"ENCODE\""},
  };
  for (const Case& tc : cases) {
    Schedule s;
    const std::string err =
        errorOf<assert_error>([&] { BuildMtileOnCpuScheduler(MTILE_SLOTS).compute(s, *tc.c, tc.workers); });
    EXPECT_NE(err.find(std::string("Assertion failed: ") + tc.condition), std::string::npos) << tc.name << ": " << err;
  }
}

TEST(MtileSchedulerTest, AnEncodeOfAnythingElseRunsOnTheGpuAtItsOwnPosition)
{
  // READ 1, ENCODE 2 of the READ (not an MTile), NEG 3 (1), MTile 4 with ENCODE 5.
  Circuit c;
  SchedCircuitBuilder b(c);
  b.add(graphRead(1));
  b.add(std::make_shared<circuit::EncodeNode>(2, 1, 1));
  b.add(graphOp<circuit::NegNode>(3, {1}));
  b.add(std::make_shared<circuit::ExtractMTileNode>(4, 0, 0));
  b.add(std::make_shared<circuit::EncodeNode>(5, 4, 1));
  b.finish();
  Schedule s;
  BuildMtileOnCpuScheduler(MTILE_SLOTS).compute(s, c, {mtileGpu(), mtileCpu(0)});
  // Encode 2 stays where the topological order has it, while encode 5 takes the place of MTile 4.
  EXPECT_EQ(s.workerAssignments, (std::vector<std::vector<uint64_t>>{{1, 2, 3, 5}, {4}}));
  EXPECT_EQ(schedCheckLists(s), "");
}

TEST(MtileSchedulerTest, OneSchedulerServesSeveralComputations)
{
  MtileChain f(5);
  BuildMtileOnCpuScheduler sched(MTILE_SLOTS);
  Schedule a, b;
  sched.compute(a, f.c, {mtileGpu(), mtileCpu(0, 10), mtileCpu(1, 10)});
  sched.compute(b, f.c, {mtileGpu(), mtileCpu(0, 10), mtileCpu(1, 10)});
  EXPECT_EQ(a.workerAssignments, b.workerAssignments);
  // A second run that kept the first one's state would start on track 1 and add to the old counts;
  // 3 shows that compute starts the tracks and the turn afresh.
  EXPECT_EQ(sched.getTracks()[0].mtilesBuilt, 3u);
  EXPECT_EQ(f.c.getNumNodes(), 16) << "the caller's circuit gains no barrier";
}

} // namespace
} // namespace orvane::test
