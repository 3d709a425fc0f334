// Predict time of a linear model under the process's memory limits. Under an address-space or
// data limit (RLIMIT_AS, RLIMIT_DATA) the engine's block pool maps its blocks itself, so that the
// room of the blocks it keeps can be given back; with neither it takes them from the allocator.
// Each row sets the limit to what the process maps plus 64 GiB (far from any use) before it builds
// the context, so that every block of the run takes the path the limit selects, and restores it
// afterwards:
// - BM_MemoryLimitPredict/limit:<0 none, 1 address space, 2 data>: one predict of 16384 samples
//   of 5 features on "SEAL_CKKS" at 16384 slots (insecure, depth 2), after one untimed predict:
//   the later calls of a session.
#include "ai/io/ModelIoEncoder.h"
#include "ai/logistic_regression/LogisticRegression.h"
#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "ai/profile/HeProfile.h"
#include "ckks/PolyPool.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/EncryptedData.h"
#include "math/tile/TTShape.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>
#include <sys/resource.h>

namespace {

using namespace orvane;

constexpr int MLB_SLOTS = 16384;
constexpr int MLB_SAMPLES = 16384;
constexpr int MLB_FEATURES = 5;

// MlbLimit sets one limit (none, RLIMIT_AS or RLIMIT_DATA) to what the process maps plus 64 GiB for
// its lifetime.
class MlbLimit
{
public:
  explicit MlbLimit(int kind) : resource(kind == 1 ? RLIMIT_AS : RLIMIT_DATA), active(kind != 0)
  {
    if (!active)
      return;
    getrlimit(resource, &saved);
    std::ifstream status("/proc/self/status");
    std::string line;
    rlim_t mappedKib = 0;
    while (std::getline(status, line))
      if (line.rfind("VmSize:", 0) == 0)
        mappedKib = std::stoull(line.substr(7));
    rlimit generous = saved;
    generous.rlim_cur = (mappedKib << 10) + (rlim_t(64) << 30);
    if (saved.rlim_max != RLIM_INFINITY && generous.rlim_cur > saved.rlim_max)
      generous.rlim_cur = saved.rlim_max;
    active = setrlimit(resource, &generous) == 0;
  }
  ~MlbLimit()
  {
    if (active)
      setrlimit(resource, &saved);
  }
  MlbLimit(const MlbLimit&) = delete;
  MlbLimit& operator=(const MlbLimit&) = delete;
  bool isActive() const { return active; }

private:
  int resource;
  bool active;
  rlimit saved{};
};

void BM_MemoryLimitPredict(benchmark::State& state)
{
  const int kind = static_cast<int>(state.range(0));
  // Blocks kept from earlier rows came by the other path: start from an empty pool.
  ckks::polyPoolRelease();
  const MlbLimit limit(kind);
  if (kind != 0 && !limit.isActive()) {
    state.SkipWithError("the hard limit leaves no room for the row's limit");
    return;
  }
  {
    const auto he = HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(MLB_SLOTS, 2, 40, 20));
    PlainModelHyperParams hp;
    hp.logisticRegressionActivation = LRActivationType::NONE;
    DoubleTensor w({MLB_FEATURES, 1, 1});
    w.initRandom(-1, 1, 0);
    LogisticRegressionPlain plain;
    plain.initFromTensor(hp, w, 0.5);
    LogisticRegression model(*he);
    model.encodeEncrypt(plain,
                        HeProfile::createForTest(he->getHeConfigRequirement(), TTShape({8, 1, MLB_SLOTS / 8}),
                                                 "DEFAULT", 2, true, false, NONE, he->getContextFileHeaderCode()));
    DoubleTensor samples({MLB_SAMPLES, MLB_FEATURES});
    samples.initRandom(-1, 1, 1);
    const ModelIoEncoder encoder(model);
    EncryptedData inputs(*he);
    encoder.encodeEncrypt(inputs, {std::make_shared<const DoubleTensor>(samples)});
    {
      EncryptedData warm(*he);
      model.predict(warm, inputs);
    }
    for (auto _ : state) {
      EncryptedData outputs(*he);
      model.predict(outputs, inputs);
      benchmark::DoNotOptimize(outputs);
    }
  }
  ckks::polyPoolRelease();
  state.SetItemsProcessed(state.iterations() * MLB_SAMPLES);
}
BENCHMARK(BM_MemoryLimitPredict)->ArgName("limit")->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
