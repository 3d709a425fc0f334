// Replays of recorded tile-tensor programs before and after the optimiser passes: decrypted
// results are compared with the same program run directly on a mockup context (exact), and the
// circuits by the multisets of their gates (never by ids).

#include "OptimizerTestUtils.h"
#include "circuit/cache/CtxtCacheMem.h"
#include "circuit/optimizer/CircuitOptimizerAddScalar0.h"
#include "circuit/optimizer/CircuitOptimizerMergeNodes.h"
#include "circuit/optimizer/CircuitOptimizerMoveSetCI.h"
#include "circuit/optimizer/CircuitOptimizerReplaceMulWithSqr.h"
#include "circuit/optimizer/CircuitOptimizerRotationDependency.h"
#include "circuit/recording/CircuitContext.h"
#include "circuit/run/Runner.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/utils/InternalFlags.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace orvane;
using namespace orvane::circuit;
using namespace orvane::test;

namespace {

using ReplayPass = std::function<std::unique_ptr<CircuitOptimizer>()>;

// The gate names of a circuit with their counts.
std::map<std::string, int> replayGates(const Circuit& c)
{
  std::map<std::string, int> res;
  for (const auto& node : c.getNodes())
    ++res[node->getGateListName()];
  return res;
}

int replayCount(const std::map<std::string, int>& gates, const std::string& gate)
{
  const auto it = gates.find(gate);
  return it == gates.end() ? 0 : it->second;
}

// Returns the tensor's tiles decrypted, in flat order.
std::vector<std::vector<double>> replayTiles(const HeContext& he, const CTileTensor& t)
{
  std::vector<std::vector<double>> res;
  const Encoder enc(he);
  for (int i = 0; i < t.getShape().getNumUsedTiles(); ++i)
    res.push_back(enc.decryptDecodeDouble(t.getTileByFlatIndex(i)));
  return res;
}

// Returns the largest difference between two tile lists of equal shape.
double replayWorst(const std::vector<std::vector<double>>& a, const std::vector<std::vector<double>>& b)
{
  EXPECT_EQ(a.size(), b.size());
  double worst = 0;
  for (size_t t = 0; t < std::min(a.size(), b.size()); ++t) {
    EXPECT_EQ(a[t].size(), b[t].size());
    for (size_t i = 0; i < std::min(a[t].size(), b[t].size()); ++i)
      worst = std::max(worst, std::abs(a[t][i] - b[t][i]));
  }
  return worst;
}

// ReplayResult is what a replay gives: the decrypted tiles of "output" and their chain index.
struct ReplayResult
{
  std::vector<std::vector<double>> tiles;
  int chainIndex = -1;
};

// Replays the circuit on he as the model layer does: the parameters through a memory cache, the
// input under "input", one run on one CPU worker.
ReplayResult replayRun(const HeContext& he, Circuit c, const CTileTensor& input)
{
  CtxtCacheMem cache(he);
  c.saveUnlabeledInputs(&cache, true);
  c.reuseParams(true);
  cache.encrypt();
  Runner runner(he, c);
  runner.fillUnlabeledData(cache);
  runner.preRun();
  runner.setByLabelCopy("input", input);
  runner.run();
  CTileTensor out(he);
  runner.getCTileTensorByLabel("output", out);
  return {replayTiles(he, out), out.getChainIndex()};
}

// ---------------------------------------------------------------- a leveled program

constexpr int REPLAY_SLOTS = 16;

TTShape replayShape()
{
  TTShape shape({4, 4});
  shape.setOriginalSizes({4, 8});
  return shape;
}

DoubleTensor replayTensor(double base)
{
  DoubleTensor t;
  t.init({4, 8}, 0.0);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 8; ++j)
      t.at(i, j) = base + 0.05 * i - 0.03 * j;
  return t;
}

