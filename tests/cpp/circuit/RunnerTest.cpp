// The runner: the road of a prediction (parameters from the cache, pre-run, several runs),
// saved and reloaded schedules and caches, several workers, failing and timed-out runs, refused
// schedules, the statistics file, reports and the automatic-bootstrapping flag.

#include "RunnerTestUtils.h"
#include "circuit/cache/CtxtCacheMem.h"
#include "circuit/nodes/BootstrapRealNode.h"
#include "circuit/nodes/EncodeNode.h"
#include "circuit/nodes/SelectorNode.h"
#include "circuit/run/Runner.h"
#include "circuit/schedule/AbstractScheduler.h"
#include "common/HangGuard.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "hebase/PublicFunctions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace orvane::test {
namespace {

using circuit::Circuit;
using circuit::CtxtCacheMem;
using circuit::DevicePreservingRecordedScheduler;
using circuit::Runner;
using circuit::Schedule;
using circuit::SingleThreadRecordedScheduler;
using circuit::WorkerMetadata;
using Cplx = std::complex<double>;

const WorkerMetadata RUNNER_CPU0{DEVICE_CPU, 0, 1000000000};

// Restores the runner's process-wide settings and an environment variable after a test.
class RunnerStaticsScope
{
public:
  RunnerStaticsScope() : profiling(Runner::profilingTime), statsFile(Runner::timeStatsFile)
  {
    const char* dir = std::getenv("ORVANE_TEMP_DIR");
    if (dir != nullptr)
      tempDir = dir;
  }
  ~RunnerStaticsScope()
  {
    Runner::profilingTime = profiling;
    Runner::timeStatsFile = statsFile;
    if (tempDir)
      setenv("ORVANE_TEMP_DIR", tempDir->c_str(), 1);
    else
      unsetenv("ORVANE_TEMP_DIR");
  }
  RunnerStaticsScope(const RunnerStaticsScope&) = delete;
  RunnerStaticsScope& operator=(const RunnerStaticsScope&) = delete;

private:
  std::optional<int32_t> profiling;
  std::string statsFile;
  std::optional<std::string> tempDir;
};

// A fresh directory of its own, removed with everything in it.
class RunnerTempDir
{
public:
  RunnerTempDir()
  {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane_runner_XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~RunnerTempDir()
  {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  RunnerTempDir(const RunnerTempDir&) = delete;
  RunnerTempDir& operator=(const RunnerTempDir&) = delete;
  std::string path;
};

// Moves the given ids from worker 0 to worker 1, keeping the order of both lists.
void runnerSplit(Schedule& s, const std::set<uint64_t>& toSecond)
{
  std::vector<uint64_t> first, second;
  for (uint64_t id : s.workerAssignments.at(0))
    (toSecond.count(id) ? second : first).push_back(id);
  s.workerAssignments.at(0) = first;
  s.workerAssignments.at(1) = second;
}

class RunnerTest : public ::testing::Test
{
protected:
  std::shared_ptr<HeContext> he = circuitSeal(16, 3);
  Encoder enc{*he};
  RunnerCircuit rc;

  CTile encrypt(const std::vector<Cplx>& vals) const
  {
    CTile res(*he);
    enc.encodeEncrypt(res, vals);
    return res;
  }
  void expectNear(const std::vector<Cplx>& got, const std::vector<Cplx>& want, double tol = 1e-3) const
  {
    ASSERT_EQ(got.size(), want.size());
    double worst = 0;
    for (size_t i = 0; i < got.size(); ++i)
      worst = std::max(worst, std::abs(got[i] - want[i]));
    EXPECT_LT(worst, tol);
  }
  // Prepares the parameters as the driver does: into the cache with clearing, kept, encrypted.
  void driverPrepare(Circuit& c, CtxtCacheMem& cache) const
  {
    c.saveUnlabeledInputs(&cache, true);
    c.reuseParams(true);
    cache.encrypt();
  }
  // Runs the runner several times with different inputs; every result matches the plain
  // reference and the cache's parameter tile stays as it was.
  void runSeveral(Runner& runner, CtxtCacheMem& cache, int runs)
  {
    std::shared_ptr<CTile> param;
    cache.getCtxtById(param, RunnerCircuit::PARAM);
    const std::vector<Cplx> paramBefore = enc.decryptDecodeComplex(*param);
    for (int r = 0; r < runs; ++r) {
      SCOPED_TRACE("run " + std::to_string(r));
      const std::vector<Cplx> x = runnerValues(he->slotCount(), 0.1 + 0.2 * r, 0.3 * r);
      runner.setByLabelCopy("in", encrypt(x));
      runner.run();
      std::shared_ptr<CTile> out = runner.getCTileByLabel("out");
      ASSERT_NE(out, nullptr);
      expectNear(enc.decryptDecodeComplex(*out), rc.expected(x));
      runner.clearAfterRun();
    }
    std::shared_ptr<CTile> paramAfter;
    cache.getCtxtById(paramAfter, RunnerCircuit::PARAM);
    EXPECT_EQ(paramAfter.get(), param.get());
    EXPECT_EQ(enc.decryptDecodeComplex(*paramAfter), paramBefore);
    expectNear(paramBefore, rc.w);
  }
};

// The road of a prediction: parameters stored with clearing before they are marked to be kept
// (so that nothing is marked), then filled from the cache; the first clearAfterRun must not
// release them. Pre-run nodes keep their outputs, so every run after the first works too.
TEST_F(RunnerTest, ParametersAndPreRunOutputsStayForEveryRun)
{
  struct Case
  {
    const char* name;
    int scheduler; // 0 single thread, 1 device preserving with pre-run, 2 two workers
    bool reload;
  };
  const Case cases[] = {{"single thread", 0, false},
                        {"gpu_mem", 1, false},
                        {"two workers", 2, false},
                        {"single thread, reloaded", 0, true},
                        {"gpu_mem, reloaded", 1, true}};
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Circuit c;
    rc.build(c, he->slotCount(), he->getTopChainIndex());
    auto cache = std::make_shared<CtxtCacheMem>(*he);
    driverPrepare(c, *cache);
    auto schedule = std::make_shared<Schedule>();
    if (cs.scheduler == 1) {
      DevicePreservingRecordedScheduler(true).compute(*schedule, c, {RUNNER_CPU0});
      EXPECT_EQ(schedule->preRunWorkerAssignments[0], (std::vector<uint64_t>{RunnerCircuit::PLAIN}));
    } else if (cs.scheduler == 2) {
      SingleThreadRecordedScheduler().compute(*schedule, c, {RUNNER_CPU0, RUNNER_CPU0});
      runnerSplit(*schedule, {RunnerCircuit::PARAM, RunnerCircuit::PADD, RunnerCircuit::OUTPUT});
    } else {
      SingleThreadRecordedScheduler().compute(*schedule, c, {RUNNER_CPU0});
    }
    if (cs.reload) {
      reloadScheduleAndCache(*he, schedule, cache);
      ASSERT_TRUE(schedule && cache);
    }
    Runner runner(*he, *schedule);
    runner.fillUnlabeledData(*cache);
    runner.preRun();
    runSeveral(runner, *cache, 3);
  }
}

TEST_F(RunnerTest, RunBeforeTheScheduledPreRunIsRefused)
{
  Circuit c;
  rc.build(c, he->slotCount(), he->getTopChainIndex());
  CtxtCacheMem cache(*he);
  driverPrepare(c, cache);
  Schedule s;
  DevicePreservingRecordedScheduler(true).compute(s, c, {RUNNER_CPU0});
  Runner runner(*he, s);
  runner.fillUnlabeledData(cache);
  runner.setByLabelCopy("in", encrypt(runnerValues(he->slotCount(), 0.5)));
  EXPECT_EQ(errorOf<std::logic_error>([&] { runner.run(); }), "The schedule has a pre-run: call preRun first");
  runner.preRun();
  runner.run();
  expectNear(enc.decryptDecodeComplex(*runner.getCTileByLabel("out")), rc.expected(runnerValues(16, 0.5)));
}

TEST_F(RunnerTest, FillUnlabeledDataNeedsInputCiphertextNodes)
{
  Circuit c;
  rc.build(c, he->slotCount(), he->getTopChainIndex());
  Runner runner(*he, c);
  CtxtCacheMem cache(*he);
  cache.setByIdCopy(RunnerCircuit::MUL, encrypt(rc.w));
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { runner.fillUnlabeledData(cache); }),
            "The cache holds id 4, but node 4 (MUL) is not an input ciphertext (READ)");
  CtxtCacheMem plain(*he);
  PTile p(*he);
  enc.encode(p, rc.w);
  plain.setPtxtById(RunnerCircuit::PARAM, std::move(p));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { runner.fillUnlabeledData(plain); }),
            "Expecting CTile but found something else");
}

