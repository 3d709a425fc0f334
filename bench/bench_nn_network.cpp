// Benchmarks of the encrypted network: the tiny CNN of the plain-network fixtures (9 x 9 image,
// 3 x 3 stride-2 convolution with 2 filters, square, 2 x 2 mean pooling, fully connected to 3) on
// "SEAL_CKKS" with 8192 slots in the regular mode, 512 samples per batch: initialisation split
// into the dry run (the same network initialised on an empty context) and the whole init with
// weight encoding, prediction per call with samples per second, and the saved size with save and
// load times.
// Peak resident memory per lazy mode: the growth of the peak resident set over init and over one
// prediction, for weights held encrypted, encoded when used, or loaded from files when used.

#include "ai/io/ModelIoEncoder.h"
#include "ai/model/PlainModel.h"
#include "ai/nn/network/NeuralNet.h"
#include "ai/nn/plain/NeuralNetPlain.h"
#include "ai/profile/HeProfile.h"
#include "ckks/PolyPool.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/utils/Saveable.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/EncryptedData.h"
// The transformer training step.
#include "BootstrappingRequirement.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/mockup/TrackingContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/InternalFlags.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#ifndef ORVANE_NN_FIXTURES_DIR
#error "ORVANE_NN_FIXTURES_DIR must name tests/fixtures/nn"
#endif

namespace {

using namespace orvane;

constexpr int netBenchSlots = 8192;
constexpr int netBenchBatch = 512;

std::shared_ptr<PlainModel> netBenchPlain()
{
  static const std::shared_ptr<PlainModel> plain =
      PlainModel::create(PlainModelHyperParams(), {std::string(ORVANE_NN_FIXTURES_DIR) + "/plain_cnn.onnx"});
  return plain;
}

std::shared_ptr<HeContext> netBenchSeal()
{
  static const std::shared_ptr<HeContext> he =
      HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(netBenchSlots, 5, 40, 20));
  return he;
}

HeProfile netBenchProfile(const HeContext& he)
{
  return HeProfile::createForTest(he.getHeConfigRequirement(), TTShape({1, 4, 4, 1, netBenchBatch}), "regular_5D", 4,
                                  true, false, NONE, he.getContextFileHeaderCode());
}

std::shared_ptr<NeuralNet> netBenchModel()
{
  static const std::shared_ptr<NeuralNet> net = [] {
    auto res = std::make_shared<NeuralNet>(*netBenchSeal());
    res->encodeEncrypt(*netBenchPlain(), netBenchProfile(*netBenchSeal()));
    return res;
  }();
  return net;
}

// BM_NetInit: 0 the dry run alone (init on an empty context of the same requirement), 1 the whole
// init on "SEAL_CKKS" with the weights encoded and encrypted.
void BM_NetInit(benchmark::State& state)
{
  const bool real = state.range(0) == 1;
  std::shared_ptr<HeContext> he = netBenchSeal();
  if (!real) {
    auto empty = std::make_shared<EmptyContext>();
    empty->init(netBenchSeal()->getHeConfigRequirement());
    he = empty;
  }
  const HeProfile profile = netBenchProfile(*he);
  for (auto _ : state) {
    NeuralNet net(*he);
    net.encodeEncrypt(*netBenchPlain(), profile);
    benchmark::DoNotOptimize(net.isInitialized());
  }
}

void BM_NetPredict(benchmark::State& state)
{
  const std::shared_ptr<NeuralNet> net = netBenchModel();
  DoubleTensor x({netBenchBatch, 1, 9, 9});
  x.initRandom(-1, 1, 0);
  const ModelIoEncoder encoder(*net);
  EncryptedData in(net->getHeContext());
  encoder.encodeEncrypt(in, {std::make_shared<DoubleTensor>(x)});
  for (auto _ : state) {
    EncryptedData out(net->getHeContext());
    net->predict(out, in);
    benchmark::DoNotOptimize(out.getNumBatches());
  }
  state.counters["samples/s"] = benchmark::Counter(netBenchBatch, benchmark::Counter::kIsIterationInvariantRate);
}