// The program: two equal products with one plaintext, a self-product, an addition of zero,
// three rotations of each tile (by 1, 2 and 3) added to it, and the input lowered explicitly
// and added.
CTileTensor replayProgram(const HeContext& he, const CTileTensor& x, LazyMode mode = NONE)
{
  PTileTensor w(he);
  TTEncoder(he, mode).encode(w, replayShape(), replayTensor(-0.4));
  CTileTensor a = x;
  a.multiplyPlain(w);
  CTileTensor a2 = x;
  a2.multiplyPlain(w);
  CTileTensor s = x;
  s.multiply(x);
  a.add(a2);
  a.add(s);
  a.addScalar(0.0, false);
  for (int i = 0; i < a.getShape().getNumUsedTiles(); ++i) {
    CTile& t = dynamic_cast<CTile&>(a.getTileByFlatIndexImpl(i));
    CTile r1 = t;
    r1.rotate(1);
    CTile r2 = t;
    r2.rotate(2);
    CTile r3 = t;
    r3.rotate(3);
    t.add(r1);
    t.add(r2);
    t.add(r3);
  }
  CTileTensor low = x;
  low.setChainIndex(a.getChainIndex());
  a.add(low);
  return a;
}

std::unique_ptr<CircuitOptimizer> replayMoveSetCI() { return std::make_unique<CircuitOptimizerMoveSetCI>(0, 0); }
std::unique_ptr<CircuitOptimizer> replayMerge() { return std::make_unique<CircuitOptimizerMergeNodes>(0, false); }
std::unique_ptr<CircuitOptimizer> replayRotation() { return std::make_unique<CircuitOptimizerRotationDependency>(0); }
std::unique_ptr<CircuitOptimizer> replaySquare() { return std::make_unique<CircuitOptimizerReplaceMulWithSqr>(0); }
std::unique_ptr<CircuitOptimizer> replayAddZero() { return std::make_unique<CircuitOptimizerAddScalar0>(0); }

// The recording, the reference and the input are made once for the suite (key generation and
// the recording dominate its time).
class ReplayEquivalenceTest : public testing::Test
{
protected:
  struct Shared
  {
    std::shared_ptr<HeContext> seal = circuitSeal(REPLAY_SLOTS, 3);
    Circuit recorded;
    std::vector<std::vector<double>> reference;
    CTileTensor input{*seal};

    Shared()
    {
      // The recording imitates the real context; the input is labelled, the result too.
      CircuitContext rec;
      rec.imitate(*seal);
      CTileTensor x(rec);
      TTEncoder(rec).encodeEncrypt(x, replayShape(), replayTensor(0.3));
      rec.labelCtxt(x, "input");
      rec.labelCtxt(replayProgram(rec, x), "output");
      rec.flush();
      recorded = rec.getCircuit();
      // The reference: the same program on the exact mockup.
      const std::shared_ptr<HeContext> mockup = HeContext::create("Mockup_Mockup", seal->getHeConfigRequirement());
      CTileTensor mx(*mockup);
      TTEncoder(*mockup).encodeEncrypt(mx, replayShape(), replayTensor(0.3));
      reference = replayTiles(*mockup, replayProgram(*mockup, mx));
      TTEncoder(*seal).encodeEncrypt(input, replayShape(), replayTensor(0.3));
    }
  };
  static void SetUpTestSuite() { shared = std::make_unique<Shared>(); }
  static void TearDownTestSuite() { shared.reset(); }

  static std::unique_ptr<Shared> shared;
  const std::shared_ptr<HeContext>& seal = shared->seal;
  const Circuit& recorded = shared->recorded;
  const std::vector<std::vector<double>>& reference = shared->reference;
  const CTileTensor& input = shared->input;
};

std::unique_ptr<ReplayEquivalenceTest::Shared> ReplayEquivalenceTest::shared;

