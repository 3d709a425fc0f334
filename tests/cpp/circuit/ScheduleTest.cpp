// Schedules and the recorded schedulers: worker lists, executing devices, pre-run placement,
// errors, and the saved form.

#include "RunnerTestUtils.h"
#include "circuit/nodes/InputPtxtNode.h"
#include "circuit/schedule/AbstractScheduler.h"
#include "circuit/schedule/Schedule.h"
#include "common/SavedForms.h"
#include "hebase/utils/AssertError.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

using circuit::Circuit;
using circuit::DevicePreservingRecordedScheduler;
using circuit::Schedule;
using circuit::SingleThreadRecordedScheduler;
using circuit::WorkerMetadata;

// Runs two schedulers on one small circuit and compares the lists with ids written out or taken
// from the circuit's topological order. List i belongs to worker i of the vector given to compute,
// in the regular and the pre-run lists alike. Executing devices are set on the schedule's own
// circuit, so the checks read them from s.circuit and one source circuit serves several computes.
// The later tests send computed schedules through streams, change bytes or counts, and check that
// a refused load leaves its target as it was.
const WorkerMetadata SCHEDULE_CPU0{DEVICE_CPU, 0, 1000};
const WorkerMetadata SCHEDULE_CPU1{DEVICE_CPU, 1, 1000};
const WorkerMetadata SCHEDULE_GPU0{DEVICE_GPU, 0, 500};

// A circuit of two READ nodes on CPU0, a SET node (complex or real values), an ADD, a PADD on
// GPU0 and a second PADD on CPU1, recorded in this order.
void scheduleTestCircuit(Circuit& c)
{
  auto read1 = graphRead(1);
  auto read2 = graphRead(2);
  // The nonzero imaginary parts set this node apart from node 4: with the pre-run switched on,
  // only node 3 moves to a pre-run list.
  auto complexSet = graphSet(3, {{1, 2}, {3, 4}});
  auto realSet = graphSet(4, {{1, 0}, {3, 0}});
  auto add = graphOp(5, {1, 2});
  auto padd = graphOp<circuit::AddPlainNode>(6, {5, 3});
  // Nodes 5, 6 and 7 form a chain over CPU0, GPU0 and CPU1, so a scheduler that keeps recorded
  // devices has to split it among three workers.
  padd->setRecordedDevice({DEVICE_GPU, 0});
  auto padd2 = graphOp<circuit::AddPlainNode>(7, {6, 4});
  padd2->setRecordedDevice({DEVICE_CPU, 1});
  graphFlush(c, {read1, read2, complexSet, realSet, add, padd, padd2});
}

// Taking the expected order from the circuit itself keeps the tests independent of how ties
// between unrelated nodes, such as the two READs, are broken.
std::vector<uint64_t> scheduleTopologicalIds(const Circuit& c) { return graphIds(c.getNodesInTopologicalOrder()); }

TEST(ScheduleTest, SingleThreadPutsEveryNodeOnWorkerZeroInTopologicalOrder)
{
  Circuit c;
  scheduleTestCircuit(c);
  Schedule s;
  // CPU1 stands first although no node but 7 was recorded there, so the device check below shows
  // that worker zero's device replaces the recorded ones.
  SingleThreadRecordedScheduler().compute(s, c, {SCHEDULE_CPU1, SCHEDULE_CPU0, SCHEDULE_GPU0});
  EXPECT_EQ(s.workerAssignments, (std::vector<std::vector<uint64_t>>{scheduleTopologicalIds(c), {}, {}}));
  // The pre-run lists are empty but still one per worker, which keeps both vectors indexable by
  // the same worker number.
  EXPECT_EQ(s.preRunWorkerAssignments, (std::vector<std::vector<uint64_t>>(3)));
  EXPECT_EQ(s.getNumberOfAssignedNodes(), (std::vector<int>{7, 0, 0}));
  for (const auto& node : s.circuit.getNodes())
    EXPECT_EQ(node->getExecutingDevice(), std::optional<Device>(SCHEDULE_CPU1.getDevice())) << node->getId();
  for (const auto& node : c.getNodes())
    EXPECT_FALSE(node->getExecutingDevice().has_value()) << "the caller's circuit is not touched";

  // No workers: refused before anything changes.
  const std::string err = errorOf<assert_error>([&] { SingleThreadRecordedScheduler().compute(s, c, {}); });
  // The assertion's message carries the text of the failed condition, so rewording that condition
  // breaks this check.
  EXPECT_NE(err.find("workerMetadata.size() > 0"), std::string::npos) << err;
  // The three workers of the first compute are still there, so the refusal came before the
  // schedule was reset.
  EXPECT_EQ(s.workerMetadata.size(), 3u);
}

