// The client side of an encrypted model: encrypting 4096 samples of 64 features into the model's
// batches, and decrypting its outputs, on an insecure "SEAL_CKKS" context of 8192 slots (tile layout
// 128 samples x 64 features: 32 batches of one tile), with 1, 2, 4 and all threads; the share of
// cutting into batches and preprocessing; random inputs on an empty context, per batch.
#include "TestModels.h"
#include "ai/io/ModelIoEncoder.h"
#include "ai/io/ModelIoEncoderImpl.h"
#include "ai/metadata/BatchUtils.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/EncryptedData.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace orvane;
using namespace orvane::test;

constexpr int IO_SLOTS = 8192;
constexpr int IO_SAMPLES = 4096;
constexpr int IO_FEATURES = 64;
constexpr int IO_BATCH_TILE = 128;

// BenchModel is the test model on the benchmark's context, with its encoder, inputs and outputs.
struct BenchModel
{
  std::shared_ptr<HeContext> he;
  std::shared_ptr<TestLinearHe> model;
  std::unique_ptr<ModelIoEncoder> encoder;
  ModelIoEncoder::Items inputs;
  std::unique_ptr<EncryptedData> outputs;

  explicit BenchModel(std::shared_ptr<HeContext> context) : he(std::move(context))
  {
    TestLinearContent content;
    for (int f = 0; f < IO_FEATURES; ++f)
      content.weights.push_back(0.01 * (f % 7) - 0.02);
    content.bias = 0.1;
    content.scale = 2; // the preprocessing multiplies every value
    model = std::make_shared<TestLinearHe>(*he);
    model->encode(*makeTestLinearPlain(content), testProfile(*he, IO_BATCH_TILE, IO_FEATURES));
    encoder = std::make_unique<ModelIoEncoder>(*model);
    inputs = {std::make_shared<DoubleTensor>(testSamples(IO_SAMPLES, IO_FEATURES))};
  }

  void predictOnce()
  {
    EncryptedData data(*he);
    encoder->encodeEncrypt(data, inputs);
    outputs = std::make_unique<EncryptedData>(*he);
    model->predict(*outputs, data);
  }
};

BenchModel& sealModel()
{
  static BenchModel bench(HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(IO_SLOTS, 2, 40, 20)));
  return bench;
}

// ThreadCount sets the OpenMP thread count for one benchmark and restores it.
class ThreadCount
{
public:
  explicit ThreadCount(int threads) : previous(omp_get_max_threads())
  {
    omp_set_num_threads(threads > 0 ? threads : omp_get_num_procs());
  }
  ~ThreadCount() { omp_set_num_threads(previous); }

private:
  int previous;
};

void setThroughput(benchmark::State& state, double samplesPerIteration, double bytesPerIteration)
{
  state.counters["samples/s"] = benchmark::Counter(samplesPerIteration, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MB/s"] = benchmark::Counter(bytesPerIteration / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

std::string label(const std::string& op, int threads)
{
  return "n=8192 / insecure / CKKS / 4096x64 / " + op + " / threads=" + (threads > 0 ? std::to_string(threads) : "all");
}

// encodeEncrypt of every sample: validation, batching, preprocessing and encryption.
void ioEncodeEncrypt(benchmark::State& state)
{
  BenchModel& bench = sealModel();
  const ThreadCount threads(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    EncryptedData data(*bench.he);
    bench.encoder->encodeEncrypt(data, bench.inputs);
    benchmark::DoNotOptimize(data.getNumBatches());
  }
  setThroughput(state, IO_SAMPLES, IO_SAMPLES * IO_FEATURES * 8.0);
  state.SetLabel(label("EncodeEncrypt", static_cast<int>(state.range(0))));
}
BENCHMARK(ioEncodeEncrypt)->Arg(1)->Arg(2)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The part of encodeEncrypt that is not encryption: cutting into batches and preprocessing.
void ioBatchAndPreprocess(benchmark::State& state)
{
  BenchModel& bench = sealModel();
  const ModelIoEncoderImpl& impl = *bench.encoder->getImpl();
  for (auto _ : state) {
    const auto batches = BatchUtils::extractBatches(bench.inputs, 0, IO_BATCH_TILE);
    for (const auto& batch : batches)
      benchmark::DoNotOptimize(impl.preprocess(batch, false));
  }
  setThroughput(state, IO_SAMPLES, IO_SAMPLES * IO_FEATURES * 8.0);
  state.SetLabel("4096x64 / extractBatches + preprocess / threads=1");
}
BENCHMARK(ioBatchAndPreprocess)->Unit(benchmark::kMillisecond)->UseRealTime();

// decryptDecodeOutputs of the model's outputs for every sample: decryption, joining, postprocessing.
void ioDecryptDecodeOutputs(benchmark::State& state)
{
  BenchModel& bench = sealModel();
  if (!bench.outputs)
    bench.predictOnce();
  const ThreadCount threads(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(bench.encoder->decryptDecodeOutputs(*bench.outputs));
  setThroughput(state, IO_SAMPLES, IO_SAMPLES * 8.0);
  state.SetLabel(label("DecryptDecodeOutputs", static_cast<int>(state.range(0))));
}
BENCHMARK(ioDecryptDecodeOutputs)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// encodeEncryptRandomInputs of one batch on an empty context (what a profile search pays per batch;
// the search runs with one thread).
void ioRandomInputsOnEmptyContext(benchmark::State& state)
{
  const ThreadCount threads(1);
  auto empty = std::make_shared<EmptyContext>();
  empty->init(HeConfigRequirement::insecure(IO_SLOTS, 2, 40, 20));
  BenchModel bench(empty);
  for (auto _ : state) {
    EncryptedData data(*empty);
    bench.encoder->encodeEncryptRandomInputs(data, 1);
    benchmark::DoNotOptimize(data.getNumBatches());
  }
  state.counters["batches/s"] = benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel("n=8192 / Empty / 128x64 / EncodeEncryptRandomInputs / 1 batch");
}
BENCHMARK(ioRandomInputsOnEmptyContext)->Unit(benchmark::kMicrosecond);

} // namespace
