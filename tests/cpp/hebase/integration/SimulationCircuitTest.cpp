#include "CrossBackendCircuit.h"
#include "common/ResourcesDir.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/TrackingContext.h"
#include "hebase/utils/OmpExceptionCapture.h"
#include "hebase/utils/OrvaneTimer.h"

#include <gtest/gtest.h>

#include <cstdlib>

// The simulation backends against the real one: the empty context must move chain
// indexes exactly as "SEAL_CKKS" does, step by step, and both tracking contexts (empty
// and mockup) must count exactly what each step of the circuit costs.
namespace orvane::test {
namespace {

std::shared_ptr<TrackingContext> makeTracking(const std::string& kind)
{
  if (kind == "Empty") {
    auto he = std::make_shared<EmptyContext>();
    he->init(circuitReq());
    return he;
  }
  return std::dynamic_pointer_cast<TrackingContext>(HeContext::create("Mockup_Mockup", circuitReq()));
}

/// Runs the circuit and returns (x, y) chain indexes after each step.
std::vector<std::pair<int, int>> chainTrace(const HeContext& he)
{
  Tiles t(he);
  std::vector<std::pair<int, int>> trace;
  for (const Step& s : circuit()) {
    s.run(t);
    trace.emplace_back(t.x.getChainIndex(), t.y.getChainIndex());
  }
  return trace;
}

TEST(SimulationCircuit, EmptyContextFollowsSealChainIndexesStepByStep)
{
  const auto seal = chainTrace(*sealContext());
  const auto empty = chainTrace(*makeTracking("Empty"));
  // As the profile optimiser uses it: an empty context that imitates the real one's traits.
  auto imitating = std::make_shared<EmptyContext>();
  imitating->imitateTraits(sealContext()->getTraits());
  imitating->init(circuitReq());
  EXPECT_TRUE(imitating->getTraits().getIsDebugEmpty());
  const auto imitated = chainTrace(*imitating);

  ASSERT_EQ(seal.size(), circuit().size());
  ASSERT_EQ(empty.size(), circuit().size());
  ASSERT_EQ(imitated.size(), circuit().size());
  for (std::size_t i = 0; i < seal.size(); ++i) {
    SCOPED_TRACE(circuit()[i].name);
    EXPECT_EQ(seal[i].first, circuit()[i].chainIndex);
    EXPECT_EQ(seal[i].second, Y_CI);
    EXPECT_EQ(empty[i], seal[i]);
    EXPECT_EQ(imitated[i], seal[i]);
  }
}

// Returns the real backend's cost measures, read from the repository's resources directory.
RunStats::Measures sealMeasures()
{
  const ResourcesDir dir(repositoryResourcesDir());
  return sealContext()->getEstimatedMeasures();
}

// A simulated run priced with the real backend's measures: every operation the circuit
// counts is measured for 512 slots at the chain index it ran at.
TEST(SimulationCircuit, EmptyRunIsPricedWithSealMeasures)
{
  const RunStats::Measures measures = sealMeasures();
  auto he = std::make_shared<EmptyContext>();
  he->imitateTraits(sealContext()->getTraits());
  he->init(circuitReq());
  he->setEstimatedMeasures(measures);
  he->startOperationCountTrack();
  Tiles t(*he);
  for (const Step& s : circuit())
    s.run(t);

  const RunStats& stats = *he->getRunStats();
  int64_t want = 0;
  for (const auto& [key, n] : snapshot(stats))
    want += n * measures.at(RunStats::getTimeKey(static_cast<Op>(key.first), key.second, SLOTS));
  EXPECT_GT(want, 0);
  EXPECT_EQ(stats.getTotalCpuTime(he->getEstimatedMeasures()), want);
  // Priced as if every operation ran one chain index lower: the rescales at chain index 1
  // would then run at 0, where nothing is rescaled, so the price is unknown (-1).
  EXPECT_EQ(stats.getTotalCpuTime(measures, 1), -1);
}

// Tiles of one tracking context operated on from a parallel loop count exactly as
// the same work done serially.
TEST(SimulationCircuit, ParallelRunsCountAsSerialOnes)
{
  for (const char* kind : {"Empty", "Mockup"}) {
    SCOPED_TRACE(kind);
    std::shared_ptr<TrackingContext> serial = makeTracking(kind);
    std::shared_ptr<TrackingContext> parallel = makeTracking(kind);
    constexpr int RUNS = 8;
    auto runAll = [](const HeContext& he) {
      Tiles t(he);
      for (const Step& s : circuit())
        s.run(t);
    };
    serial->startOperationCountTrack();
    runAll(*serial);
    parallel->startOperationCountTrack();
    OmpExceptionCapture cap;
#pragma omp parallel for
    for (int i = 0; i < RUNS; ++i)
      cap.run([&] { runAll(*parallel); });
    cap.rethrow();
    CountMap want = snapshot(*serial->getRunStats());
    for (auto& e : want)
      e.second *= RUNS;
    EXPECT_EQ(snapshot(*parallel->getRunStats()), want);
    EXPECT_EQ(parallel->getRunStats()->getRotations(), serial->getRunStats()->getRotations());
  }
}

class TrackedCircuit : public ::testing::TestWithParam<const char*>
{};

TEST_P(TrackedCircuit, CountsExactlyWhatEachStepCosts)
{
  const bool mockup = std::string(GetParam()) == "Mockup";
  std::shared_ptr<TrackingContext> he = makeTracking(GetParam());
  he->startOperationCountTrack();
  const RunStats& stats = *he->getRunStats();

  Tiles t(*he);
  // Setting up: x and y encoded and encrypted at 8 and 7, p and q encoded at 8 and 1.
  EXPECT_EQ(
      snapshot(stats),
      toMap({{Op::ENCODE, 8, 2}, {Op::ENCRYPT, 8, 1}, {Op::ENCODE, 7, 1}, {Op::ENCRYPT, 7, 1}, {Op::ENCODE, 1, 1}}));

  for (const Step& s : circuit()) {
    SCOPED_TRACE(s.name);
    const CountMap before = snapshot(stats);
    s.run(t);
    CountMap want = toMap(s.counts);
    // The mockup does not count conjugations; the empty backend does.
    if (mockup)
      std::erase_if(want, [](const auto& e) { return e.first.first == Op::CONJUGATE; });
    const CountMap got = delta(before, snapshot(stats));
    EXPECT_EQ(got, want) << "counted " << describe(got) << " expected " << describe(want);
    EXPECT_EQ(t.x.getChainIndex(), s.chainIndex);
  }

  EXPECT_EQ(stats.getMinChainIndex(), 0);
  EXPECT_EQ(stats.getMaxChainIndex(), DEPTH);
  // Offsets reach the backend reduced (517 arrives as 5; -512 never arrives).
  EXPECT_EQ(stats.getRotations(), std::vector<int>({-5, -2, -1, 1, 2, 3, 4, 5, 8, 16, 32, 64, 128, 256}));
  EXPECT_EQ(stats.getOperationCount(Op::ROTATE), 6 + 3 + 2 + 9);
  EXPECT_EQ(stats.getOperationCount(Op::RESCALE_RAW), 7);

  // Stopping freezes the counts; the simulated values are never decrypted for it.
  he->stopOperationCountTrack();
  const CountMap frozen = snapshot(stats);
  t.x.addScalar(1.0);
  EXPECT_EQ(snapshot(stats), frozen);
}

INSTANTIATE_TEST_SUITE_P(Contexts, TrackedCircuit, ::testing::Values("Empty", "Mockup"),
                         [](const auto& info) { return std::string(info.param); });

// Depth measurement as the polynomial evaluator does it: run on a deep empty context
// and read the chain index, which must equal the real context's consumption.
TEST(SimulationCircuit, EmptyMeasuresTheDepthSealConsumes)
{
  const Inputs in = circuitInputs();
  auto empty = std::make_shared<EmptyContext>();
  HeConfigRequirement deep = HeConfigRequirement::insecure(SLOTS, 100, 40, 20);
  empty->init(deep);
  struct Case
  {
    const char* name;
    std::function<void(CTile&)> op;
  };
  const std::vector<Case> cases = {
      {"x^4+x",
       [](CTile& c) {
         CTile x(c);
         c.square();
         c.square();
         c.add(x);
       }},
      {"x*0.5*3",
       [](CTile& c) {
         c.multiplyScalar(0.5);
         c.multiplyScalar(3);
       }},
      {"x^3",
       [](CTile& c) {
         CTile x(c);
         c.square();
         c.multiply(x);
       }},
      {"innerSumThenSquare",
       [](CTile& c) {
         c.innerSum(1, 16, false);
         c.square();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTile s(*sealContext()), e(*empty);
    Encoder(*sealContext()).encodeEncrypt(s, in.x, DEPTH);
    Encoder(*empty).encodeEncrypt(e, in.x, 100);
    c.op(s);
    c.op(e);
    EXPECT_EQ(DEPTH - s.getChainIndex(), 100 - e.getChainIndex());
  }
}

// Returns how many single rotations SEAL has performed so far (its "SEAL::rotate" timer
// below the root section, where rotations called directly from a test are measured).
int64_t sealRotationsSoFar()
{
  const OrvaneTimer::SectionInfo* s = OrvaneTimer::top.findDescendent("SEAL::rotate");
  return s ? s->count.load() : 0;
}

// With a custom rotation set, SEAL composes each offset from the available steps; the
// empty context, given the same requirement, counts exactly the rotations SEAL performs,
// and both refuse the same offsets.
TEST(SimulationCircuit, CustomRotationsCostWhatTheSimulationCounts)
{
  struct Case
  {
    std::vector<int> steps;
    int offset;
    bool composable;
  };
  const std::vector<Case> cases = {
      {{1, 4, -16, 64}, 5, true},   {{1, 4, -16, 64}, -16, true}, {{1, 4, -16, 64}, -15, true},
      {{1, 4, -16, 64}, 200, true}, {{1, 4, -16, 64}, -1, true},  {{1, 4, -16, 64}, 64, true},
      {{2, 8}, 3, false},           {{2, 8}, 10, true},           {{2, 8}, -2, true},
  };
  const CVec in = circuitInputs().x;
  std::map<std::vector<int>, std::pair<std::shared_ptr<HeContext>, std::shared_ptr<EmptyContext>>> contexts;
  for (const Case& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset));
    auto& [seal, empty] = contexts[c.steps];
    if (!seal) {
      HeConfigRequirement req = HeConfigRequirement::insecure(SLOTS, 1, 40, 20);
      req.publicFunctions.rotate = CUSTOM_ROTATIONS;
      req.publicFunctions.rotationSteps = c.steps;
      seal = HeContext::create("SEAL_CKKS", req);
      empty = std::make_shared<EmptyContext>();
      empty->init(req);
      empty->startOperationCountTrack();
    }
    CTile s(*seal), e(*empty);
    Encoder(*seal).encodeEncrypt(s, in, 1);
    Encoder(*empty).encodeEncrypt(e, in, 1);

    const int64_t sealBefore = sealRotationsSoFar();
    const int64_t emptyBefore = empty->getRunStats()->getOperationCount(Op::ROTATE);
    if (!c.composable) {
      EXPECT_THROW(s.rotate(c.offset), std::runtime_error);
      EXPECT_THROW(e.rotate(c.offset), std::runtime_error);
      continue;
    }
    s.rotate(c.offset);
    e.rotate(c.offset);
    EXPECT_LE(maxDiff(decryptTile(s), rotatedRef(in, c.offset)), 1e-6);
    const int64_t performed = sealRotationsSoFar() - sealBefore;
    EXPECT_GE(performed, 1);
    EXPECT_EQ(empty->getRunStats()->getOperationCount(Op::ROTATE) - emptyBefore, performed);
  }
}

// Multiplying by the imaginary unit costs SEAL one level (the default of the ciphertext
// interface multiplies by a plaintext of i and rescales) but costs the mockup and the
// empty backend none, so simulated depth is short by one for each such product.
TEST(SimulationCircuit, MultiplyImaginaryUnitCostsTheSameLevelEverywhere)
{
  std::vector<int> ci;
  for (const std::shared_ptr<HeContext>& he :
       {sealContext(), std::static_pointer_cast<HeContext>(makeTracking("Mockup")),
        std::static_pointer_cast<HeContext>(makeTracking("Empty"))}) {
    CTile x(*he);
    Encoder(*he).encodeEncrypt(x, circuitInputs().x, 4);
    x.multiplyImaginaryUnit();
    ci.push_back(x.getChainIndex());
  }
  EXPECT_EQ(ci[1], ci[0]) << "mockup";
  EXPECT_EQ(ci[2], ci[0]) << "empty";
}

} // namespace
} // namespace orvane::test