// BM_NetSaveLoad: 0 saving, 1 loading through the registry; the saved size in bytes.
void BM_NetSaveLoad(benchmark::State& state)
{
  const std::shared_ptr<NeuralNet> net = netBenchModel();
  std::stringstream saved;
  net->save(saved);
  const std::string bytes = saved.str();
  for (auto _ : state) {
    if (state.range(0) == 0) {
      std::stringstream out;
      net->save(out);
      benchmark::DoNotOptimize(out.tellp());
    } else {
      std::istringstream in(bytes);
      benchmark::DoNotOptimize(Saveable::load(net->getHeContext(), in));
    }
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

// netBenchStatusKb returns a field of /proc/self/status ("VmRSS:", "VmHWM:") in kB.
int64_t netBenchStatusKb(const std::string& field)
{
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0)
      return std::stoll(line.substr(field.size()));
  return -1;
}

// netBenchResetPeak returns the resident set in kB after handing freed memory back (the
// engine's polynomial pool keeps freed blocks for reuse) and resetting the peak to it (Linux:
// clear_refs 5).
int64_t netBenchResetPeak()
{
  ckks::polyPoolRelease();
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return netBenchStatusKb("VmRSS:");
}

// netBenchInUseBytes returns the bytes the allocator has handed out and not taken back, blocks
// kept by the engine's pool excluded.
int64_t netBenchInUseBytes()
{
  ckks::polyPoolRelease();
  const struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

// BM_NetPeakRss: lazy mode 0 none (encrypted weights held), 1 lazy encoding (plain weights,
// encoded when used), 2 lazy loading (encrypted weights in files, loaded when used). Counters in
// MB: the growth of the peak resident set over init, the heap the initialised model keeps, and
// the growth of the peak resident set over one prediction of a batch. The figures are those of
// the second iteration: the first brings the engine's caches to the mode's steady state.
void BM_NetPeakRss(benchmark::State& state)
{
  const auto lazy = static_cast<LazyMode>(state.range(0));
  const std::shared_ptr<HeContext> he = netBenchSeal();
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("orvane_bench_nn_lazy_" + std::to_string(::getpid()));
  HeProfile profile =
      HeProfile::createForTest(he->getHeConfigRequirement(), TTShape({1, 4, 4, 1, netBenchBatch}), "regular_5D", 4,
                               lazy != LAZY_ENCODING, false, lazy, he->getContextFileHeaderCode());
  nlohmann::json text = nlohmann::json::parse(profile.toString());
  text["lazy_load_dir"] = dir.string();
  profile.fromString(text.dump());
  DoubleTensor x({netBenchBatch, 1, 9, 9});
  x.initRandom(-1, 1, 0);
  double initPeak = 0;
  double kept = 0;
  double predictPeak = 0;
  const auto initNet = [&] {
    auto net = std::make_unique<NeuralNet>(*he);
    if (lazy == LAZY_ENCODING)
      net->encode(*netBenchPlain(), profile);
    else
      net->encodeEncrypt(*netBenchPlain(), profile);
    return net;
  };
  for (auto _ : state) {
    // What the model holds: the heap its destruction right after init gives back (the context's
    // own caches, which a prediction fills, stay out of it).
    const int64_t beforeInit = netBenchResetPeak();
    auto net = initNet();
    initPeak = static_cast<double>(netBenchStatusKb("VmHWM:") - beforeInit) / 1024;
    const int64_t inUseAfterInit = netBenchInUseBytes();
    net.reset();
    kept = static_cast<double>(inUseAfterInit - netBenchInUseBytes()) / 1048576;

    net = initNet();
    const ModelIoEncoder encoder(*net);
    EncryptedData in(*he);
    encoder.encodeEncrypt(in, {std::make_shared<DoubleTensor>(x)});
    const int64_t beforePredict = netBenchResetPeak();
    EncryptedData out(*he);
    net->predict(out, in);
    predictPeak = static_cast<double>(netBenchStatusKb("VmHWM:") - beforePredict) / 1024;
    benchmark::DoNotOptimize(out.getNumBatches());
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  state.counters["initPeakGrowthMB"] = initPeak;
  state.counters["keptMB"] = kept;
  state.counters["predictPeakGrowthMB"] = predictPeak;
}

// BM_NetTransformerFitStep: one training step (forward keeping every output, loss gradient,
// backward, weight update) of the one-block attention fixture (sequence 4, hidden 4; query, key,
// value, two ciphertext products, projection, residual) on 32 samples in the transformer mode,
// on a bootstrappable mockup of 8192 slots with 16 x 16 x 32 tiles. Besides the mockup's own
// time, the step's operations are priced by the engine's cost measures and its bootstraps by the
// measured bootstrap latency ("simulatedMs").
void BM_NetTransformerFitStep(benchmark::State& state)
{
  constexpr int slots = 8192;
  constexpr int batch = 32;
  // Training keeps the batch in a tile dimension of its own.
  const bool splitDims = orvaneInternalFlags().transformerUseSplitDims.exchange(false);
  const auto he = std::dynamic_pointer_cast<TrackingContext>(HeContext::create(
      "Mockup_Mockup", test_support::withBootstrapping(HeConfigRequirement::insecure(slots, 30, 40, 10), 30, 2)));
  PlainModelHyperParams hp;
  hp.trainable = true;
  hp.modelSubclass = "bert";
  hp.fitHyperParams.fitBatchSize = batch;
  hp.fitHyperParams.learningRate = 0.01;
  const auto plain = PlainModel::create(hp, {std::string(ORVANE_NN_FIXTURES_DIR) + "/attention_block.onnx"});
  NeuralNet net(*he);
  net.encodeEncrypt(*plain, HeProfile::createForTest(he->getHeConfigRequirement(), TTShape({16, 16, batch}),
                                                     ModelMode::TRANSFORMER_MODE, 2, true, false, NONE,
                                                     he->getContextFileHeaderCode()));
  DoubleTensor x({batch, 4, 4});
  x.initRandom(-1, 1, 0);
  DoubleTensor labels({batch, 4, 4});
  labels.initRandom(-1, 1, 0);
  const ModelIoEncoder encoder(net);
  EncryptedData data(*he);
  encoder.encodeEncrypt(data, {std::make_shared<DoubleTensor>(x), std::make_shared<DoubleTensor>(labels)});
  for (auto _ : state) {
    he->startOperationCountTrack();
    net.fit(data);
    he->stopOperationCountTrack();
  }
  orvaneInternalFlags().transformerUseSplitDims = splitDims;

  // One real-path bootstrap of the engine at 8192 slots took 17.3 s (bench_bootstrap_pipeline).
  constexpr double bootstrapMs = 17300;
  static const auto measures = SealCkksContext().getEstimatedMeasures();
  const RunStats& stats = *he->getRunStats();
  const auto count = [&](RunStats::OperationType op) { return static_cast<double>(stats.getOperationCount(op)); };
  const double bootstraps = count(RunStats::BOOTSTRAP) + 2 * count(RunStats::BOOTSTRAP_REAL);
  // The engine's measures price every operation but the bootstrap, which it cannot run.
  double micros = 0;
  for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op) {
    const auto type = static_cast<RunStats::OperationType>(op);
    if (type != RunStats::BOOTSTRAP && type != RunStats::BOOTSTRAP_REAL && stats.getOperationCount(type) > 0)
      micros += static_cast<double>(stats.getOperationTotalCpuTime(measures, type));
  }
  state.counters["products"] = count(RunStats::MULTIPLY_RAW) + count(RunStats::SQUARE_RAW);
  state.counters["plainProducts"] = count(RunStats::MULTIPLY_PLAIN_RAW);
  state.counters["rotations"] = count(RunStats::ROTATE);
  state.counters["bootstraps"] = bootstraps;
  state.counters["simulatedMs"] = micros / 1e3 + bootstraps * bootstrapMs;
}

BENCHMARK(BM_NetTransformerFitStep)
    ->Name("slots=8192 / Mockup / AttentionBlockFitStepBatch32")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK(BM_NetInit)
    ->Name("slots=8192 / SEAL_CKKS / TinyCnnInit")
    ->ArgName("real")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_NetPredict)
    ->Name("slots=8192 / SEAL_CKKS / TinyCnnPredictBatch512")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_NetSaveLoad)
    ->Name("slots=8192 / SEAL_CKKS / TinyCnnSaveLoad")
    ->ArgName("load")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_NetPeakRss)
    ->Name("slots=8192 / SEAL_CKKS / TinyCnnPeakRss")
    ->ArgName("lazy")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