TEST(ScheduleTest, DevicePreservingKeepsRecordedDevices)
{
  Circuit c;
  scheduleTestCircuit(c);
  struct Case
  {
    const char* name;
    bool preRun;
    std::vector<WorkerMetadata> workers;
    std::vector<std::vector<uint64_t>> lists;
    std::vector<std::vector<uint64_t>> preRunLists;
  };
  // The lists follow the order of the workers, not of the devices: with GPU0 first, node 6 is in
  // list 0 and the CPU0 nodes are in list 1. With the pre-run on, node 3 leaves CPU0's regular
  // list for the pre-run list of the same worker, while the real-valued node 4 stays. In the last
  // case workers 0 and 3 share CPU0, and worker 3 gets all five nodes.
  const Case cases[] = {
      {"one worker per device",
       false,
       {SCHEDULE_GPU0, SCHEDULE_CPU0, SCHEDULE_CPU1},
       {{6}, {1, 2, 3, 4, 5}, {7}},
       {{}, {}, {}}},
      {"complex plaintexts in the pre-run",
       true,
       {SCHEDULE_GPU0, SCHEDULE_CPU0, SCHEDULE_CPU1},
       {{6}, {1, 2, 4, 5}, {7}},
       {{}, {3}, {}}},
      {"the last worker of a device takes all",
       false,
       {SCHEDULE_CPU0, SCHEDULE_GPU0, SCHEDULE_CPU1, SCHEDULE_CPU0},
       {{}, {6}, {7}, {1, 2, 3, 4, 5}},
       {{}, {}, {}, {}}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Schedule s;
    DevicePreservingRecordedScheduler(cs.preRun).compute(s, c, cs.workers);
    EXPECT_EQ(s.workerAssignments, cs.lists);
    EXPECT_EQ(s.preRunWorkerAssignments, cs.preRunLists);
    // The loop covers the whole circuit, so node 3 needs its executing device even when it stands
    // only in a pre-run list.
    for (const auto& node : s.circuit.getNodes())
      EXPECT_EQ(node->getExecutingDevice(), std::optional<Device>(node->getRecordedDevice()));
  }
  Schedule s;
  EXPECT_EQ(
      errorOf<std::runtime_error>([&] { DevicePreservingRecordedScheduler(false).compute(s, c, {SCHEDULE_GPU0}); }),
      "There is no worker with device for node 1(READ). "
      "Required device: CPU0");
  // CPU0 can take nodes 1 to 5, so the first node without a worker is 6; with GPU0 alone, above,
  // it is already node 1.
  EXPECT_EQ(
      errorOf<std::runtime_error>([&] { DevicePreservingRecordedScheduler(false).compute(s, c, {SCHEDULE_CPU0}); }),
      "There is no worker with device for node 6(PADD). "
      "Required device: GPU0");
}

TEST(ScheduleTest, WorkerMetadataSavesSixteenBytes)
{
  std::stringstream out;
  // The returned count must equal the bytes written, and load must report the same number.
  EXPECT_EQ(SCHEDULE_GPU0.save(out), 16);
  EXPECT_EQ(out.str().size(), 16u);
  WorkerMetadata loaded;
  EXPECT_EQ(loaded.load(out), 16);
  EXPECT_EQ(loaded, SCHEDULE_GPU0);
  EXPECT_NE(loaded, SCHEDULE_CPU0);
  // Type and number of the device agree here, so the third field alone, 1000 against 1001, makes
  // the two unequal.
  EXPECT_NE(SCHEDULE_CPU0, (WorkerMetadata{DEVICE_CPU, 0, 1001}));
}

TEST(ScheduleTest, SavedFormRoundTripsWithThePreRunLists)
{
  Circuit c;
  scheduleTestCircuit(c);
  Schedule s;
  DevicePreservingRecordedScheduler(true).compute(s, c, {SCHEDULE_GPU0, SCHEDULE_CPU0, SCHEDULE_CPU1});
  std::stringstream saved;
  s.save(saved);
  const std::string bytes = saved.str();

  // The load yields a general Saveable, and the cast gives null if the stream produced another
  // type, hence the ASSERT before the first use.
  auto loaded = std::dynamic_pointer_cast<Schedule>(Saveable::loadWithoutContext(saved));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->workerMetadata, s.workerMetadata);
  EXPECT_EQ(loaded->workerAssignments, s.workerAssignments);
  EXPECT_EQ(loaded->preRunWorkerAssignments, s.preRunWorkerAssignments);
  std::ostringstream gatesBefore, gatesAfter;
  s.circuit.writeGateList(gatesBefore);
  loaded->circuit.writeGateList(gatesAfter);
  EXPECT_EQ(gatesAfter.str(), gatesBefore.str());
  // Executing devices must survive saving; they equal the recorded ones here because this
  // scheduler chose them that way.
  for (const auto& node : loaded->circuit.getNodes())
    EXPECT_EQ(node->getExecutingDevice(), std::optional<Device>(node->getRecordedDevice()));
}

