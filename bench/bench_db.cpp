// Benchmarks of the encrypted table on "SEAL_CKKS" with 8192 slots (n = 16384, 128-bit security,
// depth 7):
// - "Query": count and conditional sum (IS_EQUAL, IS_GREATER) on an 8- and a 16-bit column, over 1
//   and 8 field rows, with oneSlotRes off and on; counters: the levels the result consumed
//   ("depth") and the ciphertext products per query on the empty context ("ctMults").
// - "Scaling": the 8-field-row conditional sum (16 bits, IS_GREATER) on 1, 2, 4 and 8 OpenMP
//   threads, and "PlainThreads": the same comparisons and products run by as many std::threads,
//   each taking a contiguous share of the field rows, the reference for the loop's scaling.
// - "CsvLoad": reading and encrypting a CSV file of four field rows (id:NUM, age:HYBRID_BITWISE;8,
//   score:NUM), in rows per second.
// The tables are encrypted once per process; the 1-field-row and oneSlotRes tables share the
// ciphertexts of the first one.
#include "db/field/Field.h"
#include "db/table/Table.h"
#include "hebase/CTile.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace orvane;

constexpr int DB_SLOTS = 8192;
constexpr int DB_DEPTH = 7;
constexpr int DB_MAX_ROWS = 8;

HeConfigRequirement dbBenchRequirement()
{
  HeConfigRequirement req(DB_SLOTS, DB_DEPTH, 40, 20);
  req.publicFunctions.conjugate = ConjugationSupport::FALSE;
  return req;
}

// dbColumns: an 8-bit and a 16-bit integer column and a real column.
void dbAddColumns(Table& t)
{
  t.addEmptyBitwiseColumn("x8", HYBRID_BITWISE, 8);
  t.addEmptyBitwiseColumn("x16", HYBRID_BITWISE, 16);
  t.addEmptyColumn("v", NUM);
}

// dbFillTable encrypts numRows full field rows of random values.
void dbFillTable(Table& t, int numRows)
{
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> bit(0, 1);
  std::uniform_real_distribution<double> val(-10, 10);
  for (int r = 0; r < numRows; ++r) {
    std::vector<std::vector<std::vector<double>>> batch(3);
    for (int c = 0; c < 2; ++c) {
      batch[c].assign(c == 0 ? 8 : 16, std::vector<double>(DB_SLOTS));
      for (auto& list : batch[c])
        for (double& b : list)
          b = bit(rng);
    }
    batch[2].assign(1, std::vector<double>(DB_SLOTS));
    for (double& v : batch[2][0])
      v = val(rng);
    t.encryptAndAddline(batch, DB_SLOTS);
  }
}

// dbView returns a field sharing f's ciphertexts.
Field dbView(const Field& f)
{
  std::vector<CTile> tiles;
  for (const CTile& t : f.getTiles()) {
    CTile v(t.getHeContext());
    v.setImpl(t.getImplPtr());
    tiles.push_back(std::move(v));
  }
  return Field(f.getHeContext(), std::move(tiles), f.getMask(), f.getType());
}

// dbShare fills t with the first numRows field rows of src, sharing their ciphertexts.
void dbShare(Table& t, const Table& src, int numRows)
{
  dbAddColumns(t);
  for (int r = 0; r < numRows; ++r)
    t.addFieldRow({dbView(src.getField("x8", r)), dbView(src.getField("x16", r)), dbView(src.getField("v", r))},
                  DB_SLOTS);
}

struct DbBenchState
{
  std::shared_ptr<HeContext> he;
  // tables[rows == 8][oneSlotRes]
  std::unique_ptr<Table> tables[2][2];
};

DbBenchState& dbState()
{
  static DbBenchState s = [] {
    DbBenchState st;
    st.he = HeContext::create("SEAL_CKKS", dbBenchRequirement());
    st.tables[1][0] = std::make_unique<Table>(*st.he, false);
    dbAddColumns(*st.tables[1][0]);
    dbFillTable(*st.tables[1][0], DB_MAX_ROWS);
    for (int big : {0, 1})
      for (int one : {0, 1})
        if (!st.tables[big][one]) {
          st.tables[big][one] = std::make_unique<Table>(*st.he, one == 1);
          dbShare(*st.tables[big][one], *st.tables[1][0], big ? DB_MAX_ROWS : 1);
        }
    return st;
  }();
  return s;
}

// dbCtMults returns the ciphertext products of the query on the empty context.
double dbCtMults(int bits, int numRows, bool oneSlotRes, ComparisonType ct, bool sum)
{
  auto he = std::make_shared<EmptyContext>();
  he->init(HeConfigRequirement::insecure(16, 20, 40, 10));
  Table t(*he, oneSlotRes);
  t.addEmptyBitwiseColumn("x", HYBRID_BITWISE, bits);
  t.addEmptyColumn("v", NUM);
  for (int r = 0; r < numRows; ++r)
    t.encryptAndAddline({std::vector<std::vector<double>>(bits, std::vector<double>(16)), {std::vector<double>(16)}},
                        16);
  const Field value = t.createCompareValue(1, bits);
  he->startOperationCountTrack();
  if (sum)
    t.sumQuery("v", "x", value, ct);
  else
    t.countQuery("x", value, ct);
  const RunStats& stats = *he->getRunStats();
  return static_cast<double>(stats.getOperationCount(RunStats::MULTIPLY_RAW) +
                             stats.getOperationCount(RunStats::SQUARE_RAW));
}

