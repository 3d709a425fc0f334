// Cost of the check value that every saved engine object carries, beside the load it guards:
// loading a SEAL_CKKS context of about 8 MB (public, relinearisation and four rotation keys at
// 4096 slots) from memory, and computing the check value of the same number of bytes alone,
// with the OpenMP threads limited to 1, 2, 4 or all (the check itself uses at most two below
// 64 MiB). And the cost of the frame of the files read back later (lazy tiles, disk-cache
// tiles, bootstrapping material): the same bytes written to a file and read back, framed as a
// CheckedFile (streamed check value, identity checked) or plain (the same writer and reader).
#include "ckks/CheckValue.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/utils/AtomicFileWriter.h"
#include "hebase/utils/CheckedFile.h"
#include "hebase/utils/FileInputStream.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>

namespace {

using namespace orvane;

const std::string& savedContext()
{
  static const std::string bytes = [] {
    HeConfigRequirement req(4096, 2, 40, 20);
    req.publicFunctions.rotate = CUSTOM_ROTATIONS;
    req.publicFunctions.rotationSteps = {1, -1, 2, -2};
    req.publicFunctions.conjugate = ConjugationSupport::FALSE;
    std::ostringstream out;
    HeContext::create("SEAL_CKKS", req)->save(out);
    return out.str();
  }();
  return bytes;
}

// One load of the saved context (every key frame's check value included), with the threads
// given as the argument (0: the OpenMP default).
void loadContext(benchmark::State& state)
{
  const std::string& bytes = savedContext();
  const int previous = omp_get_max_threads();
  if (state.range(0) > 0)
    omp_set_num_threads(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::istringstream in(bytes);
    benchmark::DoNotOptimize(loadHeContext(in));
  }
  omp_set_num_threads(previous);
  state.counters["bytes"] = double(bytes.size());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(loadContext)
    ->Name("n=8192 / log(q)=200 / SEAL_CKKS / LoadContext8MB threads(0=all)")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The check value of as many bytes as the context holds, alone.
void checkValue(benchmark::State& state)
{
  const std::string& bytes = savedContext();
  const auto body = std::as_bytes(std::span(bytes.data(), bytes.size()));
  const int previous = omp_get_max_threads();
  if (state.range(0) > 0)
    omp_set_num_threads(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(ckks::computeCheckValue(body.first(24), body));
  omp_set_num_threads(previous);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(checkValue)
    ->Name("size=8MB / CheckValue / compute threads(0=all)")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The saved context written to a file and read back whole: framed (argument 1) or plain (0).
void fileRoundTrip(benchmark::State& state)
{
  const std::string& bytes = savedContext();
  const bool framed = state.range(0) != 0;
  const std::string path = (std::filesystem::temp_directory_path() / "orvane_bench_checked_file.bin").string();
  std::string back;
  const auto readAll = [&back](std::istream& in) { back.assign(std::istreambuf_iterator<char>(in), {}); };
  for (auto _ : state) {
    if (framed) {
      const FileIdentity id = CheckedFile::writeFile(path, 0600, 1, [&](std::ostream& out) { out << bytes; });
      CheckedFile::readFile("bench", path, id, readAll);
    } else {
      {
        AtomicFileWriter out(path, 0600);
        out << bytes;
        out.commit();
      }
      FileInputStream in(path);
      readAll(in);
    }
    benchmark::DoNotOptimize(back.data());
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(fileRoundTrip)
    ->Name("size=8MB / File / write and read back (1=checked frame, 0=plain)")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
