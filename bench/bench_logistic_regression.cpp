// Benchmarks of encrypted logistic regression.
//
// Training in the shape of the iDASH 2017 secure-genome task: 1579 synthetic samples of 18
// features, the full batch in one gradient step, 7 steps, the degree-3 sigmoid, learning rate 1.
// - BM_LrTrainSeal: "SEAL_CKKS" at n = 2^15 (16384 slots, 128-bit security, the deepest chain
//   that fits): as many steps as the chain holds without bootstrapping (this context cannot
//   bootstrap); per step the time and the levels it takes, and the largest difference of the
//   decrypted weights from plain gradient descent after those steps.
// - BM_LrTrainMockup: all 7 steps on the mockup of the same layout with automatic bootstrapping:
//   the bootstrap count, and the largest difference from plain gradient descent after 7 steps.
//   The end-to-end estimate is 7 x the SEAL step time + bootstraps x one bootstrap at the same
//   ring (bench_bootstrap_pipeline).
// Inference with 18 features on "SEAL_CKKS" at n = 2^13 and 2^14 (4096 and 8192 slots, layout
// [32 features, 1, slots/32 samples]), per activation (NONE, SIGMOID_POLY_3/7/9, SIGN):
// - BM_LrPredict/<slots>/<activation>: one predict of a full tile of samples (latency per tile,
//   and per sample as a counter), and the levels it takes (target: 1 + the activation's depth).
// EVERY CONTEXT BUT THE TRAINING ONE IS INSECURE (security level 0, for a chain deep enough for
// SIGN at these rings).
#include "BootstrappingRequirement.h"
#include "ai/io/ModelIoEncoder.h"
#include "ai/logistic_regression/LogisticRegression.h"
#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "ai/profile/HeProfile.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/mockup/TrackingContext.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/EncryptedData.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TTShape.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace orvane;

constexpr int LRB_SAMPLES = 1579;
constexpr int LRB_FEATURES = 18;
constexpr int LRB_STEPS = 7;
constexpr int LRB_TRAIN_SLOTS = 16384;
// Fit layout [samples, 1, features]: one tile of samples, three of features (of the layouts
// tried, {512, 1, 32} and {1024, 1, 16} included, the one with the fewest bootstraps).
const std::vector<int> LRB_FIT_TILES = {2048, 1, 8};

// lrbData returns the synthetic samples in [-1, 1] and their classes from a fixed linear rule
// with 10% of the labels flipped.
void lrbData(DoubleTensor& x, DoubleTensor& y)
{
  std::mt19937 rng(2017);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> rule(LRB_FEATURES);
  for (double& r : rule)
    r = u(rng);
  x = DoubleTensor({LRB_SAMPLES, LRB_FEATURES});
  y = DoubleTensor({LRB_SAMPLES, 1});
  for (int i = 0; i < LRB_SAMPLES; ++i) {
    double score = 0.1;
    for (int j = 0; j < LRB_FEATURES; ++j) {
      x.at(i, j) = u(rng);
      score += rule[j] * x.at(i, j);
    }
    const bool flip = u(rng) > 0.8;
    y.at(i, 0) = (score > 0) != flip ? 1 : 0;
  }
}

PlainModelHyperParams lrbTrainable(int steps)
{
  PlainModelHyperParams hp;
  hp.logisticRegressionActivation = LRActivationType::SIGMOID_POLY_3;
  hp.trainable = true;
  hp.numberOfFeatures = LRB_FEATURES;
  hp.fitHyperParams.learningRate = 1.0;
  hp.fitHyperParams.numberOfEpochs = steps;
  return hp;
}

std::shared_ptr<LogisticRegressionPlain> lrbZeroModel(int steps)
{
  auto plain = std::make_shared<LogisticRegressionPlain>();
  plain->init(lrbTrainable(steps), {}, {});
  return plain;
}

// lrbPlainSteps returns the plain model after the given number of full-batch steps.
std::shared_ptr<LogisticRegressionPlain> lrbPlainSteps(const DoubleTensor& x, const DoubleTensor& y, int steps)
{
  auto plain = lrbZeroModel(steps);
  plain->fit({std::make_shared<const DoubleTensor>(x), std::make_shared<const DoubleTensor>(y)});
  return plain;
}

