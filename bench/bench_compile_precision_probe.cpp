// What compile's precision probing costs next to the compile it guards, on "SEAL_CKKS" (priced by
// resources/optimizer/seal.json): HeRunRequirements::getUnofferedPrecisionsText, which compile asks
// first, with precisions every slot count offers (the usual case: one probe answers) and with a
// pair none offers (the refusal: the probes of both ranges); a whole compile of the AI tests' linear
// model (64 features, depth 3, a searched batch) and of a k-means of 3 centroids over 4 features,
// without security and at 128-bit, whose last step is the k-means' check of the precision of every
// profile found. The probe's share of a compile is the first line's time over a compile's.
//
// Run from the repository root, after cmake --build build --target bench_compile_precision_probe:
// ORVANE_RESOURCES_DIR=$PWD/resources build/bench/bench_compile_precision_probe
#include "TestModels.h"
#include "ai/kmeans/KMeansPlain.h"
#include "ai/model/HeModel.h"
#include "ai/profile/HeRunRequirements.h"
#include "hebase/HeContext.h"
#include "math/tensor/DoubleTensor.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>

namespace {

using namespace orvane;
using namespace orvane::test;

HeRunRequirements probeRequirements(bool secure)
{
  HeRunRequirements req;
  req.setHeContextOptions({HeContext::getRegisteredHeContext("SEAL_CKKS")});
  if (secure)
    req.setSecurityLevel(128);
  else
    req.setNotSecure();
  req.optimizeForBatchSize(16);
  return req;
}

const TestLinearPlain& linearPlain()
{
  static const std::shared_ptr<TestLinearPlain> plain = [] {
    TestLinearContent c;
    for (int f = 0; f < 64; ++f)
      c.weights.push_back(0.01 * (f % 7) - 0.02);
    c.bias = 0.1;
    c.extraDepth = 2;
    return makeTestLinearPlain(c);
  }();
  return *plain;
}

const KMeansPlain& kmeansPlain()
{
  static const std::shared_ptr<KMeansPlain> plain = [] {
    auto p = std::make_shared<KMeansPlain>();
    DoubleTensor c({3, 4});
    for (int k = 0; k < 3; ++k)
      for (int f = 0; f < 4; ++f)
        c.at(k, f) = 1.5 * k + 0.25 * f;
    p->setCentroids(c);
    return p;
  }();
  return *plain;
}

// The probe alone: range(0) 1 for a pair of precisions no slot count offers, range(1) 128-bit.
void unofferedPrecisionsText(benchmark::State& state)
{
  HeRunRequirements req = probeRequirements(state.range(1) != 0);
  if (state.range(0) != 0) {
    req.setIntegerPartPrecision(40);
    req.setFractionalPartPrecision(36, true);
  }
  std::size_t length = 0;
  for (auto _ : state) {
    const std::string text = req.getUnofferedPrecisionsText();
    length = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetLabel(std::string(state.range(0) != 0 ? "int 40 + frac 36, refused" : "defaults, offered") +
                 (state.range(1) != 0 ? " / 128-bit" : " / not secure") + " / text of " + std::to_string(length) +
                 " chars");
}
BENCHMARK(unofferedPrecisionsText)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"unoffered", "secure"})
    ->Unit(benchmark::kMicrosecond);

// A whole compile on one thread: range(0) 0 the linear model, 1 the k-means; range(1) 128-bit.
void compileWithProbe(benchmark::State& state)
{
  const int previous = omp_get_max_threads();
  omp_set_num_threads(1);
  const HeRunRequirements req = probeRequirements(state.range(1) != 0);
  const PlainModel& plain = state.range(0) == 0 ? static_cast<const PlainModel&>(linearPlain()) : kmeansPlain();
  int slots = 0;
  for (auto _ : state) {
    const std::optional<HeProfile> profile = HeModel::compile(plain, req);
    slots = profile ? profile->getHeConfigRequirement().numSlots : 0;
  }
  omp_set_num_threads(previous);
  state.SetLabel(std::string(state.range(0) == 0 ? "linear 64 features" : "k-means 3 x 4") +
                 (state.range(1) != 0 ? " / 128-bit" : " / not secure") + " / " + std::to_string(slots) + " slots");
}
BENCHMARK(compileWithProbe)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"kmeans", "secure"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
