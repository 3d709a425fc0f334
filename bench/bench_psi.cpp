// Benchmarks of the private set intersection for federated learning: two client parties of 2^16
// UIDs each (half of them shared), on "SEAL_CKKS" at 128-bit security with 16384 slots (n = 32768).
// The PSI context has depth 9 (a party's answers take 3 + log2 uidBits levels), the FL context
// depth 2 (unmasking takes one); neither holds rotation keys.
// - "Placement": constructing a party (the cuckoo placement of its UIDs and the dummies of the
//   empty bins); counters: the UIDs left without a bin and their fraction, the fraction that the
//   placement without moves over two candidates (which this class made before) places of the same
//   UIDs, and the layers the other party's answers take over its table.
// - "Insert/bits:B", "Indicators/bits:B" (counter: layers), "Rearrange/bits:B", "Product/bits:B":
//   one party's step each, for uid_bits 32 and 64.
// - "EndToEnd/bits:B": the whole flow without compaction for both parties (tables, answers,
//   rearrangements, products), in UIDs per second (both parties' UIDs).
// - "ThreeParties/uids:N/seal128:S": one whole run of three parties of N UIDs each (uid_bits 32;
//   a fifth of the UIDs held by all, a fifth by each pair): tables, six answers, six
//   rearrangements, three products, on the mockup (S = 0, 16384 slots) or on "SEAL_CKKS" at 128-bit
//   (S = 1); counters: the fraction of UIDs placed and of the intersection found, per party.
// - "Compaction/n:N": n = 16 on a 128-bit context with the deepest chain of 16384 slots (depth 19,
//   which serves n up to 16 after the two levels of the final indicator), and n = 16, 64, 256 on the
//   mockup (a 128-bit "SEAL_CKKS" context cannot hold their n + 3 levels); counters: levels used.
#include "ai/psi_federated_learning/AggregatorPsiManager.h"
#include "ai/psi_federated_learning/PsiMessage.h"
#include "ai/psi_federated_learning/RtsPsiManager.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace orvane;

constexpr int PSI_UIDS = 1 << 16;
constexpr int PSI_SLOTS = 16384;
const std::vector<uint64_t> PSI_SECRET = {0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL};

HeConfigRequirement psiRequirement(int depth, bool rotations)
{
  HeConfigRequirement req(PSI_SLOTS, depth, 40, 20);
  req.publicFunctions.conjugate = ConjugationSupport::FALSE;
  if (!rotations)
    req.publicFunctions.rotate = NO_ROTATIONS;
  return req;
}

// PsiBenchSetup holds the contexts and the two parties of one UID width, made once per process.
struct PsiBenchSetup
{
  std::shared_ptr<HeContext> psi;
  std::shared_ptr<HeContext> fl;
  std::vector<std::unique_ptr<RtsPsiManager>> parties;
  std::vector<std::vector<uint64_t>> uids;
};

// psiUids returns two lists of PSI_UIDS distinct UIDs below 2^bits sharing half of their UIDs.
std::vector<std::vector<uint64_t>> psiUids(int bits)
{
  std::mt19937_64 rng(bits);
  const uint64_t top = bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
  std::uniform_int_distribution<uint64_t> dist(1, top);
  std::set<uint64_t> taken;
  std::vector<uint64_t> all;
  while (static_cast<int>(all.size()) < PSI_UIDS * 3 / 2)
    if (const uint64_t u = dist(rng); taken.insert(u).second)
      all.push_back(u);
  std::vector<uint64_t> a(all.begin(), all.begin() + PSI_UIDS);
  std::vector<uint64_t> b(all.begin() + PSI_UIDS / 2, all.end());
  std::shuffle(b.begin(), b.end(), rng);
  return {a, b};
}

