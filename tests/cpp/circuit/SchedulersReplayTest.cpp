// One recorded program on a small "SEAL_CKKS" context replayed by the runner from one cache and
// one encrypted input under every scheduling strategy on 1, 2 and 4 workers: the decrypted
// results are bit-identical (replay is deterministic) and match direct evaluation. With the
// plaintexts recorded as MTile cuts, the MTile scheduler's barriers execute and change nothing.

#include "RecordingTestUtils.h"
#include "circuit/cache/CtxtCacheMem.h"
#include "circuit/recording/CircuitContext.h"
#include "circuit/run/Runner.h"
#include "circuit/schedule/AbstractScheduler.h"
#include "circuit/schedule/SchedulerHints.h"
#include "circuit/schedulers/BuildMtileOnCpuScheduler.h"
#include "circuit/schedulers/EmbarrassinglyParallelScheduler.h"
#include "circuit/schedulers/HeftScheduler.h"
#include "hebase/mockup/RunStats.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

using circuit::Circuit;
using circuit::CtxtCacheMem;
using circuit::Runner;
using circuit::Schedule;
using circuit::SchedulerHints;
using circuit::WorkerMetadata;

constexpr int REPLAY_SLOTS = 16;
constexpr int REPLAY_PLAINTEXTS = 6;

// A 16x4 tensor (four 4x4 tiles) whose element (i, j) is a + b * i + c * j.
DoubleTensor replayTensor(double a, double b, double c)
{
  DoubleTensor t;
  t.init(std::vector<int>{16, 4}, 0.0);
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 4; ++j)
      t.at(i, j) = a + b * i + c * j;
  return t;
}

// The program: six plaintexts added to x (24 plaintext tiles), squared tile by tile in a block of
// independent work, multiplied by an encrypted parameter in a second block, summed over
// dimension 0.
struct ReplayProgram
{
  TTShape shape{4, 4};

  CTileTensor apply(const HeContext& he, const CTileTensor& x) const
  {
    const TTEncoder enc(he);
    // Lazy encoding: on a recording context with the MTile switch on, tiles are cuts of the tensor.
    const TTEncoder lazy(he, LAZY_ENCODING);
    CTileTensor a(x);
    for (int k = 0; k < REPLAY_PLAINTEXTS; ++k) {
      PTileTensor p(he);
      lazy.encode(p, shape, replayTensor(0.01 * k, -0.002 * k, 0.003));
      a.addPlain(p);
    }
    CTileTensor w(he);
    enc.encodeEncrypt(w, shape, replayTensor(0.3, -0.01, 0.02));
    SchedulerHints::startBlock(he, SchedulerHints::EMBARRASSINGLY_PARALLEL, true);
    a.square();
    SchedulerHints::endBlock(he, SchedulerHints::EMBARRASSINGLY_PARALLEL);
    SchedulerHints::startBlock(he, SchedulerHints::EMBARRASSINGLY_PARALLEL, true);
    a.multiply(w);
    SchedulerHints::endBlock(he, SchedulerHints::EMBARRASSINGLY_PARALLEL);
    a.sumOverDim(0);
    return a;
  }
};

/// Returns a context of the program's slot count whose cost table prices every operation on
/// both devices (the "SEAL_CKKS" cost file has no rows for so few slots).
std::shared_ptr<EmptyContext> replayPricedContext()
{
  auto he = circuitEmpty(REPLAY_SLOTS);
  std::map<std::string, long long> m;
  for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op)
    for (int ci = 0; ci <= 8; ++ci) {
      const auto type = static_cast<RunStats::OperationType>(op);
      m[RunStats::getTimeKey(type, ci, REPLAY_SLOTS, DEVICE_CPU)] = 10 + op + ci;
      m[RunStats::getTimeKey(type, ci, REPLAY_SLOTS, DEVICE_GPU)] = 3 + op;
    }
  he->setEstimatedMeasures(m);
  return he;
}

std::vector<WorkerMetadata> replayCpus(int n, int64_t memory = 1000000000)
{
  std::vector<WorkerMetadata> res;
  for (int i = 0; i < n; ++i)
    res.push_back({DEVICE_CPU, i, memory});
  return res;
}

class SchedulersReplayTest : public ::testing::Test
{
protected:
  std::shared_ptr<HeContext> he = circuitSeal(REPLAY_SLOTS, 3);
  ReplayProgram program;

  Circuit record() const
  {
    auto rec = recordingOf(*he);
    CTileTensor x(*rec);
    TTEncoder(*rec).encodeEncrypt(x, program.shape, replayTensor(0, 0, 0));
    rec->labelCtxt(x, "input");
    CTileTensor y = program.apply(*rec, x);
    rec->labelCtxt(y, "output");
    rec->flush();
    return rec->getCircuit();
  }