TEST_F(ReplayEquivalenceTest, EachPassAloneAndAllFiveKeepTheResult)
{
  struct Row
  {
    const char* name;
    std::vector<ReplayPass> passes;
  };
  const Row rows[] = {{"no pass", {}},
                      {"MoveSetCI", {replayMoveSetCI}},
                      {"MergeNodes", {replayMerge}},
                      {"RotationDependency", {replayRotation}},
                      {"ReplaceMulWithSqr", {replaySquare}},
                      {"AddScalar0", {replayAddZero}},
                      {"all five", {replayMoveSetCI, replayMerge, replayRotation, replaySquare, replayAddZero}}};
  const std::map<std::string, int> gatesBefore = replayGates(recorded);
  const int tiles = replayShape().getNumUsedTiles();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Circuit c(recorded);
    for (const ReplayPass& make : row.passes)
      make()->optimize(c);
    const std::map<std::string, int> gates = replayGates(c);
    const std::string name = row.name;
    if (name == "MergeNodes") {
      EXPECT_EQ(replayCount(gates, "PMUL"), replayCount(gatesBefore, "PMUL") - tiles);
    } else if (name == "ReplaceMulWithSqr") {
      EXPECT_EQ(replayCount(gates, "MUL"), replayCount(gatesBefore, "MUL") - tiles);
      EXPECT_EQ(replayCount(gates, "SQ"), replayCount(gatesBefore, "SQ") + tiles);
    } else if (name == "AddScalar0") {
      EXPECT_EQ(replayCount(gates, "ADD_SCALAR_DOUBLE"), 0);
    } else if (name == "RotationDependency") {
      EXPECT_EQ(gates, gatesBefore);
    }
    EXPECT_LT(replayWorst(replayRun(*seal, c, input).tiles, reference), 1e-6);
  }
}

TEST_F(ReplayEquivalenceTest, AllFiveLowerTheOutputAndKeepTheInputsLevels)
{
  Circuit c(recorded);
  for (const ReplayPass& make :
       std::vector<ReplayPass>{replayMoveSetCI, replayMerge, replayRotation, replaySquare, replayAddZero})
    make()->optimize(c);
  const ReplayResult before = replayRun(*seal, recorded, input);
  const ReplayResult after = replayRun(*seal, c, input);
  // Every operation runs at the lowest chain index the later ones allow: the result ends at 0.
  EXPECT_GT(before.chainIndex, 0);
  EXPECT_EQ(after.chainIndex, 0);
  EXPECT_LT(replayWorst(after.tiles, before.tiles), 1e-6);
}

TEST_F(ReplayEquivalenceTest, AfterTheRotationPassPowerOfTwoKeysSuffice)
{
  // A context whose only rotation keys are the steps the pass chains with.
  HeConfigRequirement req = seal->getHeConfigRequirement();
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps = {-4, -2, -1, 1, 2, 4, 8};
  const std::shared_ptr<HeContext> pow2 = HeContext::create("SEAL_CKKS", req);
  CTileTensor x(*pow2);
  TTEncoder(*pow2).encodeEncrypt(x, replayShape(), replayTensor(0.3));

  const auto steps = [](const Circuit& c) {
    std::set<int> res;
    for (const auto& node : c.getNodes())
      if (const auto* rotate = dynamic_cast<const RotateNode*>(node.get()))
        res.insert(rotate->getParam());
    return res;
  };
  EXPECT_EQ(steps(recorded), (std::set<int>{1, 2, 3}));
  for (const std::vector<ReplayPass>& passes :
       {std::vector<ReplayPass>{replayRotation},
        std::vector<ReplayPass>{replayMoveSetCI, replayMerge, replayRotation, replaySquare, replayAddZero}}) {
    Circuit c(recorded);
    for (const ReplayPass& make : passes)
      make()->optimize(c);
    EXPECT_EQ(steps(c), (std::set<int>{1, 2}));
    EXPECT_LT(replayWorst(replayRun(*pow2, c, x).tiles, reference), 1e-6);
  }
}

// ---------------------------------------------------------------- recordings the passes must take

std::vector<ReplayPass> replayAllFive()
{
  return {replayMoveSetCI, replayMerge, replayRotation, replaySquare, replayAddZero};
}

// The program: one plaintext read at two depths, by x·p (squared twice afterwards) and by
// (-x)·p (added at the end).
CTileTensor replayTwoDepthsProgram(const HeContext& he, const CTileTensor& x)
{
  // Lazily encoded tiles are unmasked: with the switch on, they are recorded as cuts.
  PTileTensor w(he);
  TTEncoder(he, LAZY_ENCODING).encode(w, replayShape(), replayTensor(-0.4));
  CTileTensor a = x;
  a.multiplyPlain(w);
  a.square();
  a.square();
  CTileTensor b = x;
  b.negate();
  b.multiplyPlain(w);
  b.setChainIndex(a.getChainIndex());
  a.add(b);
  return a;
}

