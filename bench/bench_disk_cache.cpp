// Benchmarks of the disk ciphertext cache and the cache hub on 8192-slot SEAL_CKKS tiles
// (ring 16384, two primes below the top one: about 0.8 MB per saved tile).
//   - background writes of a batch of tiles through the cache (its pool of four writer threads):
//     the caller's time to start them, and the batch's throughput until every file is complete;
//     as references outside the cache, the same 64 files written with one thread per tile and
//     with pools of 1, 2 and 4 writer threads;
//   - read-back latency of one tile from its file (in the page cache), and of a tile whose write
//     is still in flight (a copy from memory);
//   - a hub fetch into a memory cache, alone and while the disk cache is reading the same id:
//     the hub then polls every 100 ms, so the fetch costs at least one polling step.
// Figures depend on the machine's load: other programs on it share cores and the disk.

#include "circuit/cache/CacheHub.h"
#include "circuit/cache/CtxtCacheDisk.h"
#include "circuit/cache/CtxtCacheMem.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/utils/FileUtils.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace orvane;
using namespace orvane::circuit;

namespace {

constexpr int DISK_BENCH_SLOTS = 8192;
constexpr double DISK_BENCH_MB = 1024.0 * 1024.0;

// Returns the 8192-slot context of the benchmarks. Made once.
const HeContext& diskBenchContext()
{
  static const std::shared_ptr<HeContext> he =
      HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(DISK_BENCH_SLOTS, 2, 40, 20));
  return *he;
}

// Returns an encrypted tile of the context. Made once.
const std::shared_ptr<CTile>& diskBenchTile()
{
  static const std::shared_ptr<CTile> tile = [] {
    const HeContext& he = diskBenchContext();
    std::vector<double> vals(DISK_BENCH_SLOTS);
    for (int k = 0; k < DISK_BENCH_SLOTS; ++k)
      vals[k] = 1e-3 * (k % 1000);
    auto t = std::make_shared<CTile>(he);
    Encoder(he).encodeEncrypt(*t, vals);
    return t;
  }();
  return tile;
}

// DiskBenchDir is a fresh temporary directory, removed with its files; below ORVANE_TEMP_DIR,
// which is pointed at the system's temporary directory when it is not set.
class DiskBenchDir
{
public:
  DiskBenchDir() : path(makeDir()) {}
  ~DiskBenchDir() { FileUtils::removeDir(path); }
  DiskBenchDir(const DiskBenchDir&) = delete;
  DiskBenchDir& operator=(const DiskBenchDir&) = delete;
  const std::string path;

private:
  static std::string makeDir()
  {
    const char* base = std::getenv("ORVANE_TEMP_DIR");
    if (base == nullptr || *base == '\0')
      ::setenv("ORVANE_TEMP_DIR", (std::filesystem::temp_directory_path() / "orvane_tmp").c_str(), 1);
    return FileUtils::createUniqueTempDir();
  }
};