TEST(ScheduleTest, SavedFormSaysItselfWhetherPreRunListsFollow)
{
  Circuit c;
  scheduleTestCircuit(c);
  const std::string trailer = "\x01\x00\x00\x00\x07\x00\x00\x00\x00\x00\x00\x00 foreign bytes";
  struct Row
  {
    const char* name;
    bool preRun;
    std::vector<std::vector<uint64_t>> preRunLists;
  };
  const Row rows[] = {{"without pre-run", false, {{}, {}, {}}}, {"with pre-run", true, {{}, {3}, {}}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Schedule s;
    DevicePreservingRecordedScheduler(row.preRun).compute(s, c, {SCHEDULE_GPU0, SCHEDULE_CPU0, SCHEDULE_CPU1});
    std::stringstream saved;
    s.save(saved);
    // Another object follows the schedule in the stream: it is never read as pre-run lists.
    saved << trailer;
    Schedule loaded;
    loaded.load(saved);
    EXPECT_EQ(loaded.workerAssignments, s.workerAssignments);
    EXPECT_EQ(loaded.preRunWorkerAssignments, row.preRunLists);
    std::string rest;
    std::getline(saved, rest, '\0');
    EXPECT_EQ(rest, trailer);
  }

  // A form version this library does not know is refused.
  Schedule s;
  DevicePreservingRecordedScheduler(true).compute(s, c, {SCHEDULE_GPU0, SCHEDULE_CPU0, SCHEDULE_CPU1});
  std::stringstream saved;
  s.save(saved);
  std::string bytes = test::savedContent(saved.str());
  // The marker, the form version 1 and the worker count 3.
  const std::string marker = std::string(8, '\xff') + std::string("\x01\0\0\0\x03\0\0\0\0\0\0\0", 12);
  const size_t at = bytes.find(marker);
  ASSERT_NE(at, std::string::npos);
  // Offset 8 skips the eight 0xff bytes and lands on the lowest byte of the version, turning 1
  // into 2 and leaving the worker count alone.
  bytes[at + 8] = 2;
  std::istringstream unknown(test::sealedForm(bytes));
  Schedule loaded;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { loaded.load(unknown); }), "Unsupported saved form version 2");
  EXPECT_TRUE(loaded.workerMetadata.empty());
}

TEST(ScheduleTest, SecondComputeReplacesEverything)
{
  Circuit big;
  scheduleTestCircuit(big);
  // A smaller circuit whose ids are a part of the first one's, with other edges.
  Circuit small;
  // Node 5 exists in both circuits but takes its inputs as {2, 1} here and {1, 2} there, so a node
  // kept from the first compute would show.
  graphFlush(small, {graphRead(1), graphRead(2), graphOp(5, {2, 1})});
  Schedule s;
  SingleThreadRecordedScheduler().compute(s, big, {SCHEDULE_CPU0});
  SingleThreadRecordedScheduler().compute(s, small, {SCHEDULE_CPU0});
  EXPECT_EQ(graphIds(s.circuit.getNodes()), (std::vector<uint64_t>{1, 2, 5}));
  EXPECT_EQ(s.workerAssignments, (std::vector<std::vector<uint64_t>>{scheduleTopologicalIds(small)}));
  // Each READ feeds only node 5 in the small circuit; edges left over from the first compute would
  // raise its consumers to two.
  for (const auto& node : s.circuit.getNodes())
    EXPECT_LE(node->getConsumers().size(), 1u) << node->getId();
  EXPECT_EQ(s.circuit.getNodeById(5)->getInputIds(), (std::vector<uint64_t>{2, 1}));
}

