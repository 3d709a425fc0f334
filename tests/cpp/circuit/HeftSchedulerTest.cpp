// The earliest-finish list scheduler: placement into idle gaps, ties, moves between devices, the
// price of every gate, the estimate line and the refusals.

#include "CircuitTestUtils.h"
#include "SchedulerTestUtils.h"
#include "circuit/nodes/BarrierNode.h"
#include "circuit/nodes/EncodeNode.h"
#include "circuit/nodes/ExtractMTileNode.h"
#include "circuit/nodes/OperationNodes.h"
#include "circuit/nodes/SelectorNode.h"
#include "circuit/schedulers/HeftScheduler.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/utils/OrvaneTimer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

using circuit::Circuit;
using circuit::HeftScheduler;
using circuit::Schedule;
using circuit::WorkerMetadata;
using Window = std::pair<int64_t, int64_t>;

const WorkerMetadata HEFT_CPU0{DEVICE_CPU, 0, 1000};
const WorkerMetadata HEFT_CPU1{DEVICE_CPU, 1, 1000};
// This id is not 0, so a test can tell a worker's own id from the device its nodes are given:
// nodes on this worker get (CPU, 0).
const WorkerMetadata HEFT_CPU3{DEVICE_CPU, 3, 1000};
const WorkerMetadata HEFT_GPU0{DEVICE_GPU, 0, 1000};
const WorkerMetadata HEFT_GPU1{DEVICE_GPU, 1, 1000};

/// Returns a 16-slot empty context whose measures price every operation at chain indexes 0 to 9
/// as weight(op) * 100 + chain index on the CPU and weight(op) * 10 + chain index on the GPU
/// ("toDevice": 7 on the GPU key only), plus the given entries.
std::shared_ptr<EmptyContext> heftContext(const std::map<std::string, long long>& extra = {})
{
  auto he = circuitEmpty(16);
  std::map<std::string, long long> m;
  for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op)
    for (int ci = 0; ci < 10; ++ci) {
      const auto type = static_cast<RunStats::OperationType>(op);
      // Moves get no CPU price. The loop after this one gives them 7 under the GPU key, the same
      // at each chain index, so a test need not know at which index a move is priced.
      if (type == RunStats::TO_DEVICE)
        continue;
      // The + 1 keeps the operation with enum value 0 from being free, and the last digit shows
      // the chain index. An operation with enum value 4 at index 3 costs 503 on the CPU and 53 on
      // a GPU, so on one device a wrong operation or index gives another number.
      m[RunStats::getTimeKey(type, ci, 16, DEVICE_CPU)] = (op + 1) * 100 + ci;
      m[RunStats::getTimeKey(type, ci, 16, DEVICE_GPU)] = (op + 1) * 10 + ci;
    }
  for (int ci = 0; ci < 10; ++ci)
    m[RunStats::getTimeKey(RunStats::TO_DEVICE, ci, 16, DEVICE_GPU)] = 7;
  // The caller's entries come last, so they replace the table's price under the same key.
  for (const auto& [k, v] : extra)
    m[k] = v;
  he->setEstimatedMeasures(m);
  return he;
}

/// The CPU price of op at ci in heftContext.
int64_t heftCpu(RunStats::OperationType op, int ci) { return (static_cast<int>(op) + 1) * 100 + ci; }

// Builds a node that stands alone. It is in no circuit, so the input ids merely fill the inputs of
// the gate and name no real node.
template <class T>
std::shared_ptr<circuit::Node> heftNode(const std::vector<uint64_t>& inputs, int ci = 3)
{
  auto n = graphOp<T>(50, inputs);
  n->setChainIndex(ci);
  return n;
}