double lrbMaxDiff(const LogisticRegressionPlain& a, const LogisticRegressionPlain& b)
{
  const std::vector<double> wa = a.getWeights().getFlattened();
  const std::vector<double> wb = b.getWeights().getFlattened();
  double res = std::abs(a.getBias().at(0) - b.getBias().at(0));
  for (std::size_t i = 0; i < wa.size(); ++i)
    res = std::max(res, std::abs(wa[i] - wb[i]));
  return res;
}

HeProfile lrbProfile(const HeContext& he, const std::vector<int>& tiles, const std::string& mode, int batchDim)
{
  return HeProfile::createForTest(he.getHeConfigRequirement(), TTShape(tiles), mode, batchDim, true, false, NONE,
                                  he.getContextFileHeaderCode());
}

EncryptedData lrbFitData(const LogisticRegression& model, const DoubleTensor& x, const DoubleTensor& y)
{
  const ModelIoEncoder encoder(model);
  EncryptedData data(model.getHeContext());
  encoder.encodeEncrypt(data, {std::make_shared<const DoubleTensor>(x), std::make_shared<const DoubleTensor>(y)});
  return data;
}

// Training on "SEAL_CKKS": the steps the chain holds.
void BM_LrTrainSeal(benchmark::State& state)
{
  DoubleTensor x;
  DoubleTensor y;
  lrbData(x, y);
  const auto he = HeContext::create("SEAL_CKKS", HeConfigRequirement(LRB_TRAIN_SLOTS, 17, 40, 20));
  int steps = 0;
  double seconds = 0;
  int levelsPerStep = 0;
  double diff = 0;
  for (auto _ : state) {
    LogisticRegression model(*he);
    model.encodeEncrypt(*lrbZeroModel(1), lrbProfile(*he, LRB_FIT_TILES, "FITMODE", 0));
    const EncryptedData data = lrbFitData(model, x, y);
    steps = 0;
    seconds = 0;
    int chainIndex = model.getWeights()->getChainIndex();
    while (steps < LRB_STEPS && (levelsPerStep == 0 || chainIndex >= levelsPerStep)) {
      const auto start = std::chrono::steady_clock::now();
      model.fit(data);
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const int after = model.getWeights()->getChainIndex();
      levelsPerStep = std::max(levelsPerStep, chainIndex - after);
      chainIndex = after;
      ++steps;
    }
    const auto trained = std::dynamic_pointer_cast<LogisticRegressionPlain>(model.decryptDecode());
    diff = lrbMaxDiff(*trained, *lrbPlainSteps(x, y, steps));
  }
  state.counters["steps"] = steps;
  state.counters["s_per_step"] = seconds / steps;
  state.counters["levels_per_step"] = levelsPerStep;
  state.counters["top_chain_index"] = he->getTopChainIndex();
  state.counters["max_diff_vs_plain"] = diff;
}
BENCHMARK(BM_LrTrainSeal)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Training on the mockup with automatic bootstrapping: all 7 steps.
void BM_LrTrainMockup(benchmark::State& state)
{
  DoubleTensor x;
  DoubleTensor y;
  lrbData(x, y);
  // As the bootstrappable "SEAL_CKKS" context of bench_bootstrap_pipeline at this ring: depth
  // 20, bootstrapping lands at chain index 4.
  HeConfigRequirement req =
      test_support::withBootstrapping(HeConfigRequirement::insecure(LRB_TRAIN_SLOTS, 20, 40, 20), 4, 0);
  req.automaticBootstrapping = true;
  const auto he = HeContext::create("Mockup_Mockup", req);
  auto* tracking = dynamic_cast<TrackingContext*>(he.get());
  int64_t bootstraps = 0;
  double diff = 0;
  for (auto _ : state) {
    LogisticRegression model(*he);
    model.encodeEncrypt(*lrbZeroModel(LRB_STEPS), lrbProfile(*he, LRB_FIT_TILES, "FITMODE", 0));
    const EncryptedData data = lrbFitData(model, x, y);
    tracking->startOperationCountTrack();
    model.fit(data);
    tracking->stopOperationCountTrack();
    bootstraps = tracking->getRunStats()->getOperationCount(RunStats::BOOTSTRAP) +
                 tracking->getRunStats()->getOperationCount(RunStats::BOOTSTRAP_REAL);
    const auto trained = std::dynamic_pointer_cast<LogisticRegressionPlain>(model.decryptDecode());
    diff = lrbMaxDiff(*trained, *lrbPlainSteps(x, y, LRB_STEPS));
  }
  state.counters["steps"] = LRB_STEPS;
  state.counters["bootstraps"] = static_cast<double>(bootstraps);
  state.counters["max_diff_vs_plain"] = diff;
}
BENCHMARK(BM_LrTrainMockup)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// LrbPredictSetup is a context, a predict-mode model and one tile of encrypted samples.
struct LrbPredictSetup
{
  std::shared_ptr<HeContext> he;
  std::shared_ptr<LogisticRegression> model;
  std::shared_ptr<EncryptedData> inputs;
  int batch = 0;
};