// A node that fails on the second worker stops the run and reaches the caller; the nodes are
// re-armed (a kept parameter that had not run yet is still awaited) and the next run works.
TEST(RunnerFailureTest, NodeErrorOnSecondWorkerReachesTheCallerAndTheNextRunWorks)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(16, 3, 40, 20);
  req.publicFunctions.rotate = NO_ROTATIONS;
  std::shared_ptr<HeContext> he = HeContext::create("SEAL_CKKS", req);
  Encoder enc(*he);
  const int slots = he->slotCount();
  const int ci = he->getTopChainIndex();
  const std::vector<Cplx> w = runnerValues(slots, 0.5);

  // READ 1 "in", READ 6 a parameter, ROTATE 2 = rot(in), MUL 3 = in * w, ADD 4 = ROTATE + MUL.
  Circuit c;
  c.addInputNode(1, ci, {DEVICE_CPU, 0}, runnerValues(slots, 0));
  c.addInputNode(6, ci, {DEVICE_CPU, 0}, w);
  auto rotate = graphOp<circuit::RotateNode>(2, {1});
  rotate->setParam(1);
  c.addNode(rotate);
  c.addNode(graphOp<circuit::MulNode>(3, {1, 6}));
  c.addNode(graphOp<circuit::AddNode>(4, {2, 3}));
  c.nextNodeId = 7;
  c.setLabelCtxt("in", 1);
  c.setLabelCtxt("out", 4);
  c.uniteNodeMaps();
  c.buildEdges();
  CtxtCacheMem cache(*he);
  c.saveUnlabeledInputs(&cache, true);
  cache.encrypt();
  Schedule s;
  SingleThreadRecordedScheduler().compute(s, c, {RUNNER_CPU0, RUNNER_CPU0});
  s.workerAssignments = {{1, 3, 4, 7}, {2, 6}};
  Runner runner(*he, s);
  runner.fillUnlabeledData(cache);
  runner.preRun();

  const std::vector<Cplx> x = runnerValues(slots, 0.25, 0.5);
  CTile xt(*he);
  enc.encodeEncrypt(xt, x);
  runner.setByLabelCopy("in", xt);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { runner.run(); }),
            "This SealCkksContext does not support rotations: the context holds no rotation keys. Create the "
            "context with rotation keys: keep its HeConfigRequirement's public_functions.rotate at "
            "RotationSetType.DEFAULT_ROTATIONS (the default), or set it to RotationSetType.CUSTOM_ROTATIONS with the "
            "steps needed (set_rotation_steps); a context saved with save_to_buffer(public_functions) or "
            "save_to_file(file_name, public_functions) keeps only the keys named there");
  EXPECT_EQ(runner.getSchedule().circuit.getNodeById(6)->getState(), circuit::NODE_STATE_WAITING);
  EXPECT_EQ(runner.getSchedule().circuit.getNodeById(3)->getNumPendingInputs(), 2);

  // A rotation by the slot count needs no key.
  dynamic_cast<circuit::RotateNode&>(*runner.getSchedule().circuit.getNodeById(2)).setParam(slots);
  for (int r = 0; r < 2; ++r) {
    runner.setByLabelCopy("in", xt);
    runner.run();
    const std::vector<Cplx> got = enc.decryptDecodeComplex(*runner.getCTileByLabel("out"));
    for (int i = 0; i < slots; ++i)
      EXPECT_NEAR(std::abs(got[i] - (x[i] + x[i] * w[i])), 0.0, 1e-3) << "slot " << i;
    runner.clearAfterRun();
  }
}

