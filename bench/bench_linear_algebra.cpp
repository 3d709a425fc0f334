// Benchmarks of the linear algebra on tile tensors with 4096 slots (n = 8192): counts on the empty
// context (rotations, encodings, chain indexes used, equal on every backend) and times on
// "SEAL_CKKS" (insecure parameters, the rotation keys of each workload only).
// - A 64 x 64 diagonally packed matrix times 64 vectors: matrix [64/8 (diagonal), 64/8, 1*/64],
//   vectors [64/64, 64/64]; G = 3 baby steps. Target rotations: G - 1 per vector tile and block
//   plus one per non-empty giant step (g >= 1) per output tile, then log2(t0) per output tile for
//   the in-tile sum; depth 1.
// - MatrixEvaluator n = 8 on [8/8, 8/8, 64/64]: the product (rotations per tile against
//   2 ceil(sqrt(2n - 1)) for sigma and 2 ceil(sqrt(n)) for tau, plus 3 (n - 1) for the phi^k and
//   psi^k) and the transpose (against 2 ceil(sqrt(2n - 1))); encodings at the second call: 0.
// - LinearEquationsSolver n = 3 and the simple linear-regression fit: chain indexes used.
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
#include "math/algorithms/LinearEquationsSolver.h"
#include "math/algorithms/LinearRegressionEstimator.h"
#include "math/algorithms/MatrixEvaluator.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace orvane;

constexpr int LA_SLOTS = 4096;

// laEmpty returns an empty context of the given depth holding every rotation.
std::shared_ptr<EmptyContext> laEmpty(int depth)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(LA_SLOTS, depth, 40, 20);
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps.resize(LA_SLOTS - 1);
  std::iota(req.publicFunctions.rotationSteps.begin(), req.publicFunctions.rotationSteps.end(), 1);
  auto he = std::make_shared<EmptyContext>();
  he->init(req);
  return he;
}

// laSeal returns a "SEAL_CKKS" context with the rotation keys of the amounts given.
std::shared_ptr<HeContext> laSeal(int depth, const std::set<int>& rotations)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(LA_SLOTS, depth, 40, 20);
  req.publicFunctions.rotate = CUSTOM_ROTATIONS;
  req.publicFunctions.rotationSteps.assign(rotations.begin(), rotations.end());
  return HeContext::create("SEAL_CKKS", req);
}

// laRotations returns the rotation amounts (normalised to [1, slots)) that the empty context saw
// since its count started.
std::set<int> laRotations(const EmptyContext& he)
{
  std::set<int> res;
  for (int r : he.getRunStats()->getRotations()) {
    const int v = ((r % LA_SLOTS) + LA_SLOTS) % LA_SLOTS;
    if (v != 0)
      res.insert(v);
  }
  return res;
}

double laCount(const EmptyContext& he, RunStats::OperationType op)
{
  return static_cast<double>(he.getRunStats()->getOperationCount(op));
}

DoubleTensor laValues(const std::vector<int>& sizes, int seed)
{
  DoubleTensor t(sizes);
  std::vector<double> vals(t.size());
  for (size_t i = 0; i < vals.size(); ++i)
    vals[i] = static_cast<double>((i * 7 + seed * 13) % 17) / 17.0 - 0.5;
  t.init(vals);
  return t;
}

CTileTensor laEncrypt(const HeContext& he, const TTShape& shape, const DoubleTensor& values)
{
  CTileTensor res(he);
  TTEncoder(he).encodeEncrypt(res, shape, values);
  return res;
}

// ---- Diagonal matrix-vector product ----

TTShape laDiagMatrixShape()
{
  TTShape s({8, 8, 64});
  s.setOriginalSizes({64, 64, 1});
  s = s.getWithDuplicatedDim(2);
  s.setDiagonalized(true);
  return s;
}

TTShape laDiagVectorShape()
{
  TTShape s({64, 64});
  s.setOriginalSizes({64, 64});
  return s;
}

void BM_DiagMatVec(benchmark::State& state)
{
  const bool encryptedMatrix = state.range(0) != 0;
  // Counts first, on the empty context; they also give the keys the SEAL context needs.
  auto empty = laEmpty(2);
  const auto run = [&](const HeContext& he) {
    const CTileTensor v = laEncrypt(he, laDiagVectorShape(), laValues({64, 64}, 1));
    const DoubleTensor m = laValues({64, 64, 1}, 2);
    if (encryptedMatrix) {
      const CTileTensor cm = laEncrypt(he, laDiagMatrixShape(), m);
      return std::function<CTileTensor()>([v, cm] { return v.getMatrixMultiplication(cm, 0); });
    }
    PTileTensor pm(he);
    TTEncoder(he).encode(pm, laDiagMatrixShape(), m);
    return std::function<CTileTensor()>([v, pm] { return v.getMatrixMultiplication(pm, 0); });
  };
  const auto emptyProduct = run(*empty);
  empty->startOperationCountTrack();
  const CTileTensor counted = emptyProduct();
  empty->stopOperationCountTrack();
  const int g = static_cast<int>(std::ceil(std::sqrt(8.0)));
  const int outputTiles = 8;
  state.counters["rotations"] = laCount(*empty, RunStats::ROTATE);
  state.counters["target"] = (g - 1) + 2 * outputTiles + 3 * outputTiles;
  state.counters["depth"] = empty->getTopChainIndex() - counted.getChainIndex();

  auto seal = laSeal(2, laRotations(*empty));
  const auto sealProduct = run(*seal);
  for (auto _ : state)
    benchmark::DoNotOptimize(sealProduct());
}