TEST(ScheduleTest, WorkerOfUnknownDeviceTypeIsRefused)
{
  for (int32_t type : {-1, 2, 7}) {
    SCOPED_TRACE(type);
    std::stringstream bytes;
    WorkerMetadata{DEVICE_CPU, 3, 77}.save(bytes);
    std::string raw = bytes.str();
    // The device type occupies the first four bytes, so only it becomes invalid and the other
    // fields keep their saved values.
    raw.replace(0, 4, std::string(reinterpret_cast<const char*>(&type), 4));
    std::istringstream in(raw);
    // The target starts with values that differ from the saved 3 and 77, so a load that assigned
    // some fields before failing would be noticed.
    WorkerMetadata loaded{DEVICE_GPU, 1, 5};
    const std::string err = errorOf<std::runtime_error>([&] { loaded.load(in); });
    EXPECT_NE(err.find("The loaded value ("), std::string::npos) << err;
    EXPECT_EQ(loaded, (WorkerMetadata{DEVICE_GPU, 1, 5}));
  }
}

TEST(ScheduleTest, LoadingBoundsWorkerCountsAndListLengths)
{
  Circuit c;
  scheduleTestCircuit(c);
  // The two sizes sit on either side of the limit: 1000 workers load, 1001 are refused.
  for (size_t workers : {size_t(1000), size_t(1001)}) {
    Schedule s;
    SingleThreadRecordedScheduler().compute(s, c, std::vector<WorkerMetadata>(workers, SCHEDULE_CPU0));
    std::stringstream saved;
    s.save(saved);
    Schedule loaded;
    const std::string err = errorOf<std::runtime_error>([&] { loaded.load(saved); });
    if (workers == 1000) {
      EXPECT_EQ(err, "<no exception>");
      EXPECT_EQ(loaded.workerAssignments.size(), 1000u);
    } else {
      EXPECT_NE(err.find("The loaded value ("), std::string::npos) << err;
      EXPECT_TRUE(loaded.workerMetadata.empty()) << "nothing changes when loading fails";
    }
  }
  // A list longer than the circuit's node count.
  Schedule s;
  SingleThreadRecordedScheduler().compute(s, c, {SCHEDULE_CPU0});
  // The list now has eight entries for a circuit of seven nodes. Id 1 does exist, so an unknown id
  // cannot be the reason for the refusal.
  s.workerAssignments[0].push_back(1);
  std::stringstream saved;
  s.save(saved);
  Schedule loaded;
  EXPECT_NE(errorOf<std::runtime_error>([&] { loaded.load(saved); }).find("The loaded value ("), std::string::npos);
}

TEST(ScheduleTest, ConvertAssignmentsToNodes)
{
  Circuit c;
  scheduleTestCircuit(c);
  Schedule s;
  SingleThreadRecordedScheduler().compute(s, c, {SCHEDULE_CPU0, SCHEDULE_CPU1});
  // The ids are given against the topological order, since 1 is an input of 5, to show that the
  // conversion keeps the given order and does not sort.
  const auto nodes = s.convertAssignmentsToPNode({{5, 1}, {}});
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(graphIds(nodes[0]), (std::vector<uint64_t>{5, 1}));
  // Comparing addresses shows that the result shares the nodes of s.circuit, so a change made
  // through it reaches the schedule.
  EXPECT_EQ(nodes[0][0].get(), s.circuit.getNodeById(5).get());
  EXPECT_TRUE(nodes[1].empty());
  EXPECT_EQ(errorOf<std::runtime_error>([&] { s.convertAssignmentsToPNode({{99}}); }),
            "Could not find node with id 99");
}

} // namespace
} // namespace orvane::test
