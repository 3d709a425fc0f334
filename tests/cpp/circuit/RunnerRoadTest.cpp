// The road of a prediction from end to end: a tile-tensor program recorded on a context that
// imitates a small "SEAL_CKKS" context, its parameters stored and encrypted in the driver's order,
// scheduled, and replayed by the runner several times with different inputs; each result equals
// the same program evaluated directly on the real context.

#include "RecordingTestUtils.h"
#include "circuit/cache/CtxtCacheMem.h"
#include "circuit/recording/CircuitContext.h"
#include "circuit/run/Runner.h"
#include "circuit/schedule/AbstractScheduler.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/PTile.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <gtest/gtest.h>

#include <complex>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

using circuit::Circuit;
using circuit::CtxtCacheMem;
using circuit::Runner;
using circuit::Schedule;
using circuit::WorkerMetadata;

// An 8x4 tensor whose element (i, j) is a + b * i + c * j.
DoubleTensor roadTensor(double a, double b, double c)
{
  DoubleTensor t;
  t.init(std::vector<int>{8, 4}, 0.0);
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j)
      t.at(i, j) = a + b * i + c * j;
  return t;
}

// The program: y = sum over dimension 0 of (x * w1 + x * w2), where w1 is a plaintext and w2 an
// encrypted parameter; with a complex shift, every tile of y gets a complex plaintext added;
// then y squared.
struct RoadProgram
{
  TTShape shape{4, 4};
  DoubleTensor w1 = roadTensor(0.2, -0.05, 0.03);
  DoubleTensor w2 = roadTensor(-0.1, 0.02, 0.04);
  bool complexShift = false;

  CTileTensor apply(const HeContext& he, const CTileTensor& x) const
  {
    const TTEncoder enc(he);
    PTileTensor wp(he);
    enc.encode(wp, shape, w1);
    CTileTensor we(he);
    enc.encodeEncrypt(we, shape, w2);
    CTileTensor a(x);
    a.multiplyPlain(wp);
    CTileTensor b(x);
    b.multiply(we);
    a.add(b);
    a.sumOverDim(0);
    if (complexShift) {
      std::vector<std::complex<double>> shift(he.slotCount());
      for (size_t i = 0; i < shift.size(); ++i)
        shift[i] = {0.1 * static_cast<double>(i % 4), 0.05};
      PTile pt(he);
      Encoder(he).encode(pt, shift, a.getTileByFlatIndex(0).getChainIndex());
      for (int t = 0; t < a.getNumUsedTiles(); ++t)
        a.getTileByFlatIndexImpl(t).addPlain(pt);
    }
    a.square();
    return a;
  }
};

class RunnerRoadTest : public ::testing::Test
{
protected:
  std::shared_ptr<HeContext> he = circuitSeal(16, 3);

  // Records the program on a context imitating he: the input labelled "input", the result
  // "output"; returns the flushed circuit.
  Circuit record(const RoadProgram& program) const
  {
    auto rec = recordingOf(*he);
    CTileTensor x(*rec);
    TTEncoder(*rec).encodeEncrypt(x, program.shape, roadTensor(0, 0, 0));
    rec->labelCtxt(x, "input");
    CTileTensor y = program.apply(*rec, x);
    rec->labelCtxt(y, "output");
    rec->flush();
    return rec->getCircuit();
  }

  // The decryptions of every tile the cache holds, by id.
  std::map<uint64_t, std::vector<std::complex<double>>> cacheContents(CtxtCacheMem& cache) const
  {
    std::map<uint64_t, std::vector<std::complex<double>>> res;
    for (uint64_t id : cache.getCtxtIdsInMemory()) {
      std::shared_ptr<CTile> tile;
      cache.getCtxtById(tile, id);
      res[id] = Encoder(*he).decryptDecodeComplex(*tile);
    }
    return res;
  }
};

TEST_F(RunnerRoadTest, RecordedProgramReplaysLikeDirectEvaluation)
{
  struct Case
  {
    const char* name;
    bool gpuMem;
    bool reload;
  };
  const Case cases[] = {{"single thread", false, false},
                        {"single thread, schedule and cache reloaded", false, true},
                        {"gpu_mem with a complex plaintext in the pre-run", true, false},
                        {"gpu_mem, reloaded", true, true}};
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    RoadProgram program;
    program.complexShift = cs.gpuMem;
    Circuit c = record(program);

    // The driver's order: parameters into the cache with clearing, kept, encrypted.
    auto cache = std::make_shared<CtxtCacheMem>(*he);
    c.saveUnlabeledInputs(cache.get(), true);
    c.reuseParams(true);
    cache->encrypt();
    EXPECT_EQ(cache->getCtxtIdsInMemory().size(), 2u) << "the two tiles of the encrypted weights";

    auto schedule = std::make_shared<Schedule>();
    const std::vector<WorkerMetadata> workers{{DEVICE_CPU, 0, 1000000000}};
    if (cs.gpuMem) {
      circuit::DevicePreservingRecordedScheduler(true).compute(*schedule, c, workers);
      EXPECT_EQ(schedule->preRunWorkerAssignments[0].size(), 1u) << "the complex plaintext";
    } else {
      circuit::SingleThreadRecordedScheduler().compute(*schedule, c, workers);
    }
    if (cs.reload) {
      std::stringstream savedSchedule, savedCache;
      schedule->save(savedSchedule);
      cache->save(savedCache);
      schedule = std::dynamic_pointer_cast<Schedule>(Saveable::loadWithoutContext(savedSchedule));
      cache = std::dynamic_pointer_cast<CtxtCacheMem>(Saveable::load(*he, savedCache));
      ASSERT_TRUE(schedule && cache);
    }
    const auto cacheBefore = cacheContents(*cache);

    Runner runner(*he, *schedule);
    runner.fillUnlabeledData(*cache);
    runner.preRun();
    const TTEncoder enc(*he);
    for (int r = 0; r < 3; ++r) {
      SCOPED_TRACE("run " + std::to_string(r));
      CTileTensor x(*he);
      enc.encodeEncrypt(x, program.shape, roadTensor(0.1 * r, 0.05, -0.02 * (r + 1)));
      const DoubleTensor direct = enc.decryptDecodeDouble(program.apply(*he, x));

      runner.setByLabelCopy("input", x);
      runner.run();
      CTileTensor out(*he);
      runner.getCTileTensorByLabel("output", out);
      const DoubleTensor replayed = enc.decryptDecodeDouble(out);
      runner.clearAfterRun();

      ASSERT_EQ(replayed.size(), direct.size());
      ASSERT_EQ(replayed.size(), 4);
      double scale = 0;
      for (int i = 0; i < direct.size(); ++i)
        scale = std::max(scale, std::abs(direct.at(i)));
      EXPECT_GT(scale, 0.01);
      for (int i = 0; i < direct.size(); ++i)
        EXPECT_NEAR(replayed.at(i), direct.at(i), 1e-4 * (1 + scale)) << "element " << i;
    }
    EXPECT_EQ(cacheContents(*cache), cacheBefore);
  }
}

} // namespace
} // namespace orvane::test