// READ 1 "in" -> PROBE 2 (op) -> OUTPUT 3 "out", on a context of the caller.
void runnerProbeCircuit(Circuit& c, std::function<void(CTile&)> op)
{
  c.addInputNode(1, -1, {DEVICE_CPU, 0}, {});
  c.addNode(std::make_shared<ProbeNode>(2, [op](CTile& t) { op(t); }));
  c.getNodeById(2)->addInputId(1);
  c.nextNodeId = 3;
  c.setLabelCtxt("in", 1);
  c.setLabelCtxt("out", 2);
  c.uniteNodeMaps();
  c.buildEdges();
}

// The probe circuit on the mockup, whose probe adds 1 (or fails with "probe failure" while
// failNext is set), its runner and the input 1.
class RunnerProbeTest : public ::testing::Test
{
protected:
  std::shared_ptr<HeContext> he = circuitMockup(16);
  std::atomic<bool> failNext{false};
  Circuit c;
  Runner runner{*he, buildProbe()};
  CTile x = encryptOne();

  // Returns the first slot of the last run's output.
  double output() const { return Encoder(*he).decryptDecodeDouble(*runner.getCTileByLabel("out")).at(0); }

private:
  const Circuit& buildProbe()
  {
    runnerProbeCircuit(c, [this](CTile& t) {
      if (failNext)
        throw std::runtime_error("probe failure");
      t.addScalar(1);
    });
    return c;
  }
  CTile encryptOne() const
  {
    CTile res(*he);
    Encoder(*he).encodeEncrypt(res, 1.0);
    return res;
  }
};