// Returns the circuit of program recorded on a recording of he, input "input", result "output".
template <class Program>
Circuit replayRecord(const HeContext& he, const Program& program)
{
  CircuitContext rec;
  rec.imitate(he);
  CTileTensor x(rec);
  TTEncoder(rec).encodeEncrypt(x, replayShape(), replayTensor(0.3));
  rec.labelCtxt(x, "input");
  rec.labelCtxt(program(rec, x), "output");
  rec.flush();
  return rec.getCircuit();
}

TEST_F(ReplayEquivalenceTest, RecordingsThatThePassesMustTake)
{
  // Tiles recorded as cuts of their tensor, and one plaintext read at two depths (values and
  // cuts): all five passes, then a replay against the program run directly on the mockup.
  struct Row
  {
    const char* name;
    bool cuts;
    std::function<CTileTensor(const HeContext&, const CTileTensor&)> program;
  };
  const auto lazyProgram = [](const HeContext& he, const CTileTensor& x) {
    return replayProgram(he, x, LAZY_ENCODING);
  };
  const Row rows[] = {{"tiles as cuts", true, lazyProgram},
                      {"plaintext at two depths", false, replayTwoDepthsProgram},
                      {"cut plaintext at two depths", true, replayTwoDepthsProgram}};
  const std::shared_ptr<HeContext> mockup = HeContext::create("Mockup_Mockup", seal->getHeConfigRequirement());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FlagScope cuts(orvaneInternalFlags().circuitEncodeWithMTile, row.cuts);
    Circuit c = replayRecord(*seal, row.program);
    EXPECT_EQ(replayCount(replayGates(c), "EXTRACT_MTILE") > 0, row.cuts);
    for (const ReplayPass& make : replayAllFive())
      make()->optimize(c);
    // No chain-index gate stands after a plaintext.
    for (const auto& node : c.getNodes()) {
      if (node->getGateListName() != std::string("SET_CI"))
        continue;
      const std::string producer = node->getInputs().at(0)->getGateListName();
      EXPECT_NE(producer, "SET");
      EXPECT_NE(producer, "ENCODE");
    }
    CTileTensor mx(*mockup);
    TTEncoder(*mockup).encodeEncrypt(mx, replayShape(), replayTensor(0.3));
    const auto expected = replayTiles(*mockup, row.program(*mockup, mx));
    const ReplayResult replayed = replayRun(*seal, c, input);
    EXPECT_EQ(replayed.chainIndex, 0);
    EXPECT_LT(replayWorst(replayed.tiles, expected), 1e-6);
  }
}

// The program: four tiles, each squared and rotated in a parallel loop; their sum, made
// outside any loop, added to each tile in a second parallel loop, then multiplied by it.
CTileTensor replayThreadsProgram(const HeContext& he, const CTileTensor& x)
{
  CTileTensor y = x;
  const int tiles = y.getShape().getNumUsedTiles();
#pragma omp parallel for schedule(static)
  for (int i = 0; i < tiles; ++i) {
    CTile& t = dynamic_cast<CTile&>(y.getTileByFlatIndexImpl(i));
    t.square();
    t.rotate(1);
  }
  CTile sum = dynamic_cast<const CTile&>(y.getTileByFlatIndex(0));
  for (int i = 1; i < tiles; ++i)
    sum.add(dynamic_cast<const CTile&>(y.getTileByFlatIndex(i)));
#pragma omp parallel for schedule(static)
  for (int i = 0; i < tiles; ++i) {
    CTile& t = dynamic_cast<CTile&>(y.getTileByFlatIndexImpl(i));
    t.add(sum);
    t.multiply(sum);
  }
  return y;
}

