// The two-party record-linkage protocol at scale: one full iteration (an equal field and a similarity
// group) between two managers of 10^4 records each at 16 bands of 4 hashes, with the time of every
// step, the package sizes and the elliptic-curve operations per second; and the thread scaling of
// the encrypt and key steps.
#include "er/config/RecordLinkageConfig.h"
#include "er/config/RecordLinkageRule.h"
#include "er/manager/RecordLinkageManager.h"
#include "er/package/RecordLinkagePackage.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using orvane::er::RecordLinkageConfig;
using orvane::er::RecordLinkageManager;
using orvane::er::RecordLinkagePackage;
using orvane::er::RecordLinkageRule;

constexpr int linkBands = 16;
constexpr int linkBandSize = 4;

// A resources directory with a small nickname table, made once.
void useLinkageResources()
{
  static const std::string dir = [] {
    const std::filesystem::path path = std::filesystem::temp_directory_path() / "orvane_bench_linkage";
    std::filesystem::create_directories(path / "er");
    std::ofstream(path / "er" / "nick_to_name.csv") << "nickname,name\nbob,robert\nbill,william\n";
    return path.string();
  }();
  setenv("ORVANE_RESOURCES_DIR", dir.c_str(), 1);
}

RecordLinkageConfig linkageConfig()
{
  RecordLinkageConfig config;
  config.setRecordsFields({"first", "last", "city", "year"}, "first");
  config.setNumBandsAndSizeBands(linkBands, linkBandSize);
  return config;
}

// equalAndSimilar: city equal, first and last similar (shingles of 3).
RecordLinkageRule linkageRule(const RecordLinkageConfig& config, bool withEqual)
{
  RecordLinkageRule rule(config);
  if (withEqual)
    rule.setField("city", orvane::er::RL_RULE_EQUAL);
  rule.setField("first", orvane::er::RL_RULE_SIMILAR, 1, 3);
  rule.setField("last", orvane::er::RL_RULE_SIMILAR, 1, 3);
  return rule;
}

std::string randomWord(std::mt19937& gen, int minLen, int maxLen)
{
  std::uniform_int_distribution<int> len(minLen, maxLen);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::string w(static_cast<std::size_t>(len(gen)), 'a');
  for (char& c : w)
    c = static_cast<char>(letter(gen));
  return w;
}

// Two parties' record texts: half of Q's records are P's with one letter changed.
struct LinkageRecords
{
  std::string p;
  std::string q;
};

const LinkageRecords& linkageRecords(int n)
{
  static std::map<int, LinkageRecords> made;
  auto it = made.find(n);
  if (it != made.end())
    return it->second;
  std::mt19937 gen(78);
  std::vector<std::string> cities;
  for (int i = 0; i < 100; ++i)
    cities.push_back(randomWord(gen, 5, 10));
  std::uniform_int_distribution<int> city(0, 99);
  std::uniform_int_distribution<int> year(1940, 2005);
  std::ostringstream p;
  std::ostringstream q;
  for (int i = 0; i < n; ++i) {
    std::string first = randomWord(gen, 4, 8);
    std::string last = randomWord(gen, 5, 10);
    const std::string where = cities[std::size_t(city(gen))];
    const int born = year(gen);
    p << first << "," << last << "," << where << "," << born << "\n";
    if (i % 2 == 0) {
      last[1] = last[1] == 'z' ? 'a' : static_cast<char>(last[1] + 1);
      q << first << "," << last << "," << where << "," << born << "\n";
    } else {
      q << randomWord(gen, 4, 8) << "," << randomWord(gen, 5, 10) << "," << cities[std::size_t(city(gen))] << ","
        << year(gen) << "\n";
    }
  }
  return made.emplace(n, LinkageRecords{p.str(), q.str()}).first->second;
}

std::unique_ptr<RecordLinkageManager> makeParty(const RecordLinkageConfig& config, const std::string& text)
{
  auto m = std::make_unique<RecordLinkageManager>(config);
  std::istringstream in(text);
  m->initRecordsFromStream(in, -1);
  return m;
}

RecordLinkagePackage wire(const RecordLinkagePackage& p, double& megabytes)
{
  std::stringstream s;
  p.save(s);
  megabytes += double(s.str().size()) / 1e6;
  RecordLinkagePackage res{RecordLinkageRule(RecordLinkageConfig())};
  res.load(s);
  return res;
}