TEST(RunnerFailureTest, TimeoutThrowsAfterWritingTheStatistics)
{
  RunnerStaticsScope statics;
  RunnerTempDir dir;
  auto he = circuitMockup(16);
  Circuit c;
  runnerProbeCircuit(c, [](CTile&) { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); });
  Runner runner(*he, c);
  Runner::profilingTime = 0;
  Runner::timeStatsFile = dir.path + "/circuit_time_stats.out";
  CTile x(*he);
  Encoder(*he).encodeEncrypt(x, 1.0);
  runner.setByLabelCopy("in", x);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { runner.run(); }),
            "The run exceeded the profiling time of 0 seconds: 2 of 3 nodes were executed");
  std::ifstream stats(Runner::timeStatsFile);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(stats, line))
    lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], circuit::Node::getProfilingCsvHeader());
  EXPECT_EQ(lines[2].rfind("2,PROBE,", 0), 0u) << lines[2];
}

// A worker that cannot be started (here: no metadata for the second list) stops the workers
// already running, which would otherwise wait forever for its nodes; the error reaches the
// caller and, with the schedule mended, the next run works.
TEST(RunnerFailureTest, AWorkerThatCannotStartStopsTheOthers)
{
  auto he = circuitMockup(16);
  Circuit c;
  RunnerCircuit rc;
  rc.build(c, 16, 2);
  CtxtCacheMem cache(*he);
  c.saveUnlabeledInputs(&cache, true);
  cache.encrypt();
  Schedule s;
  SingleThreadRecordedScheduler().compute(s, c, {RUNNER_CPU0, RUNNER_CPU0});
  runnerSplit(s, {RunnerCircuit::PARAM});
  // A list without its worker is refused when the runner is built; taken away afterwards, the
  // second worker cannot start.
  Schedule missing = s;
  missing.workerMetadata.pop_back();
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { Runner refused(*he, missing); }),
            "The schedule has 2 worker lists but describes 1 workers");
  Runner runner(*he, s);
  const_cast<Schedule&>(runner.getSchedule()).workerMetadata.pop_back();
  runner.fillUnlabeledData(cache);
  CTile x(*he);
  Encoder(*he).encodeEncrypt(x, 1.0);
  runner.setByLabelCopy("in", x);
  EXPECT_THROW(runner.run(), std::out_of_range);
  EXPECT_EQ(runner.getSchedule().circuit.getNodeById(RunnerCircuit::MUL)->getState(), circuit::NODE_STATE_WAITING);

  Runner mended(*he, s);
  mended.fillUnlabeledData(cache);
  for (int r = 0; r < 2; ++r) {
    mended.setByLabelCopy("in", x);
    mended.run();
    const double got = Encoder(*he).decryptDecodeDouble(*mended.getCTileByLabel("out")).at(3);
    const std::complex<double> want = rc.expected(std::vector<Cplx>(16, 1.0)).at(3);
    EXPECT_NEAR(got, want.real(), 1e-9);
    mended.clearAfterRun();
  }
}

