// Throughput of the record-linkage building blocks: the map to the curve, the two scalar
// multiplications of the commutative encryption per thread count, MinHash band digests and
// record preprocessing.
#include "er/config/RecordLinkageConfig.h"
#include "er/crypto/Encryptor.h"
#include "er/crypto/HashToCurve.h"
#include "er/minhash/MinHash.h"
#include "er/preprocessing/Preprocessor.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <openssl/ec.h>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using orvane::er::Encryptor;
using orvane::er::Hash256;
using orvane::er::HashToCurve;
using orvane::er::MinHash;
using orvane::er::Preprocessor;
using orvane::er::RecordLinkageConfig;

// The two curve benchmarks and the encryption ones pass 1 and 1, because they start from
// ready-made digests and never build bands; the MinHash and preprocessing ones pass 16 bands of
// size 4.
RecordLinkageConfig benchConfig(int numBands, int sizeBands)
{
  RecordLinkageConfig config;
  config.setRecordsFields({"first", "last", "city"}, "first");
  config.setNumBandsAndSizeBands(numBands, sizeBands);
  return config;
}

// The fixed seed gives the same digests on every run, so timings compare like with like. Each byte
// takes one generator call and keeps its low 8 bits.
std::vector<Hash256> benchDigests(std::size_t count)
{
  std::mt19937 gen(1);
  std::vector<Hash256> res(count);
  for (Hash256& h : res)
    for (unsigned char& b : h.bytes)
      b = static_cast<unsigned char>(gen());
  return res;
}

// Per-thread rate: items per second divided by the team size.
void setRates(benchmark::State& state, int64_t itemsPerIteration, int threads)
{
  state.SetItemsProcessed(int64_t(state.iterations()) * itemsPerIteration);
  // kIsRate divides the value by the elapsed time. For example, 10 iterations of 1024 items on 4
  // threads give 2560 items per thread before that division; with ideal scaling the counter stays
  // level as threads are added.
  state.counters["per_thread"] =
      benchmark::Counter(double(state.iterations()) * double(itemsPerIteration) / threads, benchmark::Counter::kIsRate);
}

