// Saving and loading whole objects, the check value of their saved form included:
// - a "SEAL_CKKS" context of about 366 MB (8192 slots, n = 16384, six levels, the default rotation
//   keys) saved to and loaded from a file (AtomicFileWriter, FileInputStream; the file is read
//   back right after it was written, so from the page cache) and memory (a byte vector kept
//   from one save to the next, and a byte range read in place, as the Python module's buffers:
//   on a loaded machine fresh pages cost more than the save itself);
// - a "SEAL_CKKS" tile tensor of 32 tiles at 4096 slots (about 8 MB) to and from memory;
// - a mockup tile tensor of one tile at 16 slots, the fixed cost of a small object;
// - the check value of a saved form (CRC-64, one thread) beside the engine frames' BLAKE2b tree
//   (one thread and the default) over 64 MB.
// Each row reports the saved bytes, MB/s, and (context rows) the resident set's peak above its
// level before the operation, reset before each one where the kernel allows it (hwmReset = 1).
// Run under the heavy-run lock, one row at a time for the peaks:
//   bench_saved_forms --benchmark_filter='Context366MB/File'
#include "ckks/CheckValue.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Crc64.h"
#include "hebase/utils/MemoryReadBuf.h"
#include "hebase/utils/MemoryUtils.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TTShape.h"

#include <benchmark/benchmark.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace orvane;

constexpr double SF_MB = 1 << 20;

const std::shared_ptr<HeContext>& sfLargeContext()
{
  static const std::shared_ptr<HeContext> he = [] {
    HeConfigRequirement req = HeConfigRequirement::insecure(8192, 6, 40, 20);
    req.publicFunctions.rotate = DEFAULT_ROTATIONS;
    req.publicFunctions.conjugate = ConjugationSupport::FALSE;
    return HeContext::create("SEAL_CKKS", req);
  }();
  return he;
}

std::string sfSaved(const std::function<void(std::ostream&)>& save);

const std::string& sfLargeContextBytes()
{
  static const std::string bytes = sfSaved([](std::ostream& out) { sfLargeContext()->save(out); });
  return bytes;
}

std::string sfTempPath(const std::string& name)
{
  return (std::filesystem::temp_directory_path() /
          ("orvane_bench_saved_forms_" + std::to_string(::getpid()) + "_" + name))
      .string();
}

double sfStatusMb(const std::string& field)
{
  std::ifstream in("/proc/self/status");
  return static_cast<double>(MemoryUtils::extractMemInfoField(in, field));
}