// Schedules that could wait forever are refused when the runner is built, before any thread.
TEST(RunnerFailureTest, SchedulesThatCannotRunAreRefused)
{
  auto he = circuitMockup(16);
  Circuit c;
  RunnerCircuit rc;
  rc.build(c, 16, 2);
  Schedule good;
  SingleThreadRecordedScheduler().compute(good, c, {RUNNER_CPU0, RUNNER_CPU0});
  ASSERT_EQ(good.workerAssignments[0], (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
  struct Case
  {
    const char* name;
    std::vector<std::vector<uint64_t>> lists;
    std::vector<std::vector<uint64_t>> preRunLists;
    const char* text;
  };
  const Case cases[] = {
      {"unlisted", {{1, 2, 3, 4, 5, 6}, {}}, {{}, {}}, "Node 7 (OUTPUT) stands in no worker list"},
      {"listed twice", {{1, 2, 3, 4, 5, 6, 7}, {3}}, {{}, {}}, "Node 3 (SET) is listed more than once"},
      {"twice across phases", {{1, 2, 3, 4, 5, 6, 7}, {}}, {{3}, {}}, "Node 3 (SET) is listed more"},
      {"unknown id", {{1, 2, 3, 4, 5, 6, 7, 99}, {}}, {{}, {}}, "The schedule lists node 99, which"},
      {"out of order in one list", {{1, 2, 3, 5, 4, 6, 7}, {}}, {{}, {}}, "The worker lists cannot"},
      {"crossed lists", {{1, 5, 2, 6, 7}, {3, 4}}, {{}, {}}, "The worker lists cannot all run"},
      {"pre-run waits for a run", {{1, 2, 4, 5, 6, 7}, {}}, {{}, {3, 1}}, "Node 1 (READ) is listed"},
      {"pre-run consumer", {{1, 2, 3, 5, 6, 7}, {}}, {{4}, {}}, "Pre-run node 4 (MUL) takes node 2"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Schedule s = good;
    s.workerAssignments = cs.lists;
    s.preRunWorkerAssignments = cs.preRunLists;
    const std::string err = errorOf<std::invalid_argument>([&] { Runner runner(*he, s); });
    EXPECT_EQ(err.rfind(cs.text, 0), 0u) << err;
  }
  Schedule s = good;
  runnerSplit(s, {3, 5});
  EXPECT_NO_THROW(Runner(*he, s));
}

// Schedules whose nodes could not execute (as hostile saved bytes may hold) are refused with the
// node's name when the runner is built, instead of a bare bad_cast or bad_optional_access in a run.
TEST(RunnerFailureTest, NodesThatCannotExecuteAreRefused)
{
  auto he = circuitMockup(16);
  const std::vector<Cplx> vals(16, Cplx(0.5, 0));
  struct Case
  {
    const char* name;
    // The nodes after READ 1, READ 2 and SET 3.
    std::function<std::vector<std::shared_ptr<circuit::Node>>()> nodes;
    // Changes the computed schedule (nullptr: nothing).
    std::function<void(Schedule&)> change;
    std::string text;
  };
  const auto selector = [](uint64_t id, uint64_t input, int32_t index) {
    auto n = graphOp<circuit::SelectorNode>(id, {input});
    n->setOutputIndex(index);
    return n;
  };
  const Case cases[] = {
      {"no executing device",
       [] {
         return std::vector<std::shared_ptr<circuit::Node>>{graphOp<circuit::MulNode>(4, {1, 2})};
       },
       [](Schedule& s) { s.circuit.getNodeById(4)->setExecutingDevice(std::nullopt); },
       "Node 4 (MUL) has no executing device"},
      {"plaintext for a ciphertext",
       [] {
         return std::vector<std::shared_ptr<circuit::Node>>{graphOp<circuit::MulNode>(4, {1, 3})};
       },
       nullptr,
       "Node 4 (MUL) takes node 3 (SET), a plaintext, as operand 1, where its operation takes a "
       "ciphertext"},
      {"ciphertext for a plaintext",
       [] {
         return std::vector<std::shared_ptr<circuit::Node>>{graphOp<circuit::AddPlainNode>(4, {1, 2})};
       },
       nullptr,
       "Node 4 (PADD) takes node 2 (READ), a ciphertext, as operand 1, where its operation takes a "
       "plaintext"},
      {"operand count",
       [] {
         return std::vector<std::shared_ptr<circuit::Node>>{graphOp<circuit::SquareNode>(4, {1, 2})};
       },
       nullptr, "Node 4 (SQ) takes 2 operands, its operation takes 1"},
      {"encoding a ciphertext",
       [] { return std::vector<std::shared_ptr<circuit::Node>>{std::make_shared<circuit::EncodeNode>(4, 1, 2)}; },
       nullptr,
       "Node 4 (ENCODE) takes node 1 (READ), a ciphertext, as operand 0, where its operation takes a "
       "tile of raw values"},
      {"selector of a single output", [&] { return std::vector<std::shared_ptr<circuit::Node>>{selector(4, 1, 0)}; },
       nullptr,
       "Node 4 (SELECTOR) takes node 1 (READ), a ciphertext, as operand 0, where its operation "
       "takes two ciphertexts"},
      {"selector beyond the outputs",
       [&] {
         return std::vector<std::shared_ptr<circuit::Node>>{graphOp<circuit::BootstrapRealNode>(4, {1, 2}),
                                                            selector(5, 4, 0), selector(6, 4, 2)};
       },
       nullptr, "Node 6 (SELECTOR) selects output 2 of node 4 (BOOTSTRAPREAL), which has outputs 0 and 1"},
      {"worker list without its worker",
       [] {
         return std::vector<std::shared_ptr<circuit::Node>>{graphOp<circuit::MulNode>(4, {1, 2})};
       },
       [](Schedule& s) { s.preRunWorkerAssignments.push_back({}); },
       "The schedule has 2 pre-run worker lists but describes 1 workers"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Circuit c;
    std::vector<std::shared_ptr<circuit::Node>> nodes{graphRead(1), graphRead(2), graphSet(3, vals, 1)};
    for (const auto& n : cs.nodes())
      nodes.push_back(n);
    graphFlush(c, nodes);
    Schedule s;
    SingleThreadRecordedScheduler().compute(s, c, {RUNNER_CPU0});
    if (cs.change)
      cs.change(s);
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { Runner runner(*he, s); }), cs.text);
  }
}

// The runner deletes nothing in the temporary directory; the statistics file is created there
// (with its directory) owner-only, and a symbolic link at its path is refused.
TEST(RunnerFilesTest, StatisticsFileIsOwnerOnlyAndNothingIsDeleted)
{
  RunnerStaticsScope statics;
  RunnerTempDir dir;
  const std::string base = dir.path + "/tmp";
  std::filesystem::create_directories(base);
  const std::string sentinel = base + "/sentinel";
  std::ofstream(sentinel) << "keep";
  setenv("ORVANE_TEMP_DIR", base.c_str(), 1);
  Runner::timeStatsFile = base + "/stats/circuit_time_stats.out";
  Runner::profilingTime = 100;

  auto he = circuitMockup(16);
  Circuit c;
  runnerProbeCircuit(c, [](CTile& t) { t.addScalar(1); });
  Runner runner(*he, c);
  CTile x(*he);
  Encoder(*he).encodeEncrypt(x, 1.0);
  runner.setByLabelCopy("in", x);
  runner.run();
  runner.clearAfterRun();
  EXPECT_TRUE(std::filesystem::exists(sentinel));
  struct stat st
  {};
  ASSERT_EQ(stat(Runner::timeStatsFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string target = dir.path + "/target";
  std::ofstream(target) << "untouched";
  std::filesystem::remove(Runner::timeStatsFile);
  std::filesystem::create_symlink(target, Runner::timeStatsFile);
  runner.setByLabelCopy("in", x);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { runner.run(); }), "Failed to open file " + Runner::timeStatsFile);
  std::ifstream in(target);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "untouched");
  EXPECT_TRUE(std::filesystem::exists(sentinel));

  // A file of another user at the path (the base folder may be shared, as /tmp is) is neither
  // emptied nor written; making one needs root, so without it this step is skipped.
  std::filesystem::remove(Runner::timeStatsFile);
  std::ofstream(Runner::timeStatsFile) << "theirs";
  if (::chown(Runner::timeStatsFile.c_str(), 4242, 4242) == 0) {
    runner.setByLabelCopy("in", x);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { runner.run(); }),
              "Failed to open file " + Runner::timeStatsFile +
                  ": it belongs to another user (uid 4242); set Runner::timeStatsFile to a file of your own");
    std::ifstream theirs(Runner::timeStatsFile);
    theirs >> content;
    EXPECT_EQ(content, "theirs");
  }
}