void dbQuery(benchmark::State& state, int bits, int numRows, bool oneSlotRes, ComparisonType ct, bool sum)
{
  DbBenchState& s = dbState();
  const Table& t = *s.tables[numRows == DB_MAX_ROWS][oneSlotRes];
  const std::string col = bits == 8 ? "x8" : "x16";
  const Field value = t.createCompareValue(5, col);
  const auto run = [&] { return sum ? t.sumQuery("v", col, value, ct) : t.countQuery(col, value, ct); };
  const Field warm = run();
  for (auto _ : state)
    benchmark::DoNotOptimize(run());
  state.counters["depth"] = s.he->getTopChainIndex() - warm.getTiles()[0].getChainIndex();
  state.counters["ctMults"] = dbCtMults(bits, numRows, oneSlotRes, ct, sum);
  state.counters["threads"] = omp_get_max_threads();
}

// dbScaling times the 8-row conditional sum on state.range(0) OpenMP threads.
void dbScaling(benchmark::State& state)
{
  const Table& t = *dbState().tables[1][0];
  const Field value = t.createCompareValue(5, "x16");
  const int saved = omp_get_max_threads();
  omp_set_num_threads(static_cast<int>(state.range(0)));
  benchmark::DoNotOptimize(t.sumQuery("v", "x16", value, IS_GREATER));
  for (auto _ : state)
    benchmark::DoNotOptimize(t.sumQuery("v", "x16", value, IS_GREATER));
  omp_set_num_threads(saved);
  state.counters["threads"] = static_cast<double>(state.range(0));
}

// dbPlainThreads runs the same comparisons and products on state.range(0) std::threads.
void dbPlainThreads(benchmark::State& state)
{
  const Table& t = *dbState().tables[1][0];
  const Field value = t.createCompareValue(5, "x16");
  const int threads = static_cast<int>(state.range(0));
  const auto run = [&] {
    std::vector<std::thread> workers;
    for (int w = 0; w < threads; ++w)
      workers.emplace_back([&, w] {
        for (int r = w * DB_MAX_ROWS / threads; r < (w + 1) * DB_MAX_ROWS / threads; ++r) {
          const Field ind = t.getField("x16", r).createIndicator(value, true, IS_GREATER, false);
          benchmark::DoNotOptimize(t.getField("v", r).multByIndicatorsAndMutate(ind));
        }
      });
    for (std::thread& w : workers)
      w.join();
  };
  run();
  for (auto _ : state)
    run();
  state.counters["threads"] = threads;
}

void dbCsvLoad(benchmark::State& state)
{
  const HeContext& he = *dbState().he;
  const int numRows = 4 * DB_SLOTS;
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> age(0, 120);
  std::ostringstream csv;
  csv << "id:NUM,age:HYBRID_BITWISE;8,score:NUM\n";
  for (int i = 0; i < numRows; ++i)
    csv << i << ',' << age(rng) << ',' << (age(rng) / 8.0) << '\n';
  const std::string text = csv.str();
  for (auto _ : state) {
    std::istringstream in(text);
    benchmark::DoNotOptimize(Table(he, in));
  }
  state.SetItemsProcessed(state.iterations() * numRows);
}

// The rows are registered at start-up, as the BENCHMARK macros do.
const bool dbRowsRegistered = [] {
  const std::string prefix = "n=16384 / depth=7 / CKKS / Table / ";
  for (int bits : {8, 16})
    for (int rows : {1, DB_MAX_ROWS})
      for (bool one : {false, true})
        for (ComparisonType ct : {IS_EQUAL, IS_GREATER})
          for (bool sum : {false, true}) {
            const std::string name = prefix + "Query / bits=" + std::to_string(bits) +
                                     " / fieldRows=" + std::to_string(rows) + " / oneSlotRes=" + (one ? "1" : "0") +
                                     " / " + (ct == IS_EQUAL ? "IS_EQUAL" : "IS_GREATER") + " / " +
                                     (sum ? "sum" : "count");
            benchmark::RegisterBenchmark(name.c_str(), dbQuery, bits, rows, one, ct, sum)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
          }
  for (const auto& [name, fn] : {std::make_pair("Scaling", dbScaling), std::make_pair("PlainThreads", dbPlainThreads)})
    benchmark::RegisterBenchmark((prefix + name + " / bits=16 / fieldRows=8 / IS_GREATER / sum").c_str(), fn)
        ->ArgsProduct({{1, 2, 4, 8}})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  benchmark::RegisterBenchmark((prefix + "CsvLoad / fieldRows=4").c_str(), dbCsvLoad)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  return true;
}();

} // namespace