PsiBenchSetup& psiSetup(int bits)
{
  static std::map<int, PsiBenchSetup> setups;
  static std::shared_ptr<HeContext> psi;
  static std::shared_ptr<HeContext> fl;
  auto it = setups.find(bits);
  if (it != setups.end())
    return it->second;
  if (!psi) {
    psi = HeContext::create("SEAL_CKKS", psiRequirement(9, false));
    fl = HeContext::create("SEAL_CKKS", psiRequirement(2, false));
  }
  PsiBenchSetup& s = setups[bits];
  s.psi = psi;
  s.fl = fl;
  s.uids = psiUids(bits);
  for (int p = 0; p < 2; ++p)
    s.parties.push_back(std::make_unique<RtsPsiManager>(*psi, *fl, static_cast<uint8_t>(p + 1), s.uids[p],
                                                        DoubleTensor({PSI_UIDS, 1}), PSI_SECRET,
                                                        static_cast<uint8_t>(bits)));
  return s;
}

// psiLayers returns the number of layers of the answers of a party holding uids over a table of
// bins bins whose owner has site id owner (the layering, simulated in the clear).
int psiLayers(const RtsPsiManager& any, const std::vector<uint64_t>& uids, uint64_t bins, uint8_t owner)
{
  std::vector<uint64_t> perm;
  any.generateRandomPerm(perm, bins, owner);
  std::vector<uint64_t> pending(uids);
  std::sort(pending.begin(), pending.end());
  pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
  std::map<uint64_t, std::vector<uint64_t>> candidates;
  for (uint64_t u : pending)
    for (uint32_t i = 0; i < RtsPsiManager::NUM_HASH_FUNCTIONS; ++i)
      candidates[u].push_back(perm[RtsPsiManager::hash(u, i, bins)]);
  int layers = 0;
  std::vector<bool> used(bins);
  while (!pending.empty()) {
    std::fill(used.begin(), used.end(), false);
    std::vector<uint64_t> later;
    for (uint64_t u : pending) {
      const auto& c = candidates[u];
      if (std::any_of(c.begin(), c.end(), [&](uint64_t b) { return used[b]; })) {
        later.push_back(u);
        continue;
      }
      for (uint64_t b : c)
        used[b] = true;
    }
    ++layers;
    pending.swap(later);
  }
  return layers;
}

// psiGreedyPlaced returns the fraction of the distinct UIDs that a placement without moves (the
// first free of two candidates) puts into a table of bins bins.
double psiGreedyPlaced(const std::vector<uint64_t>& uids, uint64_t bins)
{
  std::vector<uint64_t> distinct(uids);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<bool> occupied(bins);
  std::size_t placed = 0;
  for (uint64_t u : distinct)
    for (uint32_t i = 0; i < 2; ++i)
      if (const uint64_t b = RtsPsiManager::hash(u, i, bins); !occupied[b]) {
        occupied[b] = true;
        ++placed;
        break;
      }
  return static_cast<double>(placed) / static_cast<double>(distinct.size());
}

void BM_PsiPlacement(benchmark::State& state)
{
  PsiBenchSetup& s = psiSetup(64);
  for (auto _ : state) {
    RtsPsiManager m(*s.psi, *s.fl, 1, s.uids[0], DoubleTensor({PSI_UIDS, 1}), PSI_SECRET, 64);
    benchmark::DoNotOptimize(m.getUidsMapping().data());
  }
  const auto& unplaced = s.parties[0]->getUninsertedUids();
  state.counters["uninserted"] = static_cast<double>(unplaced.size());
  state.counters["uninsertedFraction"] = static_cast<double>(unplaced.size()) / PSI_UIDS;
  state.counters["placedWithoutMoves"] = psiGreedyPlaced(s.uids[0], s.parties[0]->getTableSize());
  state.counters["layers"] = psiLayers(*s.parties[1], s.uids[1], s.parties[0]->getTableSize(), 1);
  state.counters["UIDs/s"] = benchmark::Counter(PSI_UIDS, benchmark::Counter::kIsIterationInvariantRate);
}

