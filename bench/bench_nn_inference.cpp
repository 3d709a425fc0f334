// End-to-end encrypted inference of the example CNN (examples/encrypted_cnn/cnn.onnx) on a 128-bit
// "SEAL_CKKS" context, compiled through the profile optimiser three times: for one image at a time
// (latency, weights encrypted) and without a fixed batch size at the least server CPU per image
// (throughput), with the weights in the clear on the server (the setting of the published batch
// benchmarks) and with encrypted weights. Each
// row encrypts one batch of the profile's size (random images in [0, 1] of shape [n, 1, 28, 28]),
// predicts and decrypts it, at 1 thread and on all threads: wall time, images per second, the
// encrypt and decrypt shares of the time, the peak resident set of the row in MiB, and the profile
// (mode, slots, tile layout, depth, batch) in the label. Compiling, the context's keys and the
// model's encryption happen once per profile, outside the timed rows.
//
// The optimiser's cost file is read from ORVANE_RESOURCES_DIR, by default the repository's
// resources folder.

#include "ai/io/ModelIoEncoder.h"
#include "ai/model/HeModel.h"
#include "ai/model/PlainModel.h"
#include "ai/profile/HeProfile.h"
#include "ai/profile/HeRunRequirements.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/utils/MemoryUtils.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/EncryptedData.h"

#include <benchmark/benchmark.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#ifndef ORVANE_CNN_EXAMPLE_DIR
#error "ORVANE_CNN_EXAMPLE_DIR must name examples/encrypted_cnn"
#endif
#ifndef ORVANE_BENCH_RESOURCES_DIR
#error "ORVANE_BENCH_RESOURCES_DIR must name the repository's resources folder"
#endif

