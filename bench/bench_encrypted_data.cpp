// Benchmarks of the encrypted-data containers on "SEAL_CKKS" with 8192 slots (n = 16384): 100
// batches of about 4 MB each, written then read
// - "Streaming": through a FileStorage, one buffer per batch (attachOutputStorage, addBatch,
//   flushToStorage; then loadEncryptedData from the storage and getBatch one batch at a time);
// - "InMemory": the whole container held in memory and saved into one file, then loaded whole.
// Reported: MB/s both ways (bytes of the saved batches over the time of the writes or reads
// alone; the batches are made by copying one encrypted template, outside the timing), the
// resident set at the start, the peak (VmHWM) and the peak above the start, in MB and in batches.
// The peak is reset after setup where the kernel allows it (hwmReset = 1), so the context's key
// generation does not count; run each mode in its own process so that the peaks do not mix:
//   bench_encrypted_data --benchmark_filter=Streaming
//   bench_encrypted_data --benchmark_filter=InMemory
// The files are read back right after they were written, so reads come mostly from the page cache.
// Rows run 25 and 100 batches: the streaming peak does not depend on the count, the in-memory one
// grows with it. The peak is the resident set, allocator retention included (glibc keeps freed
// blocks in per-thread arenas and raises its mmap threshold); MALLOC_MMAP_THRESHOLD_=131072 shows
// the live data alone, at the price of a page fault per fresh block.

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/utils/FileStorage.h"
#include "hebase/utils/MemoryUtils.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/EncryptedData.h"
#include "math/tile/TTEncoder.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

constexpr int EDB_SLOTS = 8192;
constexpr double EDB_TARGET_BATCH_MB = 4.0;
constexpr double EDB_MB = 1 << 20;

const HeContext& edbContext()
{
  static const std::shared_ptr<HeContext> he = [] {
    HeConfigRequirement req = HeConfigRequirement::insecure(EDB_SLOTS, 2, 40, 20);
    req.publicFunctions.rotate = NO_ROTATIONS;
    req.publicFunctions.conjugate = ConjugationSupport::FALSE;
    return HeContext::create("SEAL_CKKS", req);
  }();
  return *he;
}

// edbEncrypt returns a tensor of numTiles full tiles of one dimension.
std::shared_ptr<CTileTensor> edbEncrypt(const HeContext& he, int numTiles, double offset)
{
  DoubleTensor t(std::vector<int>{numTiles * EDB_SLOTS});
  std::vector<double> vals(t.size());
  for (std::size_t i = 0; i < vals.size(); ++i)
    vals[i] = offset + static_cast<double>(i % 1000) / 1000.0;
  t.init(vals);
  auto res = std::make_shared<CTileTensor>(he);
  TTEncoder(he).encodeEncrypt(*res, TTShape({EDB_SLOTS}), t);
  return res;
}

std::size_t edbSavedBytes(const Saveable& obj)
{
  std::ostringstream out(std::ios::binary);
  obj.save(out);
  return out.str().size();
}

// The template batch: samples of several tiles and labels of one, about EDB_TARGET_BATCH_MB in all.
const EncryptedBatch& edbTemplate()
{
  static const EncryptedBatch batch = [] {
    const HeContext& he = edbContext();
    const double tileMb = static_cast<double>(edbSavedBytes(*edbEncrypt(he, 1, 0))) / EDB_MB;
    const int numTiles = std::max(2, static_cast<int>(std::lround(EDB_TARGET_BATCH_MB / tileMb)));
    EncryptedBatch res(he);
    res.addItem(edbEncrypt(he, numTiles - 1, 0));
    res.addItem(edbEncrypt(he, 1, 1));
    return res;
  }();
  return batch;
}

// edbFreshBatch returns a batch of new tensors (deep copies of the template's).
EncryptedBatch edbFreshBatch()
{
  const EncryptedBatch& tmpl = edbTemplate();
  EncryptedBatch res(tmpl.getHeContext());
  for (std::size_t i = 0; i < tmpl.getNumItems(); ++i)
    res.addItem(std::make_shared<CTileTensor>(*tmpl.getItem(i)));
  return res;
}

// edbStatusMb returns a field of /proc/self/status in MB.
double edbStatusMb(const std::string& field)
{
  std::ifstream in("/proc/self/status");
  return static_cast<double>(MemoryUtils::extractMemInfoField(in, field));
}