// PsiBenchCache holds party 0's masked table and party 1's answers over it for one width at a time
// (a 64-bit table of 2^16 UIDs takes about 3 GB).
struct PsiBenchCache
{
  int bits = 0;
  std::unique_ptr<PsiMessage> table;
  std::unique_ptr<PsiMessage> answer;
};

PsiBenchCache& psiCache(int bits)
{
  static PsiBenchCache cache;
  if (cache.bits != bits) {
    cache.table.reset();
    cache.answer.reset();
    cache.bits = bits;
  }
  return cache;
}

const PsiMessage& psiTable(int bits)
{
  PsiBenchCache& c = psiCache(bits);
  if (!c.table) {
    c.table = std::make_unique<PsiMessage>(*psiSetup(bits).psi);
    psiSetup(bits).parties[0]->insertToHash(*c.table);
  }
  return *c.table;
}

const PsiMessage& psiAnswer(int bits)
{
  PsiBenchCache& c = psiCache(bits);
  if (!c.answer) {
    const PsiMessage& table = psiTable(bits);
    c.answer = std::make_unique<PsiMessage>(*psiSetup(bits).psi);
    psiSetup(bits).parties[1]->generateIndicatorVector(1, *c.answer, table);
  }
  return *c.answer;
}

// psiDropCache frees the cached tensors.
void psiDropCache() { psiCache(-1); }

void BM_Insert(benchmark::State& state)
{
  const int bits = static_cast<int>(state.range(0));
  PsiBenchSetup& s = psiSetup(bits);
  psiDropCache();
  for (auto _ : state) {
    auto table = std::make_unique<PsiMessage>(*s.psi);
    s.parties[0]->insertToHash(*table);
    psiCache(bits).table = std::move(table);
  }
}

void BM_Indicators(benchmark::State& state)
{
  const int bits = static_cast<int>(state.range(0));
  PsiBenchSetup& s = psiSetup(bits);
  const PsiMessage& table = psiTable(bits);
  for (auto _ : state) {
    auto answer = std::make_unique<PsiMessage>(*s.psi);
    s.parties[1]->generateIndicatorVector(1, *answer, table);
    psiCache(bits).answer = std::move(answer);
  }
  state.counters["layers"] = psiLayers(*s.parties[1], s.uids[1], s.parties[0]->getTableSize(), 1);
  state.counters["levels"] = s.psi->getTopChainIndex() - psiAnswer(bits).getTensor().getChainIndex();
}

void BM_Rearrange(benchmark::State& state)
{
  const int bits = static_cast<int>(state.range(0));
  PsiBenchSetup& s = psiSetup(bits);
  const AggregatorPsiManager aggregator(*s.psi, *s.fl);
  const PsiMessage& answer = psiAnswer(bits);
  const PsiMessage mapping = s.parties[0]->getUidsMappingMessage();
  for (auto _ : state) {
    PsiMessage r(*s.fl);
    aggregator.rearrangeIndicatorVector(r, answer, mapping);
  }
}

void BM_Product(benchmark::State& state)
{
  const int bits = static_cast<int>(state.range(0));
  PsiBenchSetup& s = psiSetup(bits);
  PsiMessage r(*s.fl);
  AggregatorPsiManager(*s.psi, *s.fl)
      .rearrangeIndicatorVector(r, psiAnswer(bits), s.parties[0]->getUidsMappingMessage());
  const std::vector<PsiMessage> vectors = {r};
  CTileTensor fin(*s.fl);
  for (auto _ : state)
    s.parties[0]->multiplyIndicatorVectors(fin, {2}, vectors);
  state.counters["levels"] = s.fl->getTopChainIndex() - fin.getChainIndex();
  // The accuracy against the plain intersection.
  const std::vector<double> got = TTEncoder(*s.fl).decryptDecodeDouble(fin).getFlattened(true);
  const std::set<uint64_t> other(s.uids[1].begin(), s.uids[1].end());
  double worst = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const double exp = other.count(s.uids[0][i]) > 0 ? 1.0 : 0.0;
    worst = std::max(worst, std::abs(got[i] - exp));
  }
  state.counters["maxError"] = worst;
}

