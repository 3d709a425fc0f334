// Benchmarks of the encrypted statistics on "SEAL_CKKS" at 128-bit security, one chunk added per
// iteration (the time is the time per chunk):
// - "Heatmap" (4 and 8 columns) and "SimpleStats" (4 columns) on 8192 slots (n = 16384);
// - "Histogram" of one column, 5 and 20 bins between the metadata's limits: at its default
//   (grep 3, frep 1), whose depth needs 16384 slots (n = 32768), and with grep 1, frep 1 on 8192
//   slots;
// each over chunks of 8192 and 65536 rows. Counters: "depth", the chain indexes the result
// consumed, and "rowTiles", the ciphertexts per column of the chunk. Every context is as deep as
// the statistic needs (getRequiredDepth, on the mockup context first).
#include "ai/statistic/AnalysisData.h"
#include "ai/statistic/AnalysisDataPlain.h"
#include "ai/statistic/Heatmap.h"
#include "ai/statistic/HeatmapOutput.h"
#include "ai/statistic/Histogram.h"
#include "ai/statistic/HistogramOutput.h"
#include "ai/statistic/SimpleStats.h"
#include "ai/statistic/SimpleStatsOutput.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <omp.h>

#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace orvane;
using nlohmann::json;

enum class StatKind
{
  HEATMAP,
  SIMPLE_STATS,
  HISTOGRAM,
};

struct StatCase
{
  StatKind kind;
  int slots;
  int columns;
  int rows;
  int bins;
  int gRep;
  int fRep;
};

// statPlain returns a table of random values in [-10, 10).
AnalysisDataPlain statPlain(int rows, int columns)
{
  std::mt19937 rng(13);
  std::uniform_real_distribution<double> val(-10, 10);
  std::ostringstream csv;
  for (int c = 0; c < columns; ++c)
    csv << (c ? "," : "") << "c" << c;
  csv << '\n';
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c)
      csv << (c ? "," : "") << val(rng);
    csv << '\n';
  }
  std::istringstream in(csv.str());
  return AnalysisDataPlain(in, true);
}

// statMake returns the statistic of a case on he.
std::shared_ptr<Statistic> statMake(const HeContext& he, const StatCase& c)
{
  switch (c.kind) {
  case StatKind::HEATMAP: return std::make_shared<Heatmap>(he);
  case StatKind::SIMPLE_STATS: return std::make_shared<SimpleStats>(he);
  case StatKind::HISTOGRAM: {
    auto h = std::make_shared<Histogram>(he);
    h->init(json{{"bins", c.bins}, {"grep", c.gRep}, {"frep", c.fRep}});
    return h;
  }
  }
  return nullptr;
}

// statResultChainIndex returns the chain index of the statistic's result.
int statResultChainIndex(const Statistic& s)
{
  const auto out = s.compute();
  if (auto h = std::dynamic_pointer_cast<HistogramOutput>(out))
    return h->getHistograms().at(0).getBinCounts().getChainIndex();
  if (auto h = std::dynamic_pointer_cast<HeatmapOutput>(out))
    return h->getCovarianceTiles().begin()->second.getChainIndex();
  return std::dynamic_pointer_cast<SimpleStatsOutput>(out)->getFourthMomentTiles().at(0).getChainIndex();
}

// statDepth returns the levels a case needs (getRequiredDepth), on a mockup context of 16 slots.
int statDepth(const StatCase& c)
{
  auto he = HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(16, 40, 40, 10));
  AnalysisData data(*he);
  data.encodeEncrypt(statPlain(37, c.columns));
  return statMake(*he, c)->getRequiredDepth(data.getMetadata());
}

// statContext returns the 128-bit context of a number of slots and a depth, created once.
const HeContext& statContext(int slots, int depth)
{
  static std::map<std::pair<int, int>, std::shared_ptr<HeContext>> contexts;
  auto& he = contexts[{slots, depth}];
  if (!he) {
    // 30-bit scales keep the 8192-slot rings below their 128-bit modulus budget.
    HeConfigRequirement req(slots, depth, slots == 8192 ? 30 : 40, 10);
    req.publicFunctions.conjugate = ConjugationSupport::FALSE;
    he = HeContext::create("SEAL_CKKS", req);
  }
  return *he;
}

// statData returns the encrypted chunk of a case, encrypted once.
const AnalysisData& statData(const HeContext& he, int rows, int columns)
{
  static std::map<std::tuple<const HeContext*, int, int>, std::unique_ptr<AnalysisData>> chunks;
  auto& data = chunks[{&he, rows, columns}];
  if (!data) {
    data = std::make_unique<AnalysisData>(he);
    data->encodeEncrypt(statPlain(rows, columns));
  }
  return *data;
}

void statAddChunk(benchmark::State& state, StatCase c)
{
  const int depth = statDepth(c);
  const HeContext& he = statContext(c.slots, depth);
  const AnalysisData& data = statData(he, c.rows, c.columns);
  // A statistic takes each chunk once: every run adds the chunk to a new one.
  auto s = statMake(he, c);
  s->setMetadata(data.getMetadata());
  s->addData(data); // warm-up: the first run on a context pays its allocations
  for (auto _ : state) {
    state.PauseTiming();
    s = statMake(he, c);
    s->setMetadata(data.getMetadata());
    state.ResumeTiming();
    s->addData(data);
  }
  state.counters["depth"] = he.getTopChainIndex() - statResultChainIndex(*s);
  state.counters["rowTiles"] = (c.rows + c.slots - 1) / c.slots;
  state.counters["threads"] = omp_get_max_threads();
}

// The rows are registered at start-up, as the BENCHMARK macros do.
const bool statRowsRegistered = [] {
  std::vector<std::pair<std::string, StatCase>> cases;
  for (int rows : {8192, 65536}) {
    const std::string r = " / rows=" + std::to_string(rows);
    const std::string n13 = "n=16384 / slots=8192 / CKKS / ";
    for (int columns : {4, 8})
      cases.push_back({n13 + "Heatmap / columns=" + std::to_string(columns) + r,
                       {StatKind::HEATMAP, 8192, columns, rows, 0, 0, 0}});
    cases.push_back({n13 + "SimpleStats / columns=4" + r, {StatKind::SIMPLE_STATS, 8192, 4, rows, 0, 0, 0}});
    for (int bins : {5, 20}) {
      const std::string b = " / bins=" + std::to_string(bins);
      cases.push_back({"n=32768 / slots=16384 / CKKS / Histogram / grep=3 / frep=1" + b + r,
                       {StatKind::HISTOGRAM, 16384, 1, rows, bins, 3, 1}});
      cases.push_back({n13 + "Histogram / grep=1 / frep=1" + b + r, {StatKind::HISTOGRAM, 8192, 1, rows, bins, 1, 1}});
    }
  }
  for (const auto& [name, c] : cases)
    benchmark::RegisterBenchmark(name.c_str(), statAddChunk, c)->Unit(benchmark::kMillisecond)->UseRealTime();
  return true;
}();

} // namespace
