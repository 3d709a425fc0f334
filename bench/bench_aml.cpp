// Benchmarks of the anti-money-laundering risk propagation.
//
// "Aml/fit": the encrypted training on "SEAL_CKKS" (128-bit security) of 4096 slots (ring degree
// 2^13) and 8192 slots (2^14): one risk input summed, then two propagation iterations (an even and
// an odd one), for n = 64, 256 and 1024 accounts on a sparse graph (5 transfers sent per account)
// and a dense one (every account sends to every other). The time is that of one fit; the counter
// "s/iteration" divides it by the two iterations. Counters per iteration, counted on an
// EmptyContext of the same slot count: "encodes" (plaintext encodings), "mults" (plaintext
// products of tiles), "levels" (chain indexes consumed: 1.5, an even iteration takes two).
// "Aml/plainFit": the plain training of the same graphs; "plainWBytes" is the memory of its n x n
// weight matrix.
#include "ai/aml/Aml.h"
#include "ai/aml/AmlPlain.h"
#include "ai/io/ModelIoEncoder.h"
#include "ai/profile/HeProfile.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/EncryptedData.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orvane;

constexpr int AML_BENCH_ITERATIONS = 2;
// An even and an odd iteration consume three chain indexes.
constexpr int AML_BENCH_DEPTH = 3;

struct AmlCase
{
  int slots;
  int accounts;
  bool dense;
};

// amlGraphCsv returns the transfers of a case: 5 random destinations per account, or all others.
std::string amlGraphCsv(int n, bool dense)
{
  std::mt19937 rng(17);
  std::uniform_int_distribution<int> amount(1, 10000);
  std::uniform_int_distribution<int> account(0, n - 1);
  std::ostringstream csv;
  for (int s = 0; s < n; ++s) {
    if (dense) {
      for (int d = 0; d < n; ++d)
        if (d != s)
          csv << s << ',' << d << ',' << amount(rng) << '\n';
    } else {
      for (int k = 0; k < 5; ++k)
        csv << s << ',' << account(rng) << ',' << amount(rng) << '\n';
    }
  }
  return csv.str();
}

// amlPlainModel returns the trainable plain model of a case, built once.
const AmlPlain& amlPlainModel(int n, bool dense)
{
  static std::map<std::pair<int, bool>, std::shared_ptr<AmlPlain>> models;
  auto& model = models[{n, dense}];
  if (!model) {
    PlainModelHyperParams hp;
    hp.trainable = true;
    hp.amlDelta = 0.3;
    hp.amlIterations = AML_BENCH_ITERATIONS;
    hp.numAccounts = n;
    model = std::make_shared<AmlPlain>();
    model->init(hp, {std::make_shared<std::istringstream>(amlGraphCsv(n, dense))}, {"graph.csv"});
  }
  return *model;
}

// amlInput returns one risk row [1, n, 1] in [0, 1).
DoubleTensor amlInput(int n)
{
  DoubleTensor r({1, n, 1});
  r.initRandom(0, 1, 0);
  return r;
}

// amlProfileFor returns an encrypted profile of the model on a context.
HeProfile amlProfileFor(const HeContext& he)
{
  const int slots = he.slotCount();
  const int f = Aml::squareRootNumSlotsFloor(slots);
  return HeProfile::createForTest(he.getHeConfigRequirement(), TTShape({slots / f, f, 1}), "Default", 2, true, false,
                                  NONE, he.getContextFileHeaderCode());
}

// amlSealContext returns the 128-bit context of a slot count, created once.
const HeContext& amlSealContext(int slots)
{
  static std::map<int, std::shared_ptr<HeContext>> contexts;
  auto& he = contexts[slots];
  if (!he) {
    // 30-bit scales keep the 4096-slot ring below its 128-bit modulus budget.
    HeConfigRequirement req(slots, AML_BENCH_DEPTH, slots == 4096 ? 30 : 40, 10);
    req.publicFunctions.conjugate = ConjugationSupport::FALSE;
    he = HeContext::create("SEAL_CKKS", req);
  }
  return *he;
}

// amlCounts sets the per-iteration counters of a case, counted on an EmptyContext.
void amlCounts(benchmark::State& state, const AmlCase& c)
{
  auto empty = std::make_shared<EmptyContext>();
  empty->init(HeConfigRequirement::insecure(c.slots, AML_BENCH_DEPTH, 30, 10));
  const AmlPlain& plain = amlPlainModel(c.accounts, c.dense);
  const auto model = std::dynamic_pointer_cast<Aml>(plain.getEmptyHeModel(*empty));
  model->encodeEncrypt(plain, amlProfileFor(*empty));
  EncryptedData data(*empty);
  ModelIoEncoder(*model).encodeEncrypt(data, {std::make_shared<const DoubleTensor>(amlInput(c.accounts))});
  empty->startOperationCountTrack();
  model->fit(data);
  empty->stopOperationCountTrack();
  const RunStats& stats = *empty->getRunStats();
  const double per = 1.0 / AML_BENCH_ITERATIONS;
  state.counters["encodes"] = static_cast<double>(stats.getOperationCount(RunStats::ENCODE)) * per;
  state.counters["mults"] = static_cast<double>(stats.getOperationCount(RunStats::MULTIPLY_PLAIN_RAW)) * per;
  state.counters["levels"] = (empty->getTopChainIndex() - model->getRisks()->getChainIndex()) * per;
}

void amlFit(benchmark::State& state, AmlCase c)
{
  const HeContext& he = amlSealContext(c.slots);
  const AmlPlain& plain = amlPlainModel(c.accounts, c.dense);
  const auto model = std::dynamic_pointer_cast<Aml>(plain.getEmptyHeModel(he));
  model->encodeEncrypt(plain, amlProfileFor(he));
  EncryptedData data(he);
  ModelIoEncoder(*model).encodeEncrypt(data, {std::make_shared<const DoubleTensor>(amlInput(c.accounts))});
  model->fit(data); // warm-up: the first run on a context pays its allocations
  for (auto _ : state)
    model->fit(data);
  state.counters["s/iteration"] = benchmark::Counter(static_cast<double>(state.iterations()) * AML_BENCH_ITERATIONS,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["threads"] = omp_get_max_threads();
  amlCounts(state, c);
}

void amlPlainFit(benchmark::State& state, int n, bool dense)
{
  AmlPlain plain(amlPlainModel(n, dense));
  const auto input = std::make_shared<const DoubleTensor>(amlInput(n));
  for (auto _ : state)
    plain.fit({input});
  state.counters["plainWBytes"] = static_cast<double>(n) * n * sizeof(double);
}

// The rows are registered at start-up, as the BENCHMARK macros do.
const bool amlRowsRegistered = [] {
  for (int n : {64, 256, 1024})
    for (bool dense : {false, true}) {
      const std::string graph = std::string(dense ? "dense" : "sparse") + " / accounts=" + std::to_string(n);
      for (int slots : {4096, 8192}) {
        const std::string name =
            "n=" + std::to_string(2 * slots) + " / slots=" + std::to_string(slots) + " / CKKS / Aml/fit / " + graph;
        benchmark::RegisterBenchmark(name.c_str(), amlFit, AmlCase{slots, n, dense})
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
      benchmark::RegisterBenchmark(("Aml/plainFit / " + graph).c_str(), amlPlainFit, n, dense)
          ->Unit(benchmark::kMillisecond);
    }
  return true;
}();

} // namespace