void BM_EndToEnd(benchmark::State& state)
{
  const int bits = static_cast<int>(state.range(0));
  PsiBenchSetup& s = psiSetup(bits);
  const AggregatorPsiManager aggregator(*s.psi, *s.fl);
  psiDropCache();
  // One direction after the other, so that one table is alive at a time.
  for (auto _ : state) {
    for (int o = 0; o < 2; ++o) {
      PsiMessage answer(*s.psi), r(*s.fl);
      CTileTensor fin(*s.fl);
      {
        PsiMessage table(*s.psi);
        s.parties[o]->insertToHash(table);
        s.parties[1 - o]->generateIndicatorVector(static_cast<uint8_t>(o + 1), answer, table);
      }
      aggregator.rearrangeIndicatorVector(r, answer, s.parties[o]->getUidsMappingMessage());
      s.parties[o]->multiplyIndicatorVectors(fin, {static_cast<uint8_t>(2 - o)}, {r});
    }
  }
  state.counters["UIDs/s"] = benchmark::Counter(2.0 * PSI_UIDS, benchmark::Counter::kIsIterationInvariantRate);
}

// BM_ThreeParties: range(0) = UIDs per party, range(1) = 1 for SEAL_CKKS at 128-bit, 0 for the
// mockup.
void BM_ThreeParties(benchmark::State& state)
{
  const int n = static_cast<int>(state.range(0));
  const bool seal = state.range(1) != 0;
  const std::shared_ptr<HeContext> psi =
      seal ? HeContext::create("SEAL_CKKS", psiRequirement(9, false))
           : HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(PSI_SLOTS, 9, 40, 20));
  const std::shared_ptr<HeContext> fl =
      seal ? HeContext::create("SEAL_CKKS", psiRequirement(3, false))
           : HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(PSI_SLOTS, 3, 40, 20));
  // A fifth held by all, a fifth by each pair (k, k + 1), the rest by one party.
  std::mt19937_64 rng(n);
  std::uniform_int_distribution<uint64_t> dist(1, (uint64_t(1) << 32) - 1);
  std::set<uint64_t> taken;
  const auto fresh = [&](int count) {
    std::vector<uint64_t> res;
    while (static_cast<int>(res.size()) < count)
      if (const uint64_t u = dist(rng); taken.insert(u).second)
        res.push_back(u);
    return res;
  };
  const std::vector<uint64_t> all = fresh(n / 5);
  std::vector<std::vector<uint64_t>> pairs, uids(3);
  for (int k = 0; k < 3; ++k)
    pairs.push_back(fresh(n / 10));
  for (int k = 0; k < 3; ++k) {
    uids[k] = all;
    uids[k].insert(uids[k].end(), pairs[k].begin(), pairs[k].end());
    uids[k].insert(uids[k].end(), pairs[(k + 2) % 3].begin(), pairs[(k + 2) % 3].end());
    const auto own = fresh(n - static_cast<int>(uids[k].size()));
    uids[k].insert(uids[k].end(), own.begin(), own.end());
    std::shuffle(uids[k].begin(), uids[k].end(), rng);
  }
  const AggregatorPsiManager aggregator(*psi, *fl);
  double placed = 0, found = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<RtsPsiManager>> parties;
    std::vector<PsiMessage> tables;
    for (int k = 0; k < 3; ++k) {
      parties.push_back(std::make_unique<RtsPsiManager>(*psi, *fl, static_cast<uint8_t>(k + 1), uids[k],
                                                        DoubleTensor({n, 1}), PSI_SECRET, 32));
      tables.emplace_back(*psi);
      parties[k]->insertToHash(tables.back());
    }
    placed = found = 0;
    for (int s = 0; s < 3; ++s) {
      std::vector<uint8_t> ids;
      std::vector<PsiMessage> rearranged;
      const PsiMessage mapping = parties[s]->getUidsMappingMessage();
      for (int j = 0; j < 3; ++j) {
        if (j == s)
          continue;
        PsiMessage answer(*psi);
        parties[j]->generateIndicatorVector(static_cast<uint8_t>(s + 1), answer, tables[s]);
        rearranged.emplace_back(*fl);
        aggregator.rearrangeIndicatorVector(rearranged.back(), answer, mapping);
        ids.push_back(static_cast<uint8_t>(j + 1));
      }
      CTileTensor fin(*fl);
      parties[s]->multiplyIndicatorVectors(fin, ids, rearranged);
      state.PauseTiming();
      placed += 1.0 - static_cast<double>(parties[s]->getUninsertedUids().size()) / n;
      for (double v : TTEncoder(*fl).decryptDecodeDouble(fin).getFlattened(true))
        found += v;
      state.ResumeTiming();
    }
  }
  state.counters["placedFraction"] = placed / 3;
  state.counters["foundFraction"] = found / (3.0 * static_cast<double>(all.size()));
}