// sfResetPeak sets VmHWM to the current resident set; false when the kernel refuses.
bool sfResetPeak()
{
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// The peak of the resident set above its level when op started, in MB, and whether the peak
// could be reset.
template <class F>
std::pair<double, bool> sfPeakOver(F&& op)
{
  const bool reset = sfResetPeak();
  const double start = sfStatusMb("VmRSS:");
  op();
  return {sfStatusMb("VmHWM:") - start, reset};
}

void sfCounters(benchmark::State& state, double bytes, double peak, bool reset)
{
  state.counters["MB"] = bytes / SF_MB;
  state.counters["MBps"] = benchmark::Counter(double(state.iterations()) * bytes / SF_MB, benchmark::Counter::kIsRate);
  state.counters["peakOverStartMB"] = peak;
  state.counters["hwmReset"] = reset ? 1 : 0;
}

void sfSaveContextFile(benchmark::State& state)
{
  const HeContext& he = *sfLargeContext();
  const std::string path = sfTempPath("context.bin");
  double peak = 0;
  bool reset = false;
  for (auto _ : state)
    std::tie(peak, reset) = sfPeakOver([&] { he.saveToFile(path); });
  const double bytes = double(std::filesystem::file_size(path));
  std::filesystem::remove(path);
  sfCounters(state, bytes, peak, reset);
}
BENCHMARK(sfSaveContextFile)
    ->Name("n=16384 / SEAL_CKKS / Context366MB/File/Save")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void sfLoadContextFile(benchmark::State& state)
{
  const std::string path = sfTempPath("context.bin");
  sfLargeContext()->saveToFile(path);
  double peak = 0;
  bool reset = false;
  for (auto _ : state) {
    std::shared_ptr<HeContext> loaded;
    std::tie(peak, reset) = sfPeakOver([&] { loaded = loadHeContextFromFile(path); });
    benchmark::DoNotOptimize(loaded);
  }
  const double bytes = double(std::filesystem::file_size(path));
  std::filesystem::remove(path);
  sfCounters(state, bytes, peak, reset);
}
BENCHMARK(sfLoadContextFile)
    ->Name("n=16384 / SEAL_CKKS / Context366MB/File/Load")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// SfMemoryOut writes into a byte vector kept from one save to the next (so that no save pays for
// fresh pages); SfMemoryIn reads a byte range in place. Both can tell their position, and the
// input can be repositioned, as the streams of the Python module's buffers.
class SfMemoryOutBuf : public std::streambuf
{
public:
  // Writes into bytes from its start, keeping its capacity; trimmed to what was written by done().
  explicit SfMemoryOutBuf(std::vector<char>& bytes) : bytes(bytes)
  {
    bytes.resize(std::max<std::size_t>(bytes.capacity(), 1 << 12));
    setp(bytes.data(), bytes.data() + bytes.size());
  }
  void done() { bytes.resize(written()); }

protected:
  int_type overflow(int_type c) override
  {
    if (traits_type::eq_int_type(c, traits_type::eof()))
      return traits_type::not_eof(c);
    grow(1);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override
  {
    grow(static_cast<std::size_t>(n));
    std::memcpy(pptr(), s, static_cast<std::size_t>(n));
    pbump(static_cast<int>(n));
    return n;
  }
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override
  {
    if (off != 0 || dir != std::ios_base::cur)
      return pos_type(off_type(-1));
    return pos_type(off_type(written()));
  }

private:
  std::size_t written() const { return static_cast<std::size_t>(pptr() - pbase()); }
  void grow(std::size_t n)
  {
    const std::size_t used = written();
    if (bytes.size() - used >= n)
      return;
    bytes.resize(std::max(used + n, 2 * bytes.size()));
    setp(bytes.data(), bytes.data() + bytes.size());
    pbump(static_cast<int>(used));
  }

  std::vector<char>& bytes;
};

std::string sfSaved(const std::function<void(std::ostream&)>& save)
{
  std::vector<char> bytes;
  SfMemoryOutBuf buf(bytes);
  std::ostream out(&buf);
  save(out);
  buf.done();
  return std::string(bytes.begin(), bytes.end());
}

void sfSaveContextMemory(benchmark::State& state)
{
  const HeContext& he = *sfLargeContext();
  std::vector<char> bytes;
  bytes.reserve(sfLargeContextBytes().size() + (1 << 20));
  for (auto _ : state) {
    SfMemoryOutBuf buf(bytes);
    std::ostream out(&buf);
    he.save(out);
    buf.done();
    benchmark::DoNotOptimize(bytes.data());
  }
  sfCounters(state, double(bytes.size()), 0, false);
}
BENCHMARK(sfSaveContextMemory)
    ->Name("n=16384 / SEAL_CKKS / Context366MB/Memory/Save")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void sfLoadContextMemory(benchmark::State& state)
{
  const std::string& bytes = sfLargeContextBytes();
  for (auto _ : state) {
    MemoryReadBuf buf(bytes.data(), bytes.size());
    std::istream in(&buf);
    benchmark::DoNotOptimize(loadHeContext(in));
  }
  sfCounters(state, double(bytes.size()), 0, false);
}
BENCHMARK(sfLoadContextMemory)
    ->Name("n=16384 / SEAL_CKKS / Context366MB/Memory/Load")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A tile tensor of 32 tiles at 4096 slots (n = 8192, two levels), and its saved bytes.
struct SfTensor
{
  std::shared_ptr<HeContext> he;
  std::unique_ptr<CTileTensor> tensor;
  std::string bytes;
};

const SfTensor& sfTensor()
{
  static const SfTensor t = [] {
    SfTensor res;
    HeConfigRequirement req = HeConfigRequirement::insecure(4096, 2, 40, 20);
    req.publicFunctions.rotate = NO_ROTATIONS;
    req.publicFunctions.conjugate = ConjugationSupport::FALSE;
    res.he = HeContext::create("SEAL_CKKS", req);
    const TTEncoder enc(*res.he);
    res.tensor = std::make_unique<CTileTensor>(*res.he);
    enc.encodeEncrypt(*res.tensor, TTShape({4096, 1}), DoubleTensor({4096, 32}));
    res.bytes = sfSaved([&](std::ostream& out) { res.tensor->save(out); });
    return res;
  }();
  return t;
}

void sfSaveTensor(benchmark::State& state)
{
  const SfTensor& t = sfTensor();
  std::vector<char> bytes;
  bytes.reserve(t.bytes.size() + (1 << 20));
  for (auto _ : state) {
    SfMemoryOutBuf buf(bytes);
    std::ostream out(&buf);
    t.tensor->save(out);
    buf.done();
    benchmark::DoNotOptimize(bytes.data());
  }
  sfCounters(state, double(t.bytes.size()), 0, false);
}
BENCHMARK(sfSaveTensor)
    ->Name("n=8192 / SEAL_CKKS / CTileTensor32Tiles/Memory/Save")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void sfLoadTensor(benchmark::State& state)
{
  const SfTensor& t = sfTensor();
  for (auto _ : state) {
    MemoryReadBuf buf(t.bytes.data(), t.bytes.size());
    std::istream in(&buf);
    CTileTensor loaded(*t.he);
    loaded.load(in);
    benchmark::DoNotOptimize(loaded);
  }
  sfCounters(state, double(t.bytes.size()), 0, false);
}
BENCHMARK(sfLoadTensor)
    ->Name("n=8192 / SEAL_CKKS / CTileTensor32Tiles/Memory/Load")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One mockup tile tensor of one tile at 16 slots, saved and loaded again.
void sfSmallObject(benchmark::State& state)
{
  static const std::shared_ptr<HeContext> he =
      HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(16, 3, 20, 10));
  const TTEncoder enc(*he);
  CTileTensor tensor(*he);
  enc.encodeEncrypt(tensor, TTShape({4, 4}), DoubleTensor({4, 4}));
  std::vector<char> bytes;
  for (auto _ : state) {
    SfMemoryOutBuf outBuf(bytes);
    std::ostream out(&outBuf);
    tensor.save(out);
    outBuf.done();
    const std::string saved(bytes.begin(), bytes.end());
    MemoryReadBuf inBuf(saved.data(), saved.size());
    std::istream in(&inBuf);
    CTileTensor loaded(*he);
    loaded.load(in);
    benchmark::DoNotOptimize(loaded);
  }
  sfCounters(state, double(bytes.size()), 0, false);
}
BENCHMARK(sfSmallObject)
    ->Name("slots=16 / Mockup / CTileTensor1Tile/Memory/SaveAndLoad")
    ->Unit(benchmark::kMicrosecond);

// 64 MB of bytes that are not all zero.
const std::vector<std::byte>& sfHashInput()
{
  static const std::vector<std::byte> bytes = [] {
    std::vector<std::byte> res(std::size_t(64) << 20);
    uint64_t x = 1;
    for (std::byte& b : res) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      b = std::byte(x >> 56);
    }
    return res;
  }();
  return bytes;
}

void sfCrc64(benchmark::State& state)
{
  const std::vector<std::byte>& bytes = sfHashInput();
  for (auto _ : state)
    benchmark::DoNotOptimize(Crc64::of(bytes));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(sfCrc64)->Name("size=64MB / CheckValue / Crc64 one thread")->Unit(benchmark::kMillisecond)->UseRealTime();

// The engine frames' check value, with the threads given as the argument (0: the default).
void sfBlake2bTree(benchmark::State& state)
{
  const std::vector<std::byte>& bytes = sfHashInput();
  const int previous = omp_get_max_threads();
  if (state.range(0) > 0)
    omp_set_num_threads(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(ckks::computeCheckValue(std::span(bytes).first(24), bytes));
  omp_set_num_threads(previous);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(sfBlake2bTree)
    ->Name("size=64MB / CheckValue / Blake2bTree threads(0=all)")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
