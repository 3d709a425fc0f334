// Benchmarks of the ARIMA model.
//   - Training over 4096 values for p = 1, 3 and 10: the wall time on a mockup of 4096 slots that
//     bootstraps automatically (from chain index 2 to 16), and on the empty context of 16384 slots
//     (a ring of N = 2^15) bootstrapping from 0 to 12: products, squarings, plaintext products,
//     rotations, levels traversed, bootstraps, and the estimated time on "SEAL_CKKS" at N = 2^15:
//     the operations priced with resources/optimizer/seal.json (run from build/ or with
//     ORVANE_RESOURCES_DIR set) plus the bootstraps times the bootstrap latency of
//     ORVANE_BENCH_BOOTSTRAP_MS (by default the 34.7 s projected for 16384 slots from
//     bench_bootstrap_pipeline).
//   - Forecast latency on an insecure "SEAL_CKKS" context of 16384 slots (N = 2^15) for c = 8 and
//     16 values, p = 1 and 3, d = 0 and 1, with the chain the forecast needs (c - p + 2 levels):
//     target one rotation and one product per recursion step.

#include "BootstrappingRequirement.h"
#include "ai/arima/Arima.h"
#include "ai/arima/ArimaPlain.h"
#include "ai/io/ModelIoEncoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/seal/SealCkksContext.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/EncryptedData.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace orvane;

constexpr int ARIMA_BENCH_VALUES = 4096;

// An ARMA(p, 1) series of n values (theta 0.4, alternating decaying phi), seeded.
std::vector<double> arimaBenchSeries(int p, int n)
{
  std::mt19937 g(72);
  std::normal_distribution<double> w(0.0, 0.9);
  std::vector<double> x(n, 0.0);
  double previousNoise = 0;
  for (int t = 0; t < n; ++t) {
    const double noise = w(g);
    double v = noise + 0.4 * previousNoise;
    for (int i = 1; i <= p && t - i >= 0; ++i)
      v += ((i % 2 == 1) ? 0.5 : -0.3) / (1 + (i - 1) / 2) * x[t - i];
    x[t] = v;
    previousNoise = noise;
  }
  return x;
}

std::shared_ptr<ArimaPlain> arimaBenchPlain(const PlainModelHyperParams& hp)
{
  auto plain = std::make_shared<ArimaPlain>();
  plain->init(hp, {}, {});
  return plain;
}

PlainModelHyperParams arimaBenchTraining(int p)
{
  PlainModelHyperParams hp;
  hp.trainable = true;
  hp.p = p;
  hp.numSamples = ARIMA_BENCH_VALUES;
  hp.numValuesUsedForPrediction = 8;
  return hp;
}

HeProfile arimaBenchProfile(const HeContext& he)
{
  return HeProfile::createForTest(he.getHeConfigRequirement(), TTShape({he.slotCount(), 1}), "Default", -1, true, false,
                                  NONE, he.getContextFileHeaderCode());
}

// A trainable model of order p on the context, with the encrypted series.
struct ArimaBenchTraining
{
  std::shared_ptr<Arima> model;
  std::shared_ptr<EncryptedData> series;

  ArimaBenchTraining(const HeContext& he, int p)
  {
    model = std::make_shared<Arima>(he);
    model->encodeEncrypt(*arimaBenchPlain(arimaBenchTraining(p)), arimaBenchProfile(he));
    DoubleTensor t({ARIMA_BENCH_VALUES, 1});
    t.init(arimaBenchSeries(p, ARIMA_BENCH_VALUES));
    series = std::make_shared<EncryptedData>(he);
    model->createModelIoEncoder().encodeEncrypt(*series, {std::make_shared<DoubleTensor>(t)});
  }
};

// The bootstrap latency that prices simulated bootstraps, in milliseconds.
double arimaBenchBootstrapMs()
{
  // One real-path bootstrap of the engine at 8192 slots took 17.3 s (bench_bootstrap_pipeline,
  // 8 threads of a loaded 8-core machine); 16384 slots, twice the work, are projected at 34.7 s.
  constexpr double MEASURED_MS = 34700;
  const char* env = std::getenv("ORVANE_BENCH_BOOTSTRAP_MS");
  return env != nullptr ? std::atof(env) : MEASURED_MS;
}