// BM_Compaction: range(0) = n, range(1) = 1 for SEAL_CKKS at 128-bit (depth 19), 0 for the mockup.
void BM_Compaction(benchmark::State& state)
{
  const int n = static_cast<int>(state.range(0));
  const bool seal = state.range(1) != 0;
  const std::shared_ptr<HeContext> fl =
      seal ? HeContext::create("SEAL_CKKS", psiRequirement(19, true))
           : HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(PSI_SLOTS, n + 4, 40, 20));
  std::vector<uint64_t> uids(n);
  for (int i = 0; i < n; ++i)
    uids[i] = 1000 + i;
  DoubleTensor data({n, 8});
  data.initRandom(-1, 1, 0);
  const RtsPsiManager party(*fl, *fl, 1, uids, data, PSI_SECRET, 32);
  DoubleTensor ind({n, 1});
  std::mt19937 rng(n);
  std::vector<double> vals(n);
  for (double& v : vals)
    v = rng() % 2;
  ind.init(vals, true);
  // The final indicator two levels below the top, as the flow of two parties leaves it.
  CTileTensor indicator(*fl);
  TTEncoder(*fl).encodeEncrypt(indicator, AggregatorPsiManager::getRearrangedShape(*fl, n), ind,
                               fl->getTopChainIndex() - 2);
  CTileTensor out(*fl);
  for (auto _ : state)
    party.compaction(out, indicator);
  state.counters["levels"] = indicator.getChainIndex() - out.getChainIndex();
}

BENCHMARK(BM_PsiPlacement)->Name("Placement/uids:65536")->Unit(benchmark::kMillisecond)->Iterations(3);
// One width after the other, so that the cached tensors of one width are alive at a time.
BENCHMARK(BM_Insert)->Name("Insert")->ArgName("bits")->Arg(32)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Indicators)->Name("Indicators")->ArgName("bits")->Arg(32)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Rearrange)->Name("Rearrange")->ArgName("bits")->Arg(32)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Product)->Name("Product")->ArgName("bits")->Arg(32)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_EndToEnd)->Name("EndToEnd")->ArgName("bits")->Arg(32)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Insert)->Name("Insert")->ArgName("bits")->Arg(64)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Indicators)->Name("Indicators")->ArgName("bits")->Arg(64)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Rearrange)->Name("Rearrange")->ArgName("bits")->Arg(64)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Product)->Name("Product")->ArgName("bits")->Arg(64)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_EndToEnd)->Name("EndToEnd")->ArgName("bits")->Arg(64)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_ThreeParties)
    ->Name("ThreeParties")
    ->ArgNames({"uids", "seal128"})
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Args({100, 1})
    ->Args({1000, 1})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK(BM_Compaction)
    ->Name("Compaction")
    ->ArgNames({"n", "seal128"})
    ->Args({16, 1})
    ->Args({16, 0})
    ->Args({64, 0})
    ->Args({256, 0})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

} // namespace