// ---- MatrixEvaluator ----

TTShape laMevShape()
{
  TTShape s({8, 8, 64});
  s.setOriginalSizes({8, 8, 64});
  return s;
}

void laMevCounts(benchmark::State& state, bool product)
{
  auto empty = laEmpty(4);
  const CTileTensor a = laEncrypt(*empty, laMevShape(), laValues({8, 8, 64}, 1));
  const CTileTensor b = laEncrypt(*empty, laMevShape(), laValues({8, 8, 64}, 2));
  MatrixEvaluator ev(*empty, {8, 8, 64}, true);
  const auto call = [&] {
    CTileTensor r(*empty);
    if (product)
      ev.mult(a, b, r);
    else
      ev.transpose(a, r);
    return r;
  };
  empty->startOperationCountTrack();
  const CTileTensor r = call();
  empty->stopOperationCountTrack();
  state.counters["rotations"] = laCount(*empty, RunStats::ROTATE);
  state.counters["encodesFirst"] = laCount(*empty, RunStats::ENCODE);
  state.counters["depth"] = a.getChainIndex() - r.getChainIndex();
  const std::set<int> rotations = laRotations(*empty);
  empty->startOperationCountTrack();
  call();
  empty->stopOperationCountTrack();
  state.counters["encodesSecond"] = laCount(*empty, RunStats::ENCODE);
  const double sigmaTarget = 2 * std::ceil(std::sqrt(15.0));
  state.counters["target"] = product ? sigmaTarget + 2 * std::ceil(std::sqrt(8.0)) + 3 * 7 : sigmaTarget;

  auto seal = laSeal(4, rotations);
  const CTileTensor sa = laEncrypt(*seal, laMevShape(), laValues({8, 8, 64}, 1));
  const CTileTensor sb = laEncrypt(*seal, laMevShape(), laValues({8, 8, 64}, 2));
  MatrixEvaluator sealEv(*seal, {8, 8, 64}, true);
  {
    // Fills the caches: the loop measures the calls that follow.
    CTileTensor warm(*seal);
    if (product)
      sealEv.mult(sa, sb, warm);
    else
      sealEv.transpose(sa, warm);
  }
  for (auto _ : state) {
    CTileTensor res(*seal);
    if (product)
      sealEv.mult(sa, sb, res);
    else
      sealEv.transpose(sa, res);
    benchmark::DoNotOptimize(&res);
  }
}

void BM_MatrixEvaluatorMult(benchmark::State& state) { laMevCounts(state, true); }
void BM_MatrixEvaluatorTranspose(benchmark::State& state) { laMevCounts(state, false); }

// ---- Levels of the solver and of the simple fit ----

void BM_SolverLevels(benchmark::State& state)
{
  const int n = 3;
  auto empty = laEmpty(30);
  TTShape lhsShape({1, 1, LA_SLOTS});
  lhsShape.setOriginalSizes({n, n, 1});
  TTShape rhsShape({1, LA_SLOTS});
  rhsShape.setOriginalSizes({n, 1});
  const CTileTensor lhs = laEncrypt(*empty, lhsShape, laValues({n, n, 1}, 1));
  const CTileTensor rhs = laEncrypt(*empty, rhsShape, laValues({n, 1}, 2));
  const LinearEquationsSolver solver(*empty, lhs, rhs);
  int used = 0;
  for (auto _ : state) {
    CTileTensor x(*empty);
    solver.solve(x);
    used = lhs.getChainIndex() - x.getChainIndex();
  }
  state.counters["levels"] = used;
  state.counters["target"] = n + 17;
}

void BM_SimpleFitLevels(benchmark::State& state)
{
  auto empty = laEmpty(30);
  TTShape shape({LA_SLOTS, 1});
  shape.setOriginalSizes({LA_SLOTS, 2});
  const auto input = std::make_shared<CTileTensor>(
      laEncrypt(*empty, shape, LinearRegressionEstimator::getSimulatedInputsUniformSimpleLR(1, 2, 0, 1, LA_SLOTS, 1)));
  int used = 0;
  for (auto _ : state) {
    LinearRegressionEstimator e(*empty);
    e.addInput(input);
    e.fitSimpleLinearRegression();
    used = input->getChainIndex() - std::min(e.getPhi0().getChainIndex(), e.getPhi1().getChainIndex());
  }
  state.counters["levels"] = used;
}

} // namespace

BENCHMARK(BM_DiagMatVec)
    ->Name("slots=4096 / TTDiagUtils / MatVec64x64")
    ->ArgNames({"encryptedMatrix"})
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_MatrixEvaluatorMult)
    ->Name("slots=4096 / MatrixEvaluator / MultN8")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_MatrixEvaluatorTranspose)
    ->Name("slots=4096 / MatrixEvaluator / TransposeN8")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SolverLevels)->Name("slots=4096 / LinearEquationsSolver / LevelsN3")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimpleFitLevels)
    ->Name("slots=4096 / LinearRegressionEstimator / SimpleFitLevels")
    ->Unit(benchmark::kMillisecond);