namespace {

using namespace orvane;

// The two profiles of the example.
enum CnnInferenceProfile : int
{
  CNN_LATENCY = 0,
  CNN_THROUGHPUT = 1,
  CNN_THROUGHPUT_ENCRYPTED_WEIGHTS = 2,
};

// A compiled and encrypted network with its context and the client's encoder.
struct CnnInferenceSetup
{
  std::shared_ptr<HeContext> he;
  std::shared_ptr<HeModel> model;
  std::unique_ptr<ModelIoEncoder> encoder;
  int batch = 1;
  std::string label;
};

std::shared_ptr<PlainModel> cnnInferencePlain()
{
  static const std::shared_ptr<PlainModel> plain = [] {
    setenv("ORVANE_RESOURCES_DIR", ORVANE_BENCH_RESOURCES_DIR, 0);
    return PlainModel::create(PlainModelHyperParams(), {std::string(ORVANE_CNN_EXAMPLE_DIR) + "/cnn.onnx"});
  }();
  return plain;
}

HeRunRequirements cnnInferenceRequirements(CnnInferenceProfile which)
{
  HeRunRequirements req;
  req.setHeContextOptions({HeContext::getRegisteredHeContext("SEAL_CKKS")});
  req.setSecurityLevel(128);
  if (which == CNN_LATENCY) {
    req.optimizeForBatchSize(1);
  } else {
    req.setNoFixedBatchSize();
    req.setOptimizationTarget(SERVER_SIDE_CPU_PER_SAMPLE);
    req.setModelEncrypted(which == CNN_THROUGHPUT_ENCRYPTED_WEIGHTS);
    // Keep the inference (context, model, and the ciphertexts alive at once while predicting)
    // within a quarter of this machine's memory.
    req.setMaxInferenceMemory(static_cast<int64_t>(::sysconf(_SC_PAGE_SIZE)) * ::sysconf(_SC_PHYS_PAGES) / 4);
  }
  return req;
}

std::string cnnInferenceDescribe(const HeProfile& profile)
{
  const HeConfigRequirement& conf = profile.getHeConfigRequirement();
  return std::string(profile.getModeName()) + ", " + std::to_string(conf.numSlots) + " slots, tiles " +
         profile.getTileLayout().tileLayoutToString() + ", depth " + std::to_string(conf.multiplicationDepth) +
         ", batch " + std::to_string(profile.getOptimalBatchSize()) +
         (profile.getIsModelEncrypted() ? ", weights encrypted" : ", weights plain");
}

CnnInferenceSetup makeCnnInferenceSetup(CnnInferenceProfile which)
{
  const std::shared_ptr<PlainModel> plain = cnnInferencePlain();
  const std::optional<HeProfile> profile = HeModel::compile(*plain, cnnInferenceRequirements(which));
  if (!profile)
    throw std::runtime_error("cnn.onnx: no 128-bit SEAL_CKKS profile");
  CnnInferenceSetup s;
  s.he = HeModel::createContext(*profile);
  s.model = plain->getEmptyHeModel(*s.he);
  if (profile->getIsModelEncrypted())
    s.model->encodeEncrypt(*plain, *profile);
  else
    s.model->encode(*plain, *profile);
  s.encoder = std::make_unique<ModelIoEncoder>(*s.model);
  s.batch = std::max(1, profile->getOptimalBatchSize());
  s.label = cnnInferenceDescribe(*profile);
  if (which == CNN_LATENCY) {
    // One untimed image warms the caches of the single-image rows.
    auto x = std::make_shared<DoubleTensor>(std::vector<int>{1, 1, 28, 28});
    x->initRandom(0, 1, 0);
    EncryptedData in(*s.he);
    s.encoder->encodeEncrypt(in, {x});
    EncryptedData out(*s.he);
    s.model->predict(out, in);
    benchmark::DoNotOptimize(s.encoder->decryptDecodeOutput(out)->size());
  }
  return s;
}

const CnnInferenceSetup& cnnInferenceSetup(CnnInferenceProfile which)
{
  if (which == CNN_LATENCY) {
    static const CnnInferenceSetup latency = makeCnnInferenceSetup(CNN_LATENCY);
    return latency;
  }
  if (which == CNN_THROUGHPUT) {
    static const CnnInferenceSetup throughput = makeCnnInferenceSetup(CNN_THROUGHPUT);
    return throughput;
  }
  static const CnnInferenceSetup encryptedWeights = makeCnnInferenceSetup(CNN_THROUGHPUT_ENCRYPTED_WEIGHTS);
  return encryptedWeights;
}

// The OpenMP thread count of one row, restored after it.
class CnnInferenceThreads
{
public:
  explicit CnnInferenceThreads(int threads) : previous(omp_get_max_threads()) { omp_set_num_threads(threads); }
  ~CnnInferenceThreads() { omp_set_num_threads(previous); }
  CnnInferenceThreads(const CnnInferenceThreads&) = delete;
  CnnInferenceThreads& operator=(const CnnInferenceThreads&) = delete;

private:
  int previous;
};

// Reads a field of /proc/self/status in MiB (-1 when unavailable).
double cnnInferenceStatusMib(const std::string& field)
{
  std::ifstream in("/proc/self/status");
  return static_cast<double>(MemoryUtils::extractMemInfoField(in, field));
}

// Resets the peak resident set to the current one (Linux: clear_refs 5).
void cnnInferenceResetPeakRss()
{
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

// range(0) the profile, range(1) the threads.
void BM_CnnInference(benchmark::State& state)
{
  using Clock = std::chrono::steady_clock;
  const auto which = static_cast<CnnInferenceProfile>(state.range(0));
  const CnnInferenceSetup& s = cnnInferenceSetup(which);
  const CnnInferenceThreads threads(static_cast<int>(state.range(1)));
  auto x = std::make_shared<DoubleTensor>(std::vector<int>{s.batch, 1, 28, 28});
  x->initRandom(0, 1, 0);
  double encryptSeconds = 0;
  double predictSeconds = 0;
  double decryptSeconds = 0;
  cnnInferenceResetPeakRss();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    EncryptedData in(*s.he);
    s.encoder->encodeEncrypt(in, {x});
    const auto t1 = Clock::now();
    EncryptedData out(*s.he);
    s.model->predict(out, in);
    const auto t2 = Clock::now();
    const std::shared_ptr<DoubleTensor> logits = s.encoder->decryptDecodeOutput(out);
    const auto t3 = Clock::now();
    benchmark::DoNotOptimize(logits->size());
    encryptSeconds += std::chrono::duration<double>(t1 - t0).count();
    predictSeconds += std::chrono::duration<double>(t2 - t1).count();
    decryptSeconds += std::chrono::duration<double>(t3 - t2).count();
  }
  const double total = encryptSeconds + predictSeconds + decryptSeconds;
  state.counters["images/s"] =
      benchmark::Counter(static_cast<double>(s.batch), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["encryptShare"] = encryptSeconds / total;
  state.counters["decryptShare"] = decryptSeconds / total;
  state.counters["peakRssMiB"] = cnnInferenceStatusMib("VmHWM:");
  state.counters["threads"] = static_cast<double>(state.range(1));
  state.SetLabel((which == CNN_LATENCY ? "latency: " : "throughput: ") + s.label);
}

void cnnInferenceArgs(benchmark::internal::Benchmark* b)
{
  const int all = omp_get_max_threads();
  for (int which : {CNN_LATENCY, CNN_THROUGHPUT, CNN_THROUGHPUT_ENCRYPTED_WEIGHTS}) {
    b->Args({which, 1});
    if (all > 1)
      b->Args({which, all});
  }
}

} // namespace

BENCHMARK(BM_CnnInference)
    ->Name("SEAL_CKKS / 128-bit / EncryptedCnnEndToEnd")
    ->ArgNames({"throughput", "threads"})
    ->Apply(cnnInferenceArgs)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