double linkageSecondsSince(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One iteration of the full protocol between two managers of n records each; the counters give the
// time of every step (both parties), the bytes on the wire and the elliptic-curve operations (each
// encrypted value costs the map to the curve and a multiplication; each key step a multiplication).
void fullIteration(benchmark::State& state)
{
  const int n = int(state.range(0));
  useLinkageResources();
  const RecordLinkageConfig config = linkageConfig();
  const RecordLinkageRule rule = linkageRule(config, true);
  const LinkageRecords& records = linkageRecords(n);
  double tEncEq = 0, tKeyEq = 0, tMatchEq = 0, tEncSim = 0, tKeySim = 0, tMatchSim = 0, mb = 0, ecOps = 0;
  double similarPackageMb = 0;
  int matched = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto p = makeParty(config, records.p);
    auto q = makeParty(config, records.q);
    state.ResumeTiming();
    p->setCurrentRule(rule);
    q->setCurrentRule(rule);
    for (const bool equal : {true, false}) {
      auto t = std::chrono::steady_clock::now();
      RecordLinkagePackage a = equal ? p->encryptFieldsForEqualRule() : p->encryptFieldsForSimilarRule();
      RecordLinkagePackage b = equal ? q->encryptFieldsForEqualRule() : q->encryptFieldsForSimilarRule();
      (equal ? tEncEq : tEncSim) += linkageSecondsSince(t);
      std::size_t made = 0;
      for (const auto* pkg : {&a, &b})
        for (const auto& entry : pkg->getPointToRecords())
          made += entry.second.size();
      const double before = mb;
      a = wire(a, mb);
      if (!equal)
        similarPackageMb += mb - before;
      b = wire(b, mb);
      t = std::chrono::steady_clock::now();
      q->applySecretKeyToRecords(a);
      p->applySecretKeyToRecords(b);
      (equal ? tKeyEq : tKeySim) += linkageSecondsSince(t);
      ecOps += double(2 * made + a.getPointToRecords().size() + b.getPointToRecords().size());
      a = wire(a, mb);
      b = wire(b, mb);
      t = std::chrono::steady_clock::now();
      if (equal) {
        p->matchRecordsByEqualRule(a, b);
        q->matchRecordsByEqualRule(b, a);
      } else {
        p->matchRecordsBySimilarRule(a, b);
        q->matchRecordsBySimilarRule(b, a);
      }
      (equal ? tMatchEq : tMatchSim) += linkageSecondsSince(t);
    }
    matched = p->getNumMatchedRecords().first;
  }
  const double iters = double(state.iterations());
  state.counters["encrypt_equal_s"] = tEncEq / iters;
  state.counters["key_equal_s"] = tKeyEq / iters;
  state.counters["match_equal_s"] = tMatchEq / iters;
  state.counters["encrypt_similar_s"] = tEncSim / iters;
  state.counters["key_similar_s"] = tKeySim / iters;
  state.counters["match_similar_s"] = tMatchSim / iters;
  state.counters["wire_MB"] = mb / iters;
  state.counters["similar_package_MB"] = similarPackageMb / iters;
  state.counters["ec_ops_per_s"] = ecOps / (tEncEq + tKeyEq + tEncSim + tKeySim);
  state.counters["matched"] = matched;
  state.counters["threads"] = omp_get_max_threads();
}
BENCHMARK(fullIteration)
    ->Name("P-256 / bands=16x4 / RecordLinkageManager / full iteration (city equal, names similar) / records")
    ->Arg(10000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

constexpr int scalingRecords = 1000;

// The team sizes of the scaling rows.
void linkageThreadCounts(benchmark::internal::Benchmark* b)
{
  for (const int threads : {1, 2, 4, 8})
    b->Arg(threads);
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

// The similar phase's encrypt step of one party (scalingRecords x 16 points), or its key step on the
// other party's similar package (about as many points), on a given team size.
void stepScaling(benchmark::State& state, bool keyStep)
{
  const int threads = int(state.range(0));
  useLinkageResources();
  const RecordLinkageConfig config = linkageConfig();
  const RecordLinkageRule rule = linkageRule(config, false);
  auto q = makeParty(config, linkageRecords(scalingRecords).q);
  q->setCurrentRule(rule);
  const RecordLinkagePackage other = q->encryptFieldsForSimilarRule();
  const int saved = omp_get_max_threads();
  for (auto _ : state) {
    state.PauseTiming();
    auto p = makeParty(config, linkageRecords(scalingRecords).p);
    p->setCurrentRule(rule);
    if (keyStep)
      p->encryptFieldsForSimilarRule();
    RecordLinkagePackage package = other;
    omp_set_num_threads(threads);
    state.ResumeTiming();
    if (keyStep)
      p->applySecretKeyToRecords(package);
    else
      benchmark::DoNotOptimize(p->encryptFieldsForSimilarRule());
    state.PauseTiming();
    omp_set_num_threads(saved);
    state.ResumeTiming();
  }
  const int64_t items = keyStep ? int64_t(other.getPointToRecords().size()) : int64_t(scalingRecords) * linkBands;
  state.SetItemsProcessed(int64_t(state.iterations()) * items);
}
BENCHMARK_CAPTURE(stepScaling, encrypt, false)
    ->Name("P-256 / bands=16x4 / RecordLinkageManager / encryptFieldsForSimilarRule (1000 records) / threads")
    ->Apply(linkageThreadCounts);
BENCHMARK_CAPTURE(stepScaling, key, true)
    ->Name("P-256 / bands=16x4 / RecordLinkageManager / applySecretKeyToRecords (16000 points) / threads")
    ->Apply(linkageThreadCounts);

} // namespace