// A run that fails, before its nodes run or after them (the statistics file cannot be written),
// returns its error at once and leaves the nodes re-armed: the next run gives the right value
// instead of waiting for an input that its earlier run already counted.
TEST_F(RunnerProbeTest, EarlyFailuresReturnAtOnceAndTheNextRunWorks)
{
  RunnerStaticsScope statics;
  RunnerTempDir dir;
  Runner::timeStatsFile = dir.path + "/circuit_time_stats.out";
  Runner::profilingTime = 100;
  const std::string stats = Runner::timeStatsFile;

  const std::shared_ptr<circuit::Node> probe = runner.getSchedule().circuit.getNodeById(2);
  const auto goodRun = [&] {
    runner.setByLabelCopy("in", x);
    EXPECT_EQ(errorOfWithoutHang("a run after a failed one", [&] { runner.run(); }), "<no exception>");
    EXPECT_NEAR(output(), 2.0, 1e-9);
    runner.clearAfterRun();
  };
  goodRun();

  struct Case
  {
    const char* name;
    bool setInput;
    std::function<void()> arrange;
    std::function<void()> undo;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"statistics file behind a symbolic link", true,
       [&] {
         std::filesystem::remove(stats);
         std::filesystem::create_symlink(dir.path + "/target", stats);
       },
       [&] { std::filesystem::remove(stats); }, "Failed to open file " + stats},
      {"statistics file is a directory", true,
       [&] {
         std::filesystem::remove(stats);
         std::filesystem::create_directory(stats);
       },
       [&] { std::filesystem::remove(stats); }, "Failed to open file " + stats},
      {"input not set", false, [] {}, [] {}, "No input tile was set."},
      {"failing node", true, [&] { failNext = true; }, [&] { failNext = false; }, "probe failure"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    if (cs.setInput)
      runner.setByLabelCopy("in", x);
    cs.arrange();
    EXPECT_EQ(errorOfWithoutHang(cs.name, [&] { runner.run(); }), cs.error);
    cs.undo();
    ASSERT_EQ(probe->getState(), circuit::NODE_STATE_WAITING);
    ASSERT_EQ(probe->getNumPendingInputs(), 1);
    goodRun();
  }
}

