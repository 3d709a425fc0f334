// Benchmarks of the bootstrapping material on "SEAL_CKKS" contexts (security level 0):
// - the FFT-path set-up at 2^10..2^14 slots, depth 20 (target chain index 4): cold (computed,
//   encoded and stored) and warm (loaded from the cache written by a cold run), with the peak
//   resident memory of the process during the set-up (context and keys included) and the size
//   of the cache;
// - the matrix-path set-up (n diagonals of the encoding and real decoding matrices), cold and
//   warm, up to 2^11 slots;
// - all n rotations of a ciphertext (getAllRotationsOf) at 2^12 slots on 1, 2, 4 and 8 threads,
//   the ciphertext at chain index 6 (one rotation by +-2^j per amount).
// Every set-up writes below a fresh ORVANE_OUTPUT_DIR that is removed at exit. The 2^14 rows
// need several GB of memory; filter them out on a small machine.
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/utils/FileUtils.h"
#include "math/bootstrap/SealBootstrapUtils.h"

#include <benchmark/benchmark.h>
#include <omp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace orvane;

// BsBenchOutputDir points ORVANE_OUTPUT_DIR at a fresh directory for the whole run.
struct BsBenchOutputDir
{
  std::string path;
  BsBenchOutputDir()
  {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane_bs_bench_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr)
      path = tmpl;
    ::setenv("ORVANE_OUTPUT_DIR", path.c_str(), 1);
  }
  ~BsBenchOutputDir()
  {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const BsBenchOutputDir& bsBenchDir()
{
  static BsBenchOutputDir dir;
  return dir;
}

// Peak resident set size in bytes since the last resetPeakRss (VmHWM).
long long peakRssBytes()
{
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0)
      return std::stoll(line.substr(6)) * 1024;
  return -1;
}

void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

long long dirBytes(const std::string& dir)
{
  long long total = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file())
      total += static_cast<long long>(e.file_size());
  return total;
}

// One context per (slots, depth, with rotation keys), kept for the whole run.
std::shared_ptr<HeContext> bsBenchContext(int slots, int depth, bool rotations)
{
  static std::map<std::tuple<int, int, bool>, std::shared_ptr<HeContext>> contexts;
  auto& he = contexts[{slots, depth, rotations}];
  if (!he) {
    HeConfigRequirement req = HeConfigRequirement::insecure(slots, depth, 40, 20);
    req.publicFunctions.rotate = rotations ? DEFAULT_ROTATIONS : NO_ROTATIONS;
    he = HeContext::create("SEAL_CKKS", req);
  }
  return he;
}

BootstrapConfig bsBenchConfig(bool fft)
{
  BootstrapConfig c;
  c.coef2slotViaFFT = fft;
  c.slot2coefViaFFT = fft;
  return c;
}

// Set-up of one path; cold: the cache is removed before each iteration; warm: a cold set-up
// fills it first.
void setUpBench(benchmark::State& state, bool fft, bool warm)
{
  const int slots = static_cast<int>(state.range(0));
  bsBenchDir();
  const auto he = bsBenchContext(slots, 20, false);
  const BootstrapConfig config = bsBenchConfig(fft);
  const std::string dir = getOutputDir() + "/" + SealBootstrapUtils::sanitizeSignature(he->getSignature());
  if (warm)
    SealBootstrapUtils first(*he, config, 0);
  long long peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!warm)
      std::filesystem::remove_all(dir);
    resetPeakRss();
    state.ResumeTiming();
    SealBootstrapUtils u(*he, config, 0);
    benchmark::DoNotOptimize(u.getEncodingChainIndex());
    state.PauseTiming();
    peak = std::max(peak, peakRssBytes());
    state.ResumeTiming();
  }
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["cache_MB"] = static_cast<double>(dirBytes(dir)) / 1e6;
  std::filesystem::remove_all(dir);
}

void BM_FftSetUpCold(benchmark::State& state) { setUpBench(state, true, false); }
void BM_FftSetUpWarm(benchmark::State& state) { setUpBench(state, true, true); }
void BM_MatrixSetUpCold(benchmark::State& state) { setUpBench(state, false, false); }
void BM_MatrixSetUpWarm(benchmark::State& state) { setUpBench(state, false, true); }

void BM_GetAllRotationsOf(benchmark::State& state)
{
  const int slots = 1 << 12;
  const int threads = static_cast<int>(state.range(0));
  bsBenchDir();
  // Target chain index 0: the FFT path needs a chain of 16.
  const auto he = bsBenchContext(slots, 16, true);
  BootstrapConfig config = bsBenchConfig(true);
  config.targetChainIndex = 0;
  config.storeEncMatrices = false;
  static std::unique_ptr<SealBootstrapUtils> utils;
  if (!utils)
    utils = std::make_unique<SealBootstrapUtils>(*he, config, 0);
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, std::vector<double>(slots, 0.5), 6);
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  std::vector<CTile> out;
  // Warm-up: the first run pays for touching the memory of the n rotated copies.
  utils->getAllRotationsOf(c, out);
  for (auto _ : state) {
    utils->getAllRotationsOf(c, out);
    benchmark::DoNotOptimize(out.data());
  }
  omp_set_num_threads(saved);
  state.counters["rotations"] = slots - 1;
}

} // namespace

BENCHMARK(BM_FftSetUpCold)->RangeMultiplier(2)->Range(1 << 10, 1 << 14)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FftSetUpWarm)->RangeMultiplier(2)->Range(1 << 10, 1 << 14)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatrixSetUpCold)->RangeMultiplier(2)->Range(1 << 9, 1 << 11)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatrixSetUpWarm)->RangeMultiplier(2)->Range(1 << 9, 1 << 11)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetAllRotationsOf)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