// edbResetPeak sets VmHWM to the current resident set; false when the kernel refuses.
bool edbResetPeak()
{
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

double edbSeconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// edbTempDir is a fresh directory below the system's temporary directory, removed at the end.
struct EdbTempDir
{
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("orvane_bench_encrypted_data_" + std::to_string(::getpid()));
  EdbTempDir() { std::filesystem::create_directories(path); }
  ~EdbTempDir()
  {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

struct EdbFigures
{
  double bytes = 0;
  double writeSeconds = 0;
  double readSeconds = 0;
  double writePeakMb = 0; // VmHWM at the end of the write phase
};

void edbReport(benchmark::State& state, const EdbFigures& f, double startMb, bool reset)
{
  const double batchMb = static_cast<double>(edbSavedBytes(edbTemplate())) / EDB_MB;
  const double peakMb = edbStatusMb("VmHWM:");
  state.counters["batchMB"] = batchMb;
  state.counters["dataMB"] = f.bytes / EDB_MB;
  state.counters["writeMBps"] = f.bytes / EDB_MB / f.writeSeconds;
  state.counters["readMBps"] = f.bytes / EDB_MB / f.readSeconds;
  state.counters["startRssMB"] = startMb;
  state.counters["peakRssMB"] = peakMb;
  state.counters["peakOverStartMB"] = peakMb - startMb;
  state.counters["peakOverStartBatches"] = (peakMb - startMb) / batchMb;
  state.counters["writePeakOverStartMB"] = f.writePeakMb - startMb;
  state.counters["hwmReset"] = reset ? 1 : 0;
}

// Streaming: one buffer per batch; the container keeps no batch in memory.
void BM_Streaming(benchmark::State& state)
{
  edbTemplate();
  const int numBatches = static_cast<int>(state.range(0));
  for (auto _ : state) {
    EdbTempDir dir;
    const std::string root = (dir.path / "storage").string();
    malloc_trim(0);
    const double startMb = edbStatusMb("VmRSS:");
    const bool reset = edbResetPeak();
    EdbFigures f;
    {
      EncryptedData out(edbContext());
      out.attachOutputStorage(std::make_shared<FileStorage>(root, true));
      for (int b = 0; b < numBatches; ++b) {
        const EncryptedBatch batch = edbFreshBatch();
        const Clock::time_point t0 = Clock::now();
        out.addBatch(batch);
        f.writeSeconds += edbSeconds(t0);
      }
      const Clock::time_point t0 = Clock::now();
      out.flushToStorage();
      f.writeSeconds += edbSeconds(t0);
    }
    f.writePeakMb = edbStatusMb("VmHWM:");
    for (const auto& e : std::filesystem::directory_iterator(root))
      if (e.path().filename().string().rfind("batch-", 0) == 0)
        f.bytes += static_cast<double>(e.file_size());
    const Clock::time_point t0 = Clock::now();
    auto in = loadEncryptedData(edbContext(), std::make_shared<FileStorage>(root));
    std::size_t items = 0;
    for (std::size_t b = 0; b < in->getNumBatches(); ++b)
      items += in->getBatch(b).getNumItems();
    f.readSeconds = edbSeconds(t0);
    benchmark::DoNotOptimize(items);
    edbReport(state, f, startMb, reset);
  }
}

// InMemory: the whole container in memory, saved into one file and loaded whole.
void BM_InMemory(benchmark::State& state)
{
  edbTemplate();
  const int numBatches = static_cast<int>(state.range(0));
  for (auto _ : state) {
    EdbTempDir dir;
    const std::string file = (dir.path / "data.bin").string();
    malloc_trim(0);
    const double startMb = edbStatusMb("VmRSS:");
    const bool reset = edbResetPeak();
    EdbFigures f;
    {
      EncryptedData data(edbContext());
      for (int b = 0; b < numBatches; ++b)
        data.addBatch(edbFreshBatch());
      const Clock::time_point t0 = Clock::now();
      data.saveToFile(file);
      f.writeSeconds = edbSeconds(t0);
      f.writePeakMb = edbStatusMb("VmHWM:");
    }
    f.bytes = static_cast<double>(std::filesystem::file_size(file));
    malloc_trim(0);
    const Clock::time_point t0 = Clock::now();
    auto loaded = loadEncryptedDataFromFile(edbContext(), file);
    f.readSeconds = edbSeconds(t0);
    benchmark::DoNotOptimize(loaded->getNumBatches());
    edbReport(state, f, startMb, reset);
  }
}

} // namespace

BENCHMARK(BM_Streaming)
    ->Name("n=16384 / slots=8192 / SEAL_CKKS / EncryptedData / Streaming")
    ->ArgName("batches")
    ->Arg(25)
    ->Arg(100)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InMemory)
    ->Name("n=16384 / slots=8192 / SEAL_CKKS / EncryptedData / InMemory")
    ->ArgName("batches")
    ->Arg(25)
    ->Arg(100)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