void hashToCurve(benchmark::State& state)
{
  const RecordLinkageConfig config = benchConfig(1, 1);
  const HashToCurve map(Encryptor::HASH_TO_CURVE_DST);
  // One point is allocated before the loop and overwritten by each call, which keeps its
  // allocation and release out of the timing.
  EC_POINT* point = EC_POINT_new(config.getEcGroup());
  const std::vector<Hash256> digests = benchDigests(256);
  std::size_t i = 0;
  for (auto _ : state) {
    // The index wraps around the 256 digests, so call 256 reuses digest 0 and the mean covers many
    // inputs rather than one.
    map.hashToCurve(config.getEcGroup(), point, digests[i++ % digests.size()].bytes, Encryptor::getThisThreadBN_CTX());
    benchmark::DoNotOptimize(point);
  }
  EC_POINT_free(point);
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(hashToCurve)->Name("P-256 / HashToCurve / hashToCurve")->Unit(benchmark::kMicrosecond);

// 1024 divides evenly by 1, 2, 4 and 8, so the static schedule gives equal shares, 128 items each
// on 8 threads.
constexpr int encryptBatch = 1024;

// The thread counts of the encryption rows.
void threadCounts(benchmark::internal::Benchmark* b)
{
  for (const int threads : {1, 2, 4, 8})
    b->Arg(threads);
  // Wall time is needed here: the default CPU time covers the main thread only and would miss the
  // work of the other OpenMP threads, inflating the rates.
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

void encryptSideA(benchmark::State& state)
{
  const int threads = int(state.range(0));
  const RecordLinkageConfig config = benchConfig(1, 1);
  const Encryptor enc(config);
  const std::vector<Hash256> digests = benchDigests(encryptBatch);
  for (auto _ : state) {
#pragma omp parallel for num_threads(threads) schedule(static)
    // All threads share one const Encryptor. The caller owns each returned point, so it is freed
    // at once, and that release is part of the measured time.
    for (int i = 0; i < encryptBatch; ++i)
      EC_POINT_free(enc.encryptHashSideA(digests[i]));
  }
  setRates(state, encryptBatch, threads);
}
BENCHMARK(encryptSideA)->Name("P-256 / Encryptor / encryptHashSideA (map and k·P) / threads")->Apply(threadCounts);

void encryptSideB(benchmark::State& state)
{
  const int threads = int(state.range(0));
  const RecordLinkageConfig config = benchConfig(1, 1);
  const Encryptor enc(config);
  std::vector<EC_POINT*> points;
  // Side A's output serves as input for side B and is prepared before timing starts. The vector
  // holds raw pointers, so they must be freed by hand after the loop.
  for (const Hash256& h : benchDigests(encryptBatch))
    points.push_back(enc.encryptHashSideA(h));
  for (auto _ : state) {
#pragma omp parallel for num_threads(threads) schedule(static)
    // Each index goes to one thread, so no two threads work on the same point.
    for (int i = 0; i < encryptBatch; ++i)
      enc.encryptPointSideB(points[i]);
  }
  for (EC_POINT* p : points)
    EC_POINT_free(p);
  setRates(state, encryptBatch, threads);
}
BENCHMARK(encryptSideB)->Name("P-256 / Encryptor / encryptPointSideB (k·P) / threads")->Apply(threadCounts);

void minHashBands(benchmark::State& state)
{
  const int weight = int(state.range(0));
  const RecordLinkageConfig config = benchConfig(16, 4);
  const MinHash minHash(config);
  std::vector<std::string> shingles;
  // Weight 2 and i = 3 give "2_sh3_0_0": the 20 shingles are distinct and share one weight prefix.
  for (int i = 0; i < 20; ++i)
    shingles.push_back(std::to_string(weight) + "_sh" + std::to_string(i) + "_0_0");
  for (auto _ : state)
    benchmark::DoNotOptimize(minHash.genBandHashes(shingles));
  // One item is a whole set of 20 shingles, not a single shingle.
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(minHashBands)
    ->Name("shingles=20 / bands=16x4 / MinHash / genBandHashes / weight")
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Unit(benchmark::kMicrosecond);

// A resources directory with a small nickname table for the preprocessor, made once.
std::string benchResourcesDir()
{
  // The static initializer runs once per process. The temporary stream closes at the end of its
  // statement, so the table is fully written before the path is returned.
  static const std::string dir = [] {
    const std::filesystem::path path = std::filesystem::temp_directory_path() / "orvane_bench_er";
    std::filesystem::create_directories(path / "er");
    std::ofstream(path / "er" / "nick_to_name.csv") << "nickname,name\nbob,robert\nbill,william\n";
    return path.string();
  }();
  return dir;
}

void preprocess(benchmark::State& state)
{
  const int records = int(state.range(0));
  // Names and cities outside ASCII (Latin with accents, Greek, Cyrillic, Chinese) take the code-point
  // tables of cleaning; ASCII takes none.
  const bool otherScripts = state.range(1) != 0;
  // Set before the config and the Preprocessor are built, so the variable is in place for either;
  // the final 1 replaces a value already in the environment.
  setenv("ORVANE_RESOURCES_DIR", benchResourcesDir().c_str(), 1);
  const RecordLinkageConfig config = benchConfig(16, 4);
  std::ostringstream text;
  for (int i = 0; i < records; ++i) {
    // Row 0 in ASCII is " Bob,Lee-0,  New York." and row 1 is " "Smith, Mary-Ann",Lee-1,  New
    // York."; the quoted comma belongs to the name, so rows keep the three fields of benchConfig.
    // Bob also occurs in the nickname table.
    if (otherScripts)
      text << (i % 2 == 0 ? " \"M\u00dcLLER, Zo\u00eb\"" : " \u03a3\u03c4\u03ac\u03b8\u03b7\u03c2")
           << ",\u0418\u0432\u0430\u043d\u043e\u0432\u0430-" << i << ",  \u4e0a\u6d77\u5e02.\n";
    else
      text << (i % 7 == 0 ? " Bob" : " \"Smith, Mary-Ann\"") << ",Lee-" << i << ",  New York.\n";
  }
  const std::string csv = text.str();
  for (auto _ : state) {
    // A new Preprocessor and stream per iteration keep records from carrying over; their
    // construction, including the copy of the text, is timed too.
    Preprocessor p(config);
    std::istringstream in(csv);
    p.initFromStream(in);
    benchmark::DoNotOptimize(p.getNumRecords());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * records);
}
BENCHMARK(preprocess)
    ->Name("fields=3 / Preprocessor / initFromStream / records,non-ASCII")
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond);

} // namespace