/// HeftEnvScope sets an environment variable for its lifetime and restores it afterwards.
class HeftEnvScope
{
public:
  HeftEnvScope(const char* name, const std::string& value) : name(name)
  {
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned. An unset variable leaves saved empty, and the destructor then unsets the name
    // instead of leaving some value behind.
    if (const char* old = std::getenv(name))
      saved = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~HeftEnvScope()
  {
    if (saved)
      ::setenv(name, saved->c_str(), 1);
    else
      ::unsetenv(name);
  }
  HeftEnvScope(const HeftEnvScope&) = delete;
  HeftEnvScope& operator=(const HeftEnvScope&) = delete;

private:
  // The pointer is kept, not the text, so the name must outlive the scope; a string literal does.
  const char* name;
  std::optional<std::string> saved;
};

/// WeirdNode is a gate without a price.
class WeirdNode final : public circuit::UnaryNode
{
public:
  using circuit::UnaryNode::UnaryNode;
  const char* getGateListName() const override { return "WEIRD"; }
  std::shared_ptr<circuit::Node> clone() const override { return std::make_shared<WeirdNode>(*this); }
  std::string getClassNameImpl() const override { return "WeirdNode"; }

protected:
  void executeUnaryOp(CTile&) override {}
};

// Prices single nodes without computing a schedule. A gate made of several operations must cost
// the sum of its parts, and a gate that rescales is priced one chain index above its own. Since
// each price ends in its index, the sum shows which index was used: the three parts of MUL at
// index 4 add up to a number ending in 12, where index 3 would give 09.
TEST(HeftSchedulerTest, EveryGateHasItsPrice)
{
  auto he = heftContext();
  const HeftScheduler heft(*he, VERBOSITY_NONE);
  using R = RunStats;
  auto set = graphSet(50, {{1, 0}}, 3);
  set->setChainIndex(3);
  auto toDevice = [](Device target) {
    auto n = heftNode<circuit::ToDeviceNode>({1});
    std::dynamic_pointer_cast<circuit::ToDeviceNode>(n)->setParam(target);
    return n;
  };
  struct Case
  {
    const char* name;
    std::shared_ptr<circuit::Node> node;
    WorkerMetadata worker;
    int64_t expected;
  };
  // A move is priced from the worker's device to the node's target. Between CPUs it is free even
  // when the ids differ, and so is a move to the worker's own GPU. With a GPU on one side it costs
  // 7, and from one GPU to another twice that, 14. The ENCODE node is given no chain index here
  // and is priced at index 0.
  const Case cases[] = {
      {"READ is free", heftNode<circuit::InputCtxtNode>({}), HEFT_CPU0, 0},
      {"SET_CI is free", heftNode<circuit::SetCINode>({1}), HEFT_CPU0, 0},
      {"SELECTOR is free", heftNode<circuit::SelectorNode>({1}), HEFT_CPU0, 0},
      {"EXTRACT_MTILE is free", std::make_shared<circuit::ExtractMTileNode>(50, 0, 0), HEFT_CPU0, 0},
      {"OUTPUT is free", heftNode<circuit::OutputNode>({1}), HEFT_CPU0, 0},
      {"BARRIER is free", heftNode<circuit::BarrierNode>({1}), HEFT_CPU0, 0},
      {"SET encodes", set, HEFT_CPU0, heftCpu(R::ENCODE, 3)},
      {"ENCODE encodes", std::make_shared<circuit::EncodeNode>(50, 1, 2), HEFT_CPU0, heftCpu(R::ENCODE, 0)},
      {"ADD", heftNode<circuit::AddNode>({1, 2}), HEFT_CPU0, heftCpu(R::ADD_RAW, 3)},
      {"SUB_RAW", heftNode<circuit::SubRawNode>({1, 2}), HEFT_CPU0, heftCpu(R::SUB_RAW, 3)},
      {"MUL at 3 is priced at 4", heftNode<circuit::MulNode>({1, 2}), HEFT_CPU0,
       heftCpu(R::MULTIPLY_RAW, 4) + heftCpu(R::RELINEARIZE, 4) + heftCpu(R::RESCALE_RAW, 4)},
      {"MUL_RAW at 3 is priced at 3", heftNode<circuit::MulRawNode>({1, 2}), HEFT_CPU0, heftCpu(R::MULTIPLY_RAW, 3)},
      {"PADD_RAW", heftNode<circuit::AddPlainRawNode>({1, 2}), HEFT_CPU0, heftCpu(R::ADD_PLAIN_RAW, 3)},
      {"ADD_SCALAR_INT", heftNode<circuit::AddScalarIntNode>({1}), HEFT_CPU0, heftCpu(R::ADD_PLAIN_RAW, 3)},
      {"ADD_SCALAR_COMPLEX as its double row", heftNode<circuit::AddScalarComplexNode>({1}), HEFT_CPU0,
       heftCpu(R::ADD_PLAIN_RAW, 3)},
      {"PSUB", heftNode<circuit::SubPlainNode>({1, 2}), HEFT_CPU0, heftCpu(R::SUB_PLAIN_RAW, 3)},
      {"PMUL at 3 is priced at 4", heftNode<circuit::MulPlainNode>({1, 2}), HEFT_CPU0,
       heftCpu(R::MULTIPLY_PLAIN_RAW, 4) + heftCpu(R::RESCALE_RAW, 4)},
      {"MUL_SCALAR_DOUBLE", heftNode<circuit::MultiplyScalarDoubleNode>({1}), HEFT_CPU0,
       heftCpu(R::MULTIPLY_PLAIN_RAW, 3)},
      {"MUL_SCALAR_COMPLEX as its double row", heftNode<circuit::MultiplyScalarComplexNode>({1}), HEFT_CPU0,
       heftCpu(R::MULTIPLY_PLAIN_RAW, 3)},
      {"SQ at 3 is priced at 4", heftNode<circuit::SquareNode>({1}), HEFT_CPU0,
       heftCpu(R::SQUARE_RAW, 4) + heftCpu(R::RELINEARIZE, 4) + heftCpu(R::RESCALE_RAW, 4)},
      {"SQ_RAW", heftNode<circuit::SquareRawNode>({1}), HEFT_CPU0, heftCpu(R::SQUARE_RAW, 3)},
      {"RELIN", heftNode<circuit::RelinNode>({1}), HEFT_CPU0, heftCpu(R::RELINEARIZE, 3)},
      {"RESC at 3 is priced at 4", heftNode<circuit::RescNode>({1}), HEFT_CPU0, heftCpu(R::RESCALE_RAW, 4)},
      {"RESC_RAW at 3 is priced at 4", heftNode<circuit::RescRawNode>({1}), HEFT_CPU0, heftCpu(R::RESCALE_RAW, 4)},
      {"NEG", heftNode<circuit::NegNode>({1}), HEFT_CPU0, heftCpu(R::NEGATE, 3)},
      {"CONJ_RAW", heftNode<circuit::ConjRawNode>({1}), HEFT_CPU0, heftCpu(R::CONJUGATE, 3)},
      {"MUL_IMAGINARY_UNIT", heftNode<circuit::MultiplyImaginaryUnitNode>({1}), HEFT_CPU0,
       heftCpu(R::MULTIPLY_IMAGINARY_UNIT, 3)},
      {"NULLIFY_IMAGINARY_PART as the backends compute it, at 4", heftNode<circuit::NullifyImaginaryPartNode>({1}),
       HEFT_CPU0,
       heftCpu(R::CONJUGATE, 4) + heftCpu(R::ADD_RAW, 4) + heftCpu(R::MULTIPLY_PLAIN_RAW, 4) +
           heftCpu(R::RESCALE_RAW, 4)},
      {"BOOTSTRAP", heftNode<circuit::BootstrapNode>({1}), HEFT_CPU0, heftCpu(R::BOOTSTRAP, 3)},
      {"ROTATE", heftNode<circuit::RotateNode>({1}), HEFT_CPU0, heftCpu(R::ROTATE, 3)},
      {"ROTATE on a GPU worker reads time_gpu", heftNode<circuit::RotateNode>({1}), HEFT_GPU1,
       (R::ROTATE + 1) * 10 + 3},
      {"TO_DEVICE from a CPU worker to the CPU", toDevice({DEVICE_CPU, 2}), HEFT_CPU1, 0},
      {"TO_DEVICE from a CPU worker to a GPU", toDevice({DEVICE_GPU, 0}), HEFT_CPU1, 7},
      {"TO_DEVICE from a GPU worker to the CPU", toDevice({DEVICE_CPU, 0}), HEFT_GPU1, 7},
      {"TO_DEVICE from a GPU worker to its own GPU", toDevice({DEVICE_GPU, 1}), HEFT_GPU1, 0},
      {"TO_DEVICE between two GPUs", toDevice({DEVICE_GPU, 0}), HEFT_GPU1, 14},
  };
  for (const Case& tc : cases)
    EXPECT_EQ(heft.getNodeEstimatedDuration(tc.node, tc.worker), tc.expected) << tc.name;

  EXPECT_EQ(
      errorOf<std::runtime_error>([&] { heft.getNodeEstimatedDuration(std::make_shared<WeirdNode>(50), HEFT_CPU0); }),
      "Unrecognized node gate list name: WEIRD");
  // Chain index 10 is not priced: RunStats' missing-key error.
  const std::string err = errorOf<std::runtime_error>(
      [&] { heft.getNodeEstimatedDuration(heftNode<circuit::NegNode>({1}, 10), HEFT_CPU0); });
  // The key names the operation, the slot count and the chain index, so the message tells which
  // measure is absent. GPU keys start with time_gpu instead of time.
  EXPECT_EQ(err, "Key doesn't exists. Key: time.negate.16.10");
}

// Asks what it costs to use a node's result on another worker. The expected costs follow the same
// rule as a TO_DEVICE node run by the first worker.
TEST(HeftSchedulerTest, CommunicationBetweenWorkers)
{
  auto he = heftContext();
  const HeftScheduler heft(*he, VERBOSITY_NONE);
  const auto node = heftNode<circuit::NegNode>({1});
  struct Case
  {
    WorkerMetadata from, to;
    int64_t expected;
  };
  const Case cases[] = {
      {HEFT_CPU0, HEFT_CPU0, 0}, {HEFT_CPU0, HEFT_CPU1, 0},  {HEFT_CPU0, HEFT_GPU0, 7},
      {HEFT_GPU0, HEFT_CPU1, 7}, {HEFT_GPU0, HEFT_GPU1, 14}, {HEFT_GPU1, HEFT_GPU1, 0},
  };
  for (const Case& tc : cases)
    EXPECT_EQ(heft.getEstimatedCommunicationDuration(node, tc.from, tc.to), tc.expected)
        << tc.from.deviceType << tc.from.deviceId << " -> " << tc.to.deviceType << tc.to.deviceId;
}

// Returns the schedule of c by HEFT on workers with the measures of heftContext(extra).
Schedule heftSchedule(const Circuit& c, const std::vector<WorkerMetadata>& workers,
                      const std::map<std::string, long long>& extra = {})
{
  auto he = heftContext(extra);
  Schedule s;
  HeftScheduler(*he, VERBOSITY_NONE).compute(s, c, workers);
  // An empty string means that the lists passed the check. It runs here so that each schedule made
  // through this helper is checked before a test looks at its windows.
  EXPECT_EQ(schedCheckLists(s), "");
  return s;
}

// The windows are read from the schedule's own circuit. compute fills those nodes and leaves the
// caller's circuit as it was, so a lookup there would find unset windows.
Window heftWindow(const Schedule& s, uint64_t id) { return s.circuit.getNodeById(id)->getExpectedExecutionWindow(); }

TEST(HeftSchedulerTest, OneWorkerRunsBackToBack)
{
  // READ 1, READ 2, ADD 3 (1, 2), NEG 4 (3), SET 5: the SET, without inputs, follows the NEG.
  Circuit c;
  SchedCircuitBuilder b(c);
  b.add(graphRead(1));
  b.add(graphRead(2));
  b.add(graphOp(3, {1, 2}));
  b.add(graphOp<circuit::NegNode>(4, {3}));
  b.add(graphSet(5, {{1, 0}}));
  b.finish();
  const Schedule s = heftSchedule(c, {HEFT_CPU3});
  EXPECT_EQ(s.workerAssignments, (std::vector<std::vector<uint64_t>>{{1, 2, 3, 4, 5}}));
  const int64_t add = heftCpu(RunStats::ADD_RAW, 1), neg = heftCpu(RunStats::NEGATE, 1);
  // A free node still gets a window, with equal start and finish, so ADD can start at 0 as well.
  EXPECT_EQ(heftWindow(s, 1), Window(0, 0));
  EXPECT_EQ(heftWindow(s, 3), Window(0, add));
  EXPECT_EQ(heftWindow(s, 4), Window(add, add + neg));
  EXPECT_EQ(heftWindow(s, 5), Window(add + neg, add + neg + heftCpu(RunStats::ENCODE, 1)));
  for (const auto& node : s.circuit.getNodes())
    EXPECT_EQ(node->getExecutingDevice(), std::optional<Device>(Device{DEVICE_CPU, 0})) << "CPU 3 gives (CPU, 0)";
  for (const auto& node : c.getNodes())
    EXPECT_EQ(node->getExpectedExecutionWindow().first, -1) << "the caller's circuit is not touched";
}

// Both roots cost the same and both workers are idle. SET 1 takes worker 0 on the tie. SET 2 would
// have to wait there until SET 1 ends, while worker 1 can start it at 0, so the windows are equal
// and the workers differ.
TEST(HeftSchedulerTest, EqualRootsGoToTheLowestIndexThenTheNextWorker)
{
  Circuit c;
  SchedCircuitBuilder b(c);
  b.add(graphSet(1, {{1, 0}}));
  b.add(graphSet(2, {{1, 0}}));
  b.finish();
  const Schedule s = heftSchedule(c, {HEFT_CPU0, HEFT_CPU1});
  EXPECT_EQ(s.workerAssignments, (std::vector<std::vector<uint64_t>>{{1}, {2}}));
  EXPECT_EQ(heftWindow(s, 1), heftWindow(s, 2));
}

// CONJ 3 would run from 1100 to 1700 on worker 0, but runs from 100 to 700 on worker 1, as a move
// between CPU workers is free. For SET 4 a place at the end of a list would mean a start at 1100
// or 700, so the gap before 100 gives the earliest finish.
TEST(HeftSchedulerTest, LaterNodesFillIdleGaps)
{
  // Two CPU workers. SET 1 [0, 100) and NEG 2 [100, 1100) on worker 0; CONJ 3 of SET 1 would
  // wait for worker 0, so it runs on worker 1 from 100, leaving (0, 100) idle there. SET 4 (50)
  // fits that gap and is listed after CONJ 3; SET 5 (40) fits the gap's remainder (50, 100).
  Circuit c;
  SchedCircuitBuilder b(c);
  b.add(graphSet(1, {{1, 0}}), {}, 1);
  b.add(graphOp<circuit::NegNode>(2, {1}), {}, 1);
  b.add(graphOp<circuit::ConjNode>(3, {1}), {}, 1);
  // SET 4 and SET 5 have chain indexes of their own because prices are looked up by operation and
  // index: three SETs at index 1 would all cost 100.
  b.add(graphSet(4, {{1, 0}}), {}, 2);
  b.add(graphSet(5, {{1, 0}}), {}, 3);
  b.finish();
  const Schedule s = heftSchedule(c, {HEFT_CPU0, HEFT_CPU1},
                                  {{"time.encode.16.1", 100},
                                   {"time.negate.16.1", 1000},
                                   {"time.conjugate.16.1", 600},
                                   {"time.encode.16.2", 50},
                                   {"time.encode.16.3", 40}});
  // The second list is not sorted by start time: CONJ 3 starts at 100 and stands before SET 4 at 0
  // and SET 5 at 50. Code that reads the lists must take the times from the windows.
  EXPECT_EQ(s.workerAssignments, (std::vector<std::vector<uint64_t>>{{1, 2}, {3, 4, 5}}));
  EXPECT_EQ(heftWindow(s, 2), Window(100, 1100));
  EXPECT_EQ(heftWindow(s, 3), Window(100, 700));
  EXPECT_EQ(heftWindow(s, 4), Window(0, 50));
  EXPECT_EQ(heftWindow(s, 5), Window(50, 90));
}

// Finish times decide, with the move counted in. NEG 2 would end at 100 + 500 = 600 on the CPU and
// ends at 100 + 7 + 10 = 117 on the GPU. ROTATE 3 on the CPU would pay another move of 7 and a
// price about ten times as high.
TEST(HeftSchedulerTest, MovesBetweenDevicesDelayTheConsumer)
{
  // SET 1 is cheaper on the CPU, NEG 2 much cheaper on the GPU even with the move (7); ROTATE 3
  // of NEG 2 stays on the GPU. Worker GPU 1 gives its nodes (GPU, 1).
  Circuit c;
  SchedCircuitBuilder b(c);
  b.add(graphSet(1, {{1, 0}}));
  b.add(graphOp<circuit::NegNode>(2, {1}));
  b.add(graphOp<circuit::RotateNode>(3, {2}));
  b.finish();
  const Schedule s = heftSchedule(c, {HEFT_CPU0, HEFT_GPU1},
                                  {{"time.encode.16.1", 100},
                                   {"time_gpu.encode.16.1", 1000},
                                   {"time.negate.16.1", 500},
                                   {"time_gpu.negate.16.1", 10}});
  EXPECT_EQ(s.workerAssignments, (std::vector<std::vector<uint64_t>>{{1}, {2, 3}}));
  EXPECT_EQ(heftWindow(s, 2), Window(107, 117));
  EXPECT_EQ(heftWindow(s, 3).first, 117) << "no move on the same worker";
  EXPECT_EQ(s.circuit.getNodeById(2)->getExecutingDevice(), std::optional<Device>(Device{DEVICE_GPU, 1}));
  EXPECT_EQ(s.circuit.getNodeById(1)->getExecutingDevice(), std::optional<Device>(Device{DEVICE_CPU, 0}));
}

TEST(HeftSchedulerTest, ModelGatesAreScheduled)
{
  // A model's circuit ends in OUTPUT nodes and may hold moves and complex scalars.
  Circuit c;
  SchedCircuitBuilder b(c);
  b.add(graphRead(1));
  b.add(graphOp<circuit::NullifyImaginaryPartNode>(2, {1}));
  b.add(graphOp<circuit::AddScalarComplexNode>(3, {2}));
  b.add(graphOp<circuit::MultiplyScalarComplexNode>(4, {3}));
  auto move = graphOp<circuit::ToDeviceNode>(5, {4});
  move->setParam({DEVICE_CPU, 0});
  b.add(move);
  b.add(graphOp<circuit::BarrierNode>(6, {5}));
  b.add(graphOp<circuit::OutputNode>(7, {5}));
  b.finish();
  const Schedule s = heftSchedule(c, {HEFT_CPU0, HEFT_CPU1});
  // Each node after the READ waits for an earlier one, and moves between CPU workers are free, so
  // worker 1 offers the same finish time and no better one. Ties go to the first worker, which
  // keeps the whole chain on worker 0.
  EXPECT_EQ(s.workerAssignments[0], (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(heftWindow(s, 7).first, heftWindow(s, 7).second);
}

TEST(HeftSchedulerTest, EstimateLine)
{
  // READ is free, so this price is also the finish time of the last node. Times are in
  // microseconds, and the milliseconds are cut, not rounded: 1234567 gives 1234 ms.
  auto he = heftContext({{"time.negate.16.1", 1234567}});
  Circuit c;
  SchedCircuitBuilder b(c);
  b.add(graphRead(1));
  b.add(graphOp<circuit::NegNode>(2, {1}));
  b.finish();
  struct Case
  {
    const char* name;
    bool empty;
    Verbosity verbosity;
    std::string expected;
  };
  const Case cases[] = {
      {"silent", false, VERBOSITY_NONE, ""},
      {"the last node's finish", false, VERBOSITY_LOW,
       "HeftScheduler estimated circuit runtime: " + OrvaneTimer::getDurationAsString(1234567, true) + " (1234 ms)\n"},
      {"no nodes", true, VERBOSITY_REGULAR,
       "HeftScheduler estimated circuit runtime: " + OrvaneTimer::getDurationAsString(0, true) + " (0 ms)\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Schedule s;
    // The capture has to start before compute, which prints the line, and GetCapturedStdout ends
    // it, so each case sees its own output alone.
    testing::internal::CaptureStdout();
    HeftScheduler(*he, tc.verbosity).compute(s, tc.empty ? Circuit() : c, {HEFT_CPU0});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), tc.expected);
  }
}

TEST(HeftSchedulerTest, Refusals)
{
  // The SEAL cost file prices the CPU only: a GPU worker is refused with the missing key.
  const char* source = std::getenv("ORVANE_SOURCE_DIR");
  if (source == nullptr)
    GTEST_SKIP() << "ORVANE_SOURCE_DIR (set by ctest) names where the cost file is";
  // Declared ahead of the context and alive until the test returns, so the variable is set both
  // while the context is made and while schedules are computed.
  const HeftEnvScope resources("ORVANE_RESOURCES_DIR", std::string(source) + "/resources");
  auto seal = circuitSeal(512, 3);
  Circuit c;
  SchedCircuitBuilder b(c);
  b.add(graphSet(1, {{1, 0}}));
  b.add(graphOp<circuit::NegNode>(2, {1}));
  b.finish();
  HeftScheduler heft(*seal, VERBOSITY_NONE);
  Schedule s;
  // The run with CPU workers alone must succeed first. It shows that the CPU prices were found, so
  // the error below is due to the GPU worker.
  heft.compute(s, c, {HEFT_CPU0, HEFT_CPU1});
  EXPECT_EQ(schedCheckLists(s), "");
  const std::string err = errorOf<std::runtime_error>([&] { heft.compute(s, c, {HEFT_CPU0, HEFT_GPU0}); });
  EXPECT_EQ(err, "Key doesn't exists. Key: time_gpu.encode.512.1");

  // No interval can hold a node that would end at the end of time.
  Circuit endless;
  SchedCircuitBuilder e(endless);
  e.add(graphRead(1));
  e.add(graphOp<circuit::NegNode>(2, {1}));
  e.finish();
  // READ ends at 0, so NEG would have to fill the time from 0 to the largest 64-bit value. The
  // scheduler must throw instead of leaving the node without a place.
  auto he = heftContext({{"time.negate.16.1", std::numeric_limits<long long>::max()}});
  EXPECT_EQ(errorOf<std::runtime_error>([&] { HeftScheduler(*he, VERBOSITY_NONE).compute(s, endless, {HEFT_CPU0}); }),
            "Unexpected error");
}

} // namespace
} // namespace orvane::test