void BM_TrainOnMockup(benchmark::State& state)
{
  const int p = static_cast<int>(state.range(0));
  HeConfigRequirement req =
      test_support::withBootstrapping(HeConfigRequirement::insecure(ARIMA_BENCH_VALUES, 16, 40, 10), 16, 2);
  req.automaticBootstrapping = true;
  const auto he = HeContext::create("Mockup_Mockup", req);
  const ArimaBenchTraining training(*he, p);
  for (auto _ : state)
    training.model->fit(*training.series);
  state.SetLabel("p=" + std::to_string(p));
}
BENCHMARK(BM_TrainOnMockup)->Arg(1)->Arg(3)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TrainSimulatedSeal(benchmark::State& state)
{
  constexpr int slots = 16384;
  constexpr int target = 12;
  const int p = static_cast<int>(state.range(0));
  HeConfigRequirement req =
      test_support::withBootstrapping(HeConfigRequirement::insecure(slots, target, 40, 10), target, 0);
  req.automaticBootstrapping = true;
  auto he = std::make_shared<EmptyContext>();
  he->init(req);
  const ArimaBenchTraining training(*he, p);
  for (auto _ : state) {
    he->startOperationCountTrack();
    training.model->fit(*training.series);
    he->stopOperationCountTrack();
  }
  const RunStats& stats = *he->getRunStats();
  const auto count = [&](RunStats::OperationType op) { return static_cast<double>(stats.getOperationCount(op)); };
  const double bootstraps = count(RunStats::BOOTSTRAP) + 2 * count(RunStats::BOOTSTRAP_REAL);
  static const std::map<std::string, long long> measures = SealCkksContext().getEstimatedMeasures();
  double micros = 0;
  for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op)
    if (op != RunStats::BOOTSTRAP && op != RunStats::BOOTSTRAP_REAL &&
        stats.getOperationCount(static_cast<RunStats::OperationType>(op)) > 0)
      micros += static_cast<double>(stats.getOperationTotalCpuTime(measures, static_cast<RunStats::OperationType>(op)));

  // Levels traversed on a chain without bootstrapping (the depth of one training).
  auto deep = std::make_shared<EmptyContext>();
  deep->init(HeConfigRequirement::insecure(slots, 95, 40, 10));
  const ArimaBenchTraining deepTraining(*deep, p);
  deep->startOperationCountTrack();
  deepTraining.model->fit(*deepTraining.series);
  deep->stopOperationCountTrack();

  state.counters["products"] = count(RunStats::MULTIPLY_RAW);
  state.counters["squarings"] = count(RunStats::SQUARE_RAW);
  state.counters["plainProducts"] = count(RunStats::MULTIPLY_PLAIN_RAW);
  state.counters["rotations"] = count(RunStats::ROTATE);
  state.counters["levels"] = deep->getRunStats()->getMaxChainIndex() - deep->getRunStats()->getMinChainIndex();
  state.counters["bootstraps"] = bootstraps;
  state.counters["opsSeconds"] = micros / 1e6;
  state.counters["estimatedSeconds"] = micros / 1e6 + bootstraps * arimaBenchBootstrapMs() / 1e3;
  state.SetLabel("p=" + std::to_string(p));
}
BENCHMARK(BM_TrainSimulatedSeal)->Arg(1)->Arg(3)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ForecastSeal(benchmark::State& state)
{
  constexpr int slots = 16384;
  const int c = static_cast<int>(state.range(0));
  const int p = static_cast<int>(state.range(1));
  const int d = static_cast<int>(state.range(2));
  const int depth = c - p + 2;
  const auto he = HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(slots, depth, 40, 20));
  PlainModelHyperParams hp;
  hp.p = p;
  hp.d = d;
  hp.numValuesUsedForPrediction = c;
  hp.mu = 0.1;
  for (int i = 1; i <= p; ++i)
    hp.phi.push_back(((i % 2 == 1) ? 0.5 : -0.3) / (1 + (i - 1) / 2));
  hp.theta1 = 0.4;
  Arima model(*he);
  model.encodeEncrypt(*arimaBenchPlain(hp), arimaBenchProfile(*he));
  DoubleTensor t({c, 1});
  t.init(arimaBenchSeries(p, c));
  EncryptedData inputs(*he);
  model.createModelIoEncoder().encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(t)});
  const HeModel::CTensors items = inputs.getBatch(0).getItems();
  benchmark::DoNotOptimize(model.predict(items));
  for (auto _ : state)
    benchmark::DoNotOptimize(model.predict(items));
  state.counters["levels"] = depth;
  state.counters["steps"] = c - d - p;
  state.SetLabel("n=32768 / c=" + std::to_string(c) + " / p=" + std::to_string(p) + " / d=" + std::to_string(d));
}
BENCHMARK(BM_ForecastSeal)
    ->Args({8, 1, 0})
    ->Args({8, 3, 0})
    ->Args({8, 1, 1})
    ->Args({16, 1, 0})
    ->Args({16, 3, 0})
    ->Args({16, 1, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