// Writes a batch of range(0) tiles through the cache, one thread per tile; reports the caller's
// time to start them and the throughput until every file is complete.
void BM_DiskCacheWriteBatch(benchmark::State& state)
{
  const int tiles = static_cast<int>(state.range(0));
  const std::shared_ptr<CTile>& tile = diskBenchTile();
  double startSeconds = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<DiskBenchDir>();
    auto cache = std::make_unique<CtxtCacheDisk>(diskBenchContext(), dir->path);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < tiles; ++i)
      cache->setByIdShare(static_cast<uint64_t>(i), tile);
    startSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cache->waitAllWritesFinish();
    state.PauseTiming();
    bytes += cache->getMemoryUsed();
    cache.reset();
    dir.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(bytes);
  state.counters["MB_per_s"] =
      benchmark::Counter(static_cast<double>(bytes) / DISK_BENCH_MB, benchmark::Counter::kIsRate);
  state.counters["start_us_per_tile"] = 1e6 * startSeconds / (static_cast<double>(state.iterations()) * tiles);
  state.counters["tile_MB"] =
      static_cast<double>(bytes) / (static_cast<double>(state.iterations()) * tiles) / DISK_BENCH_MB;
}
BENCHMARK(BM_DiskCacheWriteBatch)->Arg(8)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: 64 files written with one thread per tile, the threads started one after the other
// (the caller's time to start them is reported, as for the cache).
void BM_DiskCacheThreadPerTileReference(benchmark::State& state)
{
  constexpr int tiles = 64;
  const std::shared_ptr<CTile>& tile = diskBenchTile();
  int64_t bytes = 0;
  double startSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<DiskBenchDir>();
    state.ResumeTiming();
    std::atomic<int64_t> written{0};
    std::vector<std::thread> threads;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < tiles; ++i)
      threads.emplace_back([&, i] {
        std::ofstream out = FileUtils::openOfstream(dir->path + "/tile" + std::to_string(i), std::ios::binary,
                                                    std::ios::badbit | std::ios::failbit);
        written += tile->save(out);
      });
    startSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (std::thread& t : threads)
      t.join();
    state.PauseTiming();
    bytes += written;
    dir.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(bytes);
  state.counters["MB_per_s"] =
      benchmark::Counter(static_cast<double>(bytes) / DISK_BENCH_MB, benchmark::Counter::kIsRate);
  state.counters["start_us_per_tile"] = 1e6 * startSeconds / (static_cast<double>(state.iterations()) * tiles);
}
BENCHMARK(BM_DiskCacheThreadPerTileReference)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: the same files written by range(0) writer threads sharing a batch of 64 tiles.
void BM_DiskCacheWriterPoolReference(benchmark::State& state)
{
  const int writers = static_cast<int>(state.range(0));
  constexpr int tiles = 64;
  const std::shared_ptr<CTile>& tile = diskBenchTile();
  int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<DiskBenchDir>();
    state.ResumeTiming();
    std::atomic<int> next{0};
    std::atomic<int64_t> written{0};
    std::vector<std::thread> pool;
    for (int w = 0; w < writers; ++w)
      pool.emplace_back([&] {
        for (int i = next++; i < tiles; i = next++) {
          std::ofstream out = FileUtils::openOfstream(dir->path + "/tile" + std::to_string(i), std::ios::binary,
                                                      std::ios::badbit | std::ios::failbit);
          written += tile->save(out);
        }
      });
    for (std::thread& t : pool)
      t.join();
    state.PauseTiming();
    bytes += written;
    dir.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(bytes);
  state.counters["MB_per_s"] =
      benchmark::Counter(static_cast<double>(bytes) / DISK_BENCH_MB, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DiskCacheWriterPoolReference)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads one tile back from its file (a fresh tile each time).
void BM_DiskCacheReadBack(benchmark::State& state)
{
  DiskBenchDir dir;
  CtxtCacheDisk cache(diskBenchContext(), dir.path);
  cache.setByIdShare(1, diskBenchTile());
  cache.waitAllWritesFinish();
  std::shared_ptr<Tile> got;
  for (auto _ : state) {
    cache.getById(got, 1);
    benchmark::DoNotOptimize(got.get());
  }
}
BENCHMARK(BM_DiskCacheReadBack)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Reads a tile whose write is held in flight: a copy from memory, no file.
void BM_DiskCacheReadInFlight(benchmark::State& state)
{
  DiskBenchDir dir;
  CtxtCacheDisk cache(diskBenchContext(), dir.path);
  std::atomic<bool> release{false};
  cache.setAccessHookForTesting([&](bool, const std::string&) {
    while (!release)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  cache.setByIdShare(1, diskBenchTile());
  std::shared_ptr<Tile> got;
  for (auto _ : state) {
    cache.getById(got, 1);
    benchmark::DoNotOptimize(got.get());
  }
  release = true;
  cache.waitAllWritesFinish();
}
BENCHMARK(BM_DiskCacheReadInFlight)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Fetches an id from the disk cache into a fresh memory cache through the hub; with range(0) = 1
// another thread is reading the same id from the disk cache when the fetch starts.
void BM_CacheHubFetchFromDisk(benchmark::State& state)
{
  const bool concurrentRead = state.range(0) != 0;
  DiskBenchDir dir;
  CtxtCacheDisk disk(diskBenchContext(), dir.path);
  disk.setByIdShare(1, diskBenchTile());
  disk.waitAllWritesFinish();
  // The concurrent read stays in flight for 5 ms once it has started; the hub's own read (on
  // this thread) is not slowed.
  const std::thread::id fetchThread = std::this_thread::get_id();
  std::atomic<bool> readerInside{false};
  disk.setAccessHookForTesting([fetchThread, &readerInside](bool isWrite, const std::string&) {
    if (!isWrite && std::this_thread::get_id() != fetchThread) {
      readerInside = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  for (auto _ : state) {
    state.PauseTiming();
    auto mem = std::make_unique<CtxtCacheMem>(diskBenchContext());
    CacheHub hub;
    hub.registerCache(mem.get());
    hub.registerCache(&disk);
    std::thread reader;
    if (concurrentRead) {
      readerInside = false;
      reader = std::thread([&] {
        std::shared_ptr<Tile> t;
        disk.getById(t, 1);
      });
      while (!readerInside)
        std::this_thread::yield();
    }
    state.ResumeTiming();
    hub.bringIdToCache(1, mem.get());
    state.PauseTiming();
    if (reader.joinable())
      reader.join();
    hub.removeCache(&disk);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CacheHubFetchFromDisk)
    ->ArgName("concurrent_read")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