// A run on nodes that the previous run left (clearAfterRun forgotten) is refused before any
// thread starts, instead of waiting for ever for inputs counted twice; cleared, the runner works.
TEST_F(RunnerProbeTest, ARunBeforeClearAfterRunIsRefused)
{
  runner.setByLabelCopy("in", x);
  runner.run();
  runner.setByLabelCopy("in", x);
  EXPECT_EQ(errorOfWithoutHang("a run before clearAfterRun", [&] { runner.run(); }),
            "Node 1 (READ) still holds the previous run: call clearAfterRun before the next run");
  EXPECT_NEAR(output(), 2.0, 1e-9);
  runner.clearAfterRun();
  runner.setByLabelCopy("in", x);
  runner.run();
  EXPECT_NEAR(output(), 2.0, 1e-9);
}

// Masks times and the first progress counts, which depend on the machine.
std::string runnerMaskReport(const std::string& text)
{
  std::string res = std::regex_replace(text, std::regex("Elapsed time [^\\n]*"), "Elapsed time <t>");
  res = std::regex_replace(res, std::regex("Estimated total [^\\n]*"), "Estimated total <t>");
  res = std::regex_replace(res, std::regex("\\n([A-Z_]+) [0-9]+"), "\n$1 <us>");
  // Progress before completion: any count.
  res = std::regex_replace(res,
                           std::regex("Computed [0-9]+ / ([0-9]+) nodes\\. Workers: [0-9]+ executing [0-9]+ "
                                      "idle\\.\\nElapsed time <t>\\n(?=Computed)"),
                           "");
  return res;
}

