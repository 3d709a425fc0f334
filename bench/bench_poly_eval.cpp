// Benchmarks of polynomial evaluation on one ciphertext tile, per strategy and degree:
// operation counts on the empty context (levels, ciphertext multiplications,
// relinearizations, rescales), time per evaluation on "SEAL_CKKS" with n = 8192, and the
// time of one measured depth (the strategies whose depth is found by a simulated run).

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
#include "math/functions/FunctionEvaluator.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace orvane;

const EvalType benchTypes[] = {PATERSONSTOCKMAYER, EFFICIENT_POWERS, MIN_DEPTH, NUMERICAL_STABILITY};
const int benchDegrees[] = {7, 15, 27, 63};

std::string benchTypeName(EvalType type)
{
  switch (type) {
  case PATERSONSTOCKMAYER: return "PATERSONSTOCKMAYER";
  case EFFICIENT_POWERS: return "EFFICIENT_POWERS";
  case MIN_DEPTH: return "MIN_DEPTH";
  case NUMERICAL_STABILITY: return "NUMERICAL_STABILITY";
  }
  return "other";
}

// A seeded polynomial of the degree, coefficients uniform in [-1, 1].
std::vector<double> benchPoly(int degree)
{
  std::mt19937 rng(static_cast<unsigned>(degree));
  std::uniform_real_distribution<double> dist(-1, 1);
  std::vector<double> coefs(degree + 1);
  for (double& c : coefs)
    c = dist(rng);
  return coefs;
}

// Counts one evaluation on an empty context; the time is that of the simulated run (with the
// counting itself).
void countsRow(benchmark::State& state, EvalType type, int degree)
{
  auto he = std::make_shared<EmptyContext>();
  he->init(HeConfigRequirement::insecure(4096, 60, 40, 20));
  const FunctionEvaluator fe(*he, VERBOSITY_NONE);
  const std::vector<double> coefs = benchPoly(degree);
  Encoder encoder(*he);
  CTile x(*he);
  encoder.encodeEncrypt(x, std::vector<double>{}, -1);
  for (auto _ : state) {
    state.PauseTiming();
    he->startOperationCountTrack();
    state.ResumeTiming();
    CTile y(x);
    fe.polyEvalInPlace(y, coefs, type);
    benchmark::DoNotOptimize(y);
    state.PauseTiming();
    const RunStats& stats = *he->getRunStats();
    state.counters["levels"] = x.getChainIndex() - y.getChainIndex();
    state.counters["ctMults"] = static_cast<double>(stats.getOperationCount(RunStats::MULTIPLY_RAW) +
                                                    stats.getOperationCount(RunStats::SQUARE_RAW));
    state.counters["relins"] = static_cast<double>(stats.getOperationCount(RunStats::RELINEARIZE));
    state.counters["rescales"] = static_cast<double>(stats.getOperationCount(RunStats::RESCALE_RAW));
    state.counters["ptMults"] = static_cast<double>(stats.getOperationCount(RunStats::MULTIPLY_PLAIN_RAW));
    he->stopOperationCountTrack();
    state.ResumeTiming();
  }
}

// Times getPolyEvalMulDepth: for strategies 0 and 3 a run on a fresh empty context.
void depthRow(benchmark::State& state, EvalType type, int degree)
{
  const std::vector<double> coefs = benchPoly(degree);
  for (auto _ : state)
    benchmark::DoNotOptimize(FunctionEvaluator::getPolyEvalMulDepth(coefs, type));
}

// The "SEAL_CKKS" context with n = 8192 (insecure: deep enough for every row), built once.
const HeContext& benchSeal()
{
  static const std::shared_ptr<HeContext> he = [] {
    int depth = 0;
    for (EvalType type : benchTypes)
      for (int degree : benchDegrees)
        depth = std::max(depth, FunctionEvaluator::getPolyEvalMulDepth(benchPoly(degree), type));
    HeConfigRequirement req = HeConfigRequirement::insecure(4096, depth, 40, 20);
    req.publicFunctions.rotate = NO_ROTATIONS;
    req.publicFunctions.conjugate = ConjugationSupport::FALSE;
    return HeContext::create("SEAL_CKKS", req);
  }();
  return *he;
}

// Times one evaluation on "SEAL_CKKS" from a fresh encryption at the top chain index.
void sealRow(benchmark::State& state, EvalType type, int degree)
{
  const HeContext& he = benchSeal();
  const FunctionEvaluator fe(he, VERBOSITY_NONE);
  const std::vector<double> coefs = benchPoly(degree);
  Encoder encoder(he);
  std::vector<double> xs(he.slotCount());
  for (std::size_t i = 0; i < xs.size(); ++i)
    xs[i] = -1 + 2.0 * static_cast<double>(i) / static_cast<double>(xs.size());
  CTile x(he);
  encoder.encodeEncrypt(x, xs, -1);
  for (auto _ : state) {
    CTile y(x);
    fe.polyEvalInPlace(y, coefs, type);
    benchmark::DoNotOptimize(y);
  }
  state.counters["depth"] = FunctionEvaluator::getPolyEvalMulDepth(coefs, type);
}

// The rows are registered at start-up, as the BENCHMARK macros do.
const bool polyEvalRowsRegistered = [] {
  for (EvalType type : benchTypes) {
    for (int degree : benchDegrees) {
      const std::string row = benchTypeName(type) + " / degree=" + std::to_string(degree);
      benchmark::RegisterBenchmark(("Empty / " + row).c_str(), countsRow, type, degree)->Unit(benchmark::kMicrosecond);
      if (type == PATERSONSTOCKMAYER || type == NUMERICAL_STABILITY)
        benchmark::RegisterBenchmark(("MeasuredDepth / " + row).c_str(), depthRow, type, degree)
            ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(("n=8192 / SEAL_CKKS / " + row).c_str(), sealRow, type, degree)
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

} // namespace