  /// Replays schedule with the cache's parameters on x; returns the decrypted result.
  std::vector<double> replay(const Schedule& schedule, const CtxtCacheMem& cache, const CTileTensor& x) const
  {
    Runner runner(*he, schedule);
    runner.fillUnlabeledData(cache);
    runner.preRun();
    runner.setByLabelCopy("input", x);
    runner.run();
    CTileTensor out(*he);
    runner.getCTileTensorByLabel("output", out);
    runner.clearAfterRun();
    const DoubleTensor res = TTEncoder(*he).decryptDecodeDouble(out);
    std::vector<double> vals(res.size());
    for (int i = 0; i < res.size(); ++i)
      vals[i] = res.at(i);
    return vals;
  }

  /// Records with or without MTile cuts and checks every strategy against the first replay and
  /// against direct evaluation; returns the number of barriers that the MTile schedules added.
  int checkStrategies(bool cuts)
  {
    FlagScope flag(orvaneInternalFlags().circuitEncodeWithMTile, cuts);
    Circuit c = record();
    CtxtCacheMem cache(*he);
    c.saveUnlabeledInputs(&cache, true);
    c.reuseParams(true);
    cache.encrypt();

    const TTEncoder enc(*he);
    CTileTensor x(*he);
    enc.encodeEncrypt(x, program.shape, replayTensor(0.1, 0.03, -0.02));
    const DoubleTensor direct = enc.decryptDecodeDouble(program.apply(*he, x));

    Schedule single;
    circuit::SingleThreadRecordedScheduler().compute(single, c, replayCpus(1));
    const std::vector<double> reference = replay(single, cache, x);
    EXPECT_EQ(static_cast<int>(reference.size()), direct.size());
    for (size_t i = 0; i < reference.size(); ++i)
      EXPECT_NEAR(reference[i], direct.at(static_cast<int>(i)), 1e-4 * (1 + std::abs(direct.at(static_cast<int>(i)))))
          << i;

    auto priced = replayPricedContext();
    int barriers = 0;
    for (int n : {1, 2, 4}) {
      SCOPED_TRACE(std::to_string(n) + " workers");
      struct Strategy
      {
        const char* name;
        std::shared_ptr<circuit::AbstractScheduler> scheduler;
        std::vector<WorkerMetadata> workers;
      };
      std::vector<WorkerMetadata> withGpu{{DEVICE_GPU, 0, 1000000000}};
      const auto cpus = replayCpus(n);
      withGpu.insert(withGpu.end(), cpus.begin(), cpus.end());
      // Each MTile track holds 10 MTiles: quota 1, a barrier from the 10th MTile of a track on.
      std::vector<WorkerMetadata> mtileWorkers{{DEVICE_GPU, 0, 1000000000}};
      const auto small = replayCpus(n, 10 * REPLAY_SLOTS * 16);
      mtileWorkers.insert(mtileWorkers.end(), small.begin(), small.end());
      const Strategy strategies[] = {
          {"emb", std::make_shared<circuit::EmbarrassinglyParallelScheduler>(), cpus},
          {"emb behind a GPU worker", std::make_shared<circuit::EmbarrassinglyParallelScheduler>(), withGpu},
          {"heft", std::make_shared<circuit::HeftScheduler>(*priced, VERBOSITY_NONE), cpus},
          {"heft with a GPU worker", std::make_shared<circuit::HeftScheduler>(*priced, VERBOSITY_NONE), withGpu},
          {"mtiles_on_cpu", std::make_shared<circuit::BuildMtileOnCpuScheduler>(REPLAY_SLOTS), mtileWorkers},
      };
      for (const Strategy& st : strategies) {
        SCOPED_TRACE(st.name);
        Schedule s;
        st.scheduler->compute(s, c, st.workers);
        EXPECT_EQ(replay(s, cache, x), reference);
        if (std::strcmp(st.name, "mtiles_on_cpu") == 0)
          barriers += s.circuit.getNumNodes() - c.getNumNodes();
        if (std::strcmp(st.name, "emb") == 0 && n > 1) {
          int busy = 0;
          for (const auto& list : s.workerAssignments)
            busy += list.empty() ? 0 : 1;
          EXPECT_EQ(busy, n) << "the pieces are spread";
        }
      }
    }
    return barriers;
  }
};

TEST_F(SchedulersReplayTest, EveryStrategyGivesTheSameResults) { EXPECT_EQ(checkStrategies(false), 0); }

TEST_F(SchedulersReplayTest, MtileBarriersExecuteAndChangeNothing)
{
  // 24 MTiles: on one track barriers come with MTiles 10 to 24, on two tracks with 10 to 12 of
  // each, on four tracks none (6 each).
  EXPECT_EQ(checkStrategies(true), 15 + 6 + 0);
}

} // namespace
} // namespace orvane::test