TEST(RunnerReportTest, VerbosityTwoPrintsStartProgressCompletionAndTotals)
{
  auto he = circuitMockup(16);
  Circuit c;
  RunnerCircuit rc;
  rc.build(c, 16, 2);
  CtxtCacheMem cache(*he);
  c.saveUnlabeledInputs(&cache, true);
  cache.encrypt();
  Schedule s;
  DevicePreservingRecordedScheduler(true).compute(s, c, {RUNNER_CPU0});
  Runner runner(*he, s);
  runner.fillUnlabeledData(cache);
  CTile x(*he);
  Encoder(*he).encodeEncrypt(x, 1.0);
  runner.setByLabelCopy("in", x);

  testing::internal::CaptureStdout();
  runner.preRun();
  runner.run();
  std::string quiet;
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "") << "verbosity 0 prints nothing";

  runner.clearAfterRun();
  runner.setByLabelCopy("in", x);
  runner.verbosity = 2;
  testing::internal::CaptureStdout();
  runner.run();
  const std::string report = runnerMaskReport(testing::internal::GetCapturedStdout());
  EXPECT_EQ(report, "Starting circuit run\n"
                    "#Nodes on workers: [6]\n"
                    "Computed 6 / 6 nodes. Workers: 0 executing 0 idle.\n"
                    "Elapsed time <t>\n"
                    "Completed execution of 6 outputs.\n"
                    "Time statistics per operation type:\n"
                    "MUL <us>\nOUTPUT <us>\nPADD <us>\nREAD <us>\nSET <us>\nSQ <us>\n");
}

TEST(RunnerReportTest, EstimatedTotalAfterMoreThanTenNodes)
{
  auto he = circuitMockup(16);
  Circuit c;
  c.addInputNode(1, -1, {DEVICE_CPU, 0}, {});
  for (uint64_t id = 2; id <= 12; ++id)
    c.addNode(graphOp<circuit::NegNode>(id, {id - 1}));
  c.nextNodeId = 13;
  c.setLabelCtxt("in", 1);
  c.setLabelCtxt("out", 12);
  c.uniteNodeMaps();
  c.buildEdges();
  Runner runner(*he, c);
  CTile x(*he);
  Encoder(*he).encodeEncrypt(x, 1.0);
  runner.setByLabelCopy("in", x);
  runner.verbosity = 1;
  testing::internal::CaptureStdout();
  runner.run();
  const std::string report = runnerMaskReport(testing::internal::GetCapturedStdout());
  EXPECT_NE(report.find("Computed 13 / 13 nodes. Workers: 0 executing 0 idle.\nElapsed time <t>\nEstimated total <t>\n"
                        "Completed execution of 13 outputs.\n"),
            std::string::npos)
      << report;
  EXPECT_NEAR(Encoder(*he).decryptDecodeDouble(*runner.getCTileByLabel("out")).at(0), -1.0, 1e-9);
}

// Automatic bootstrapping is off while the workers run and has its earlier value afterwards,
// after a normal and after a failed run; empty lists end at once.
TEST(RunnerFlagTest, AutomaticBootstrappingIsOffDuringRunsAndRestored)
{
  auto he = circuitBootstrappableMockup(16);
  he->setAutomaticBootstrapping(true);
  std::atomic<bool> failNext{false};
  std::atomic<int> seenOn{0};
  Circuit c;
  runnerProbeCircuit(c, [&](CTile&) {
    seenOn += he->getAutomaticBootstrapping() ? 1 : 0;
    if (failNext)
      throw std::runtime_error("probe failure");
  });
  Runner runner(*he, c);
  CTile x(*he);
  Encoder(*he).encodeEncrypt(x, 1.0);
  for (bool fail : {false, true, false}) {
    failNext = fail;
    runner.setByLabelCopy("in", x);
    EXPECT_EQ(errorOf([&] { runner.run(); }), fail ? "probe failure" : "<no exception>");
    EXPECT_TRUE(he->getAutomaticBootstrapping());
    if (!fail)
      runner.clearAfterRun();
  }
  EXPECT_EQ(seenOn.load(), 0);

  Schedule empty;
  SingleThreadRecordedScheduler().compute(empty, Circuit(), {RUNNER_CPU0, RUNNER_CPU0});
  Runner idle(*he, empty);
  const auto start = std::chrono::steady_clock::now();
  idle.preRun();
  idle.run();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(idle.getWorkers().size(), 2u);
}

} // namespace
} // namespace orvane::test
