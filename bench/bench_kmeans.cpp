// Benchmarks of encrypted k-means inference on "SEAL_CKKS" with n = 8192 and 16384 (4096 and 8192
// slots): 8 centroids of 16 features, one full tile of samples (32 or 64). Rows: the server's
// predict (latency per call, and per sample as a counter), the client's encryption of the samples
// and its decryption with the nearest-centroid decoding; the operations of one predict counted on
// the empty context of the same layout (rotations per output tile, target log2 16 = 4; levels,
// target 1).

#include "ai/io/ModelIoEncoder.h"
#include "ai/kmeans/KMeans.h"
#include "ai/kmeans/KMeansPlain.h"
#include "ai/profile/HeProfile.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/EncryptedData.h"
#include "math/tile/TTShape.h"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

namespace {

using namespace orvane;

constexpr int KM_FEATURES = 16;
constexpr int KM_CENTROIDS = 8;

// KMeansBenchSetup is a context, a model and one batch of encrypted samples for a slot count.
struct KMeansBenchSetup
{
  std::shared_ptr<HeContext> he;
  std::shared_ptr<KMeans> model;
  std::shared_ptr<ModelIoEncoder> encoder;
  DoubleTensor samples;
  std::shared_ptr<EncryptedData> inputs;
  int batch = 0;
};

// kmBatch is the samples of one tile: the slots left by 16 features times 8 centroids.
int kmBatch(int slots) { return slots / (KM_FEATURES * KM_CENTROIDS); }

void kmInit(KMeansBenchSetup& s, std::shared_ptr<HeContext> he)
{
  const int slots = he->slotCount();
  s.he = std::move(he);
  s.batch = kmBatch(slots);
  DoubleTensor centroids({KM_CENTROIDS, KM_FEATURES});
  centroids.initRandom(-1, 1, 0);
  KMeansPlain plain;
  plain.setCentroids(centroids);
  const HeProfile profile =
      HeProfile::createForTest(s.he->getHeConfigRequirement(), TTShape({KM_FEATURES, KM_CENTROIDS, s.batch}), "DEFAULT",
                               2, true, false, NONE, s.he->getContextFileHeaderCode());
  s.model = std::make_shared<KMeans>(*s.he);
  s.model->encodeEncrypt(plain, profile);
  s.encoder = std::make_shared<ModelIoEncoder>(*s.model);
  s.samples = DoubleTensor({s.batch, KM_FEATURES});
  s.samples.initRandom(-1.5, 1.5, 0);
  s.inputs = std::make_shared<EncryptedData>(*s.he);
  s.encoder->encodeEncrypt(*s.inputs, {std::make_shared<DoubleTensor>(s.samples)});
}

// kmSeal returns the set-up on "SEAL_CKKS" with the given slot count (built once per count).
KMeansBenchSetup& kmSeal(int slots)
{
  static std::map<int, KMeansBenchSetup> setups;
  auto it = setups.find(slots);
  if (it == setups.end()) {
    KMeansBenchSetup s;
    kmInit(s, HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(slots, 1, 40, 20)));
    it = setups.emplace(slots, std::move(s)).first;
  }
  return it->second;
}

// Server side: one predict of a full batch tile.
void BM_KMeansPredict(benchmark::State& state)
{
  KMeansBenchSetup& s = kmSeal(static_cast<int>(state.range(0)));
  EncryptedData warmUp(*s.he);
  s.model->predict(warmUp, *s.inputs);
  for (auto _ : state) {
    EncryptedData outputs(*s.he);
    s.model->predict(outputs, *s.inputs);
    benchmark::DoNotOptimize(outputs);
  }
  state.SetItemsProcessed(state.iterations() * s.batch);
  state.counters["samples"] = s.batch;
  state.counters["us_per_sample"] = benchmark::Counter(static_cast<double>(state.iterations()) * s.batch * 1e-6,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_KMeansPredict)->ArgName("slots")->Arg(4096)->Arg(8192)->Unit(benchmark::kMillisecond)->UseRealTime();

// Client side: encode and encrypt one batch of samples.
void BM_KMeansEncryptInputs(benchmark::State& state)
{
  KMeansBenchSetup& s = kmSeal(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    EncryptedData inputs(*s.he);
    s.encoder->encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(s.samples)});
    benchmark::DoNotOptimize(inputs);
  }
  state.SetItemsProcessed(state.iterations() * s.batch);
}
BENCHMARK(BM_KMeansEncryptInputs)->ArgName("slots")->Arg(4096)->Arg(8192)->Unit(benchmark::kMillisecond)->UseRealTime();

// Client side: decrypt the distances and decode the nearest centroids.
void BM_KMeansDecryptDecode(benchmark::State& state)
{
  KMeansBenchSetup& s = kmSeal(static_cast<int>(state.range(0)));
  EncryptedData outputs(*s.he);
  s.model->predict(outputs, *s.inputs);
  for (auto _ : state)
    benchmark::DoNotOptimize(s.encoder->decryptDecodeOutput(outputs));
  state.SetItemsProcessed(state.iterations() * s.batch);
}
BENCHMARK(BM_KMeansDecryptDecode)->ArgName("slots")->Arg(4096)->Arg(8192)->Unit(benchmark::kMillisecond)->UseRealTime();

// The operations of one predict, counted on the empty context of the same layout.
void BM_KMeansOperations(benchmark::State& state)
{
  auto he = std::make_shared<EmptyContext>();
  he->init(HeConfigRequirement::insecure(static_cast<int>(state.range(0)), 1, 40, 20));
  KMeansBenchSetup s;
  kmInit(s, he);
  int64_t rotations = 0;
  int64_t outputTiles = 0;
  int levels = 0;
  for (auto _ : state) {
    EncryptedData outputs(*he);
    he->startOperationCountTrack();
    s.model->predict(outputs, *s.inputs);
    he->stopOperationCountTrack();
    rotations = he->getRunStats()->getOperationCount(RunStats::ROTATE);
    const auto out = outputs.getBatch(0).getItem(0);
    outputTiles = out->getNumUsedTiles();
    levels = s.model->getBaseChainIndex() - out->getChainIndex();
  }
  state.counters["rotations_per_output_tile"] = static_cast<double>(rotations) / static_cast<double>(outputTiles);
  state.counters["levels"] = levels;
}
BENCHMARK(BM_KMeansOperations)->ArgName("slots")->Arg(4096)->Arg(8192)->Iterations(1);

} // namespace