// lrbPredict returns the set-up for a slot count and activation (built once per pair). The SIGN
// weights are scaled so that |z| stays far from 0.
LrbPredictSetup& lrbPredict(int slots, LRActivationType activation)
{
  static std::map<std::pair<int, int>, LrbPredictSetup> setups;
  const auto key = std::make_pair(slots, static_cast<int>(activation));
  auto it = setups.find(key);
  if (it != setups.end())
    return it->second;
  LrbPredictSetup s;
  const int depth = activation == LRActivationType::SIGN ? 18 : 6;
  s.he = HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(slots, depth, 40, 20));
  s.batch = slots / 32;
  PlainModelHyperParams hp;
  hp.logisticRegressionActivation = activation;
  DoubleTensor w({LRB_FEATURES, 1, 1});
  w.initRandom(-0.4, 0.4, 0);
  LogisticRegressionPlain plain;
  plain.initFromTensor(hp, w, 0.1);
  s.model = std::make_shared<LogisticRegression>(*s.he);
  s.model->encodeEncrypt(plain, lrbProfile(*s.he, {32, 1, s.batch}, "DEFAULT", 2));
  DoubleTensor samples({s.batch, LRB_FEATURES});
  samples.initRandom(-1, 1, 1);
  const ModelIoEncoder encoder(*s.model);
  s.inputs = std::make_shared<EncryptedData>(*s.he);
  encoder.encodeEncrypt(*s.inputs, {std::make_shared<const DoubleTensor>(samples)});
  return setups.emplace(key, std::move(s)).first->second;
}

void BM_LrPredict(benchmark::State& state)
{
  const auto activation = static_cast<LRActivationType>(state.range(1));
  LrbPredictSetup& s = lrbPredict(static_cast<int>(state.range(0)), activation);
  int levels = 0;
  for (auto _ : state) {
    EncryptedData outputs(*s.he);
    s.model->predict(outputs, *s.inputs);
    levels = s.model->getBaseChainIndex() - outputs.getBatch(0).getItem(0)->getChainIndex();
    benchmark::DoNotOptimize(outputs);
  }
  state.SetItemsProcessed(state.iterations() * s.batch);
  state.counters["samples"] = s.batch;
  state.counters["levels"] = levels;
  state.counters["ms_per_sample"] = benchmark::Counter(static_cast<double>(state.iterations()) * s.batch * 1e-3,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LrPredict)
    ->ArgNames({"slots", "activation"})
    ->ArgsProduct({{4096, 8192},
                   {static_cast<int>(LRActivationType::NONE), static_cast<int>(LRActivationType::SIGMOID_POLY_3),
                    static_cast<int>(LRActivationType::SIGMOID_POLY_7),
                    static_cast<int>(LRActivationType::SIGMOID_POLY_9), static_cast<int>(LRActivationType::SIGN)}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