TEST(ReplayThreadsTest, RecordingsFromThreadsKeepInputsBeforeConsumers)
{
  const std::shared_ptr<MockupContext> he = circuitMockup(REPLAY_SLOTS, 4);
  CTileTensor input(*he);
  TTEncoder(*he).encodeEncrypt(input, replayShape(), replayTensor(0.3));
  const int saved = omp_get_max_threads();
  std::vector<std::vector<double>> single;
  for (int threads : {1, 2, 4, 8}) {
    SCOPED_TRACE(threads);
    omp_set_num_threads(threads);
    Circuit c = replayRecord(*he, replayThreadsProgram);
    omp_set_num_threads(saved);
    // Every input has a smaller id and execution index than its consumer.
    for (const auto& node : c.getNodes())
      for (const auto& in : node->getInputs()) {
        EXPECT_LT(in->getId(), node->getId()) << in->getGateListName() << " -> " << node->getGateListName();
        EXPECT_LT(in->getExecutionIndex(), node->getExecutionIndex());
      }
    for (const ReplayPass& make : replayAllFive())
      EXPECT_NO_THROW(make()->optimize(c));
    const std::vector<std::vector<double>> tiles = replayRun(*he, c, input).tiles;
    if (threads == 1)
      single = tiles;
    else
      EXPECT_EQ(tiles, single);
  }
  CTileTensor direct = replayThreadsProgram(*he, input);
  EXPECT_EQ(replayTiles(*he, direct), single);
}

// ---------------------------------------------------------------- a program with bootstraps

// The program: a bootstrap that nothing needs (a negation and a second bootstrap follow), three
// squares after the second one, and the input lowered explicitly and added at the end.
CTileTensor replayBootstrapProgram(const CTileTensor& x)
{
  CTileTensor y = x;
  y.bootstrap();
  y.negate();
  y.setChainIndex(1);
  y.bootstrap();
  for (int i = 0; i < 3; ++i)
    y.square();
  CTileTensor low = x;
  low.setChainIndex(y.getChainIndex());
  y.add(low);
  return y;
}

TEST(ReplayBootstrapTest, UnneededBootstrapsGoAndTheReplayIsExact)
{
  const std::shared_ptr<MockupContext> he = circuitBootstrappableMockup(REPLAY_SLOTS);
  CircuitContext rec;
  rec.imitate(*he);
  CTileTensor x(rec);
  TTEncoder(rec).encodeEncrypt(x, replayShape(), replayTensor(0.3), 5);
  rec.labelCtxt(x, "input");
  rec.labelCtxt(replayBootstrapProgram(x), "output");
  rec.flush();
  const Circuit& recorded = rec.getCircuit();

  CTileTensor mx(*he);
  TTEncoder(*he).encodeEncrypt(mx, replayShape(), replayTensor(0.3), 5);
  const std::vector<std::vector<double>> reference = replayTiles(*he, replayBootstrapProgram(mx));

  Circuit c(recorded);
  CircuitOptimizerMoveSetCI(0, he->getMinChainIndexForBootstrapping()).optimize(c);
  for (const ReplayPass& make : std::vector<ReplayPass>{replayMerge, replayRotation, replaySquare, replayAddZero})
    make()->optimize(c);
  const std::map<std::string, int> gatesBefore = replayGates(recorded);
  const std::map<std::string, int> gates = replayGates(c);
  // Two tiles bootstrap together: one bootstrap-real node (and its two selectors) per bootstrap.
  EXPECT_EQ(replayCount(gatesBefore, "BOOTSTRAPREAL"), 2);
  EXPECT_EQ(replayCount(gates, "BOOTSTRAPREAL"), 1);
  EXPECT_EQ(replayCount(gates, "SELECTOR"), replayCount(gatesBefore, "SELECTOR") - 2);
  EXPECT_EQ(replayCount(gates, "SQ"), replayCount(gatesBefore, "SQ"));

  CTileTensor input(*he);
  TTEncoder(*he).encodeEncrypt(input, replayShape(), replayTensor(0.3), 5);
  EXPECT_EQ(replayRun(*he, c, input).tiles, reference);
  EXPECT_EQ(replayRun(*he, recorded, input).tiles, reference);
}

} // namespace
