// Benchmarks of the whole bootstrap on the CKKS engine, real FFT path, through the test-only
// bootstrappable "SEAL_CKKS" context, depth 20, fractional 40 bits, integer 5 or 10 bits,
// 2^10..2^13 slots (2^14 with --benchmark_filter; its keys take several GB). EVERY ROW IS
// INSECURE: only this context bootstraps, at security level 0 with a sparse secret of 64
// non-zero coefficients; each row's label says so.
// - BM_Bootstrap/<slots>/<integer bits>/<threads>/<magnitude>: one bootstrap of a tile at chain
//   index 0 on 1 thread or on all (0); a fresh message every iteration and every repetition,
//   uniform in [-1, 1] (magnitude 0) or in [-M, M] with M = 2^(integer bits) - 1, the largest
//   whole value the integer precision holds (magnitude 1); with the key memory (relinearisation,
//   rotation and conjugation keys), the max and mean error in bits (-log2 of the error against
//   the encrypted values) over all iterations, and those bits plus log2 M (the error relative to
//   the largest value).
// - BM_Remod/<slots>: the modulus raising from chain index 0 to the top alone.
// The material is computed once per context below a fresh ORVANE_OUTPUT_DIR removed at exit.
#include "BootstrappableSealCkksContext.h"
#include "BootstrappingRequirement.h"
#include "ckks/GaloisKeys.h"
#include "ckks/RelinKeys.h"
#include "hebase/AbstractCiphertext.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "math/bootstrap/SealBootstrapEvaluator.h"

#include <benchmark/benchmark.h>
#include <omp.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace orvane;

// BsPipeOutputDir points ORVANE_OUTPUT_DIR at a fresh directory for the whole run.
struct BsPipeOutputDir
{
  std::string path;
  BsPipeOutputDir()
  {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane_bs_pipe_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr)
      path = tmpl;
    ::setenv("ORVANE_OUTPUT_DIR", path.c_str(), 1);
  }
  ~BsPipeOutputDir()
  {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// One context and evaluator per slot count and integer precision, the latest only (the keys of
// large rings take GBs).
struct BsPipeSetup
{
  std::shared_ptr<test_support::BootstrappableSealCkksContext> he;
  std::unique_ptr<SealBootstrapEvaluator> evaluator;
};

BsPipeSetup& bsPipeSetup(int slots, int integerBits, bool withEvaluator)
{
  static BsPipeOutputDir dir;
  static std::pair<int, int> key{0, 0};
  static BsPipeSetup setup;
  if (key != std::make_pair(slots, integerBits) || setup.he == nullptr) {
    setup.evaluator.reset();
    setup.he.reset();
    auto he = std::make_shared<test_support::BootstrappableSealCkksContext>();
    he->init(test_support::engineRequirement(slots, 20, 40, integerBits));
    setup.he = he;
    key = {slots, integerBits};
  }
  if (withEvaluator && setup.evaluator == nullptr) {
    BootstrapConfig config;
    config.storeEncMatrices = false;
    config.loadEncMatrices = false;
    setup.evaluator = std::make_unique<SealBootstrapEvaluator>(*setup.he, config);
  }
  return setup;
}

// bsPipeValues returns n values uniform in [-bound, bound], a new draw at every call (one
// generator for the whole run).
std::vector<double> bsPipeValues(int n, double bound = 1)
{
  static std::mt19937 rng(17);
  std::uniform_real_distribution<double> dist(-bound, bound);
  std::vector<double> v(static_cast<std::size_t>(n));
  for (double& x : v)
    x = dist(rng);
  return v;
}

void BM_Bootstrap(benchmark::State& state)
{
  const int slots = static_cast<int>(state.range(0));
  const int integerBits = static_cast<int>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  const double bound = state.range(3) == 0 ? 1.0 : std::ldexp(1.0, integerBits) - 1;
  BsPipeSetup& s = bsPipeSetup(slots, integerBits, true);
  const int savedThreads = omp_get_max_threads();
  if (threads > 0)
    omp_set_num_threads(threads);
  Encoder enc(*s.he);
  CTile c(*s.he);
  double maxErr = 0;
  double sumErr = 0;
  std::size_t count = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<double> v = bsPipeValues(slots, bound);
    enc.encodeEncrypt(c, v, 0);
    state.ResumeTiming();
    s.evaluator->bootstrap(c);
    state.PauseTiming();
    const std::vector<double> got = enc.decryptDecodeDouble(c);
    for (std::size_t i = 0; i < v.size(); ++i) {
      maxErr = std::max(maxErr, std::abs(got[i] - v[i]));
      sumErr += std::abs(got[i] - v[i]);
    }
    count += v.size();
    state.ResumeTiming();
  }
  omp_set_num_threads(savedThreads);
  state.counters["maxErrBits"] = -std::log2(maxErr);
  state.counters["meanErrBits"] = -std::log2(sumErr / static_cast<double>(count));
  state.counters["maxRelErrBits"] = -std::log2(maxErr / bound);
  state.counters["bound"] = bound;
  state.counters["keyBytes"] =
      static_cast<double>(s.he->getRelinKeys().key().byteSize() + s.he->getGalKeys().byteSize());
  state.counters["threads"] = threads > 0 ? threads : savedThreads;
  state.counters["chainIndex"] = c.getChainIndex();
  state.SetLabel("INSECURE: security level 0, sparse secret (test-only context)");
}

void BM_Remod(benchmark::State& state)
{
  const int slots = static_cast<int>(state.range(0));
  BsPipeSetup& s = bsPipeSetup(slots, 5, false);
  Encoder enc(*s.he);
  CTile low(*s.he);
  enc.encodeEncrypt(low, bsPipeValues(slots), 0);
  CTile c(*s.he);
  for (auto _ : state) {
    state.PauseTiming();
    c = low;
    state.ResumeTiming();
    c.getImpl().remod(s.he->getTopChainIndex());
  }
  state.SetLabel("INSECURE: security level 0, sparse secret (test-only context)");
}

void bootstrapArgs(benchmark::internal::Benchmark* b)
{
  for (int slots = 1 << 10; slots <= 1 << 14; slots *= 2)
    for (int integerBits : {5, 10})
      for (int threads : {1, 0})
        for (int magnitude : {0, 1})
          b->Args({slots, integerBits, threads, magnitude});
}

} // namespace

BENCHMARK(BM_Bootstrap)->Apply(bootstrapArgs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Remod)->RangeMultiplier(2)->Range(1 << 10, 1 << 14)->Unit(benchmark::kMillisecond);
