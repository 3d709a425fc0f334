// Benchmarks of circuit recording at 8192 slots.
//   - BM_RecordTileOp / BM_MockupTileOp: one tile operation recorded on a recording context that
//     imitates a mockup, against the same operation executed on that mockup (add, multiplyRaw,
//     multiplyPlainRaw, rotate; the Raw forms keep the chain index, so every iteration is alike);
//   - BM_RecordingThreads: recording throughput of a parallel loop over 4096 tiles, 16 operations
//     each, with 1 to 16 OpenMP threads (node ids spread over the circuit's 100 shards; 64 slots,
//     which only the encryption beforehand depends on); wall time, and the CPU time of the whole
//     process;
//   - BM_PlaintextUsedKTimes: one plaintext encoded and used by k products (k = 1, 8, 64): the
//     circuit keeps one input node per plaintext, so its raw values are packed once and the time
//     should stay nearly flat in k.
// The figures depend on the machine's load: other programs share its cores and memory bandwidth.

#include "circuit/graph/Circuit.h"
#include "circuit/recording/CircuitContext.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/PTile.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <memory>
#include <vector>

using namespace orvane;

namespace {

constexpr int RECORDING_SLOTS = 8192;
// Recorded operations after which the recording context is replaced, so the circuit's maps stay
// of a realistic size.
constexpr int RECORDING_RESET_OPS = 200000;

std::shared_ptr<HeContext> recordingBenchMockup()
{
  static const std::shared_ptr<HeContext> he =
      HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(RECORDING_SLOTS, 10, 40, 10));
  return he;
}

// A small mockup for the threads benchmark: the slot count does not change the cost of recording
// an operation, only that of encrypting the tiles beforehand.
std::shared_ptr<HeContext> recordingBenchSmallMockup()
{
  static const std::shared_ptr<HeContext> he =
      HeContext::create("Mockup_Mockup", HeConfigRequirement::insecure(64, 10, 40, 10));
  return he;
}

std::shared_ptr<CircuitContext> recordingBenchContext(const HeContext& real = *recordingBenchMockup())
{
  auto he = std::make_shared<CircuitContext>();
  he->imitate(real);
  return he;
}

std::vector<double> recordingBenchValues(double first)
{
  std::vector<double> vals(RECORDING_SLOTS);
  for (int i = 0; i < RECORDING_SLOTS; ++i)
    vals[i] = first + 1e-4 * i;
  return vals;
}

enum RecordingBenchOp
{
  RECORDING_BENCH_ADD,
  RECORDING_BENCH_MUL_RAW,
  RECORDING_BENCH_PMUL_RAW,
  RECORDING_BENCH_ROTATE,
};

const char* recordingBenchOpName(int op)
{
  switch (op) {
  case RECORDING_BENCH_ADD: return "add";
  case RECORDING_BENCH_MUL_RAW: return "multiplyRaw";
  case RECORDING_BENCH_PMUL_RAW: return "multiplyPlainRaw";
  default: return "rotate";
  }
}

void recordingBenchApply(int op, CTile& c, const CTile& other, const PTile& p)
{
  switch (op) {
  case RECORDING_BENCH_ADD: c.add(other); break;
  case RECORDING_BENCH_MUL_RAW: c.multiplyRaw(other); break;
  case RECORDING_BENCH_PMUL_RAW: c.multiplyPlainRaw(p); break;
  default: c.rotate(3); break;
  }
}

// One operation per iteration on tiles of he.
void recordingBenchTileOp(benchmark::State& state, const HeContext& he)
{
  const int op = static_cast<int>(state.range(0));
  const Encoder enc(he);
  CTile c(he);
  CTile other(he);
  PTile p(he);
  enc.encodeEncrypt(c, recordingBenchValues(0.5), 8);
  enc.encodeEncrypt(other, recordingBenchValues(-0.25), 8);
  enc.encode(p, recordingBenchValues(0.125), 8);
  for (auto _ : state)
    recordingBenchApply(op, c, other, p);
  state.SetLabel(recordingBenchOpName(op));
  state.SetItemsProcessed(state.iterations());
}

void BM_RecordTileOp(benchmark::State& state)
{
  auto he = recordingBenchContext();
  const int op = static_cast<int>(state.range(0));
  const Encoder enc(*he);
  CTile c(*he);
  CTile other(*he);
  PTile p(*he);
  enc.encodeEncrypt(c, recordingBenchValues(0.5), 8);
  enc.encodeEncrypt(other, recordingBenchValues(-0.25), 8);
  enc.encode(p, recordingBenchValues(0.125), 8);
  int recorded = 0;
  for (auto _ : state) {
    recordingBenchApply(op, c, other, p);
    if (++recorded == RECORDING_RESET_OPS) {
      state.PauseTiming();
      he = recordingBenchContext();
      const Encoder fresh(*he);
      c = CTile(*he);
      other = CTile(*he);
      p = PTile(*he);
      fresh.encodeEncrypt(c, recordingBenchValues(0.5), 8);
      fresh.encodeEncrypt(other, recordingBenchValues(-0.25), 8);
      fresh.encode(p, recordingBenchValues(0.125), 8);
      recorded = 0;
      state.ResumeTiming();
    }
  }
  state.SetLabel(recordingBenchOpName(op));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordTileOp)->DenseRange(RECORDING_BENCH_ADD, RECORDING_BENCH_ROTATE);

void BM_MockupTileOp(benchmark::State& state) { recordingBenchTileOp(state, *recordingBenchMockup()); }
BENCHMARK(BM_MockupTileOp)->DenseRange(RECORDING_BENCH_ADD, RECORDING_BENCH_ROTATE);

void BM_RecordingThreads(benchmark::State& state)
{
  constexpr int tiles = 4096;
  constexpr int opsPerTile = 16;
  const int threads = static_cast<int>(state.range(0));
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  for (auto _ : state) {
    state.PauseTiming();
    auto he = recordingBenchContext(*recordingBenchSmallMockup());
    const Encoder enc(*he);
    CTile first(*he);
    enc.encodeEncrypt(first, std::vector<double>(64, 1.0), 8);
    std::vector<CTile> cts(tiles, first);
    const std::vector<CTile> operands(tiles, first);
    state.ResumeTiming();
#pragma omp parallel for schedule(static)
    for (int t = 0; t < tiles; ++t) {
      CTile& c = cts[t];
      const CTile& other = operands[t];
      for (int k = 0; k < opsPerTile / 4; ++k) {
        c.rotate(k + 1);
        c.addRaw(other);
        c.negate();
        c.multiplyScalar(2);
      }
    }
    state.PauseTiming();
    cts.clear();
    he.reset();
    state.ResumeTiming();
  }
  omp_set_num_threads(saved);
  state.SetItemsProcessed(state.iterations() * tiles * opsPerTile);
}
BENCHMARK(BM_RecordingThreads)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->UseRealTime()->MeasureProcessCPUTime();

void BM_PlaintextUsedKTimes(benchmark::State& state)
{
  const int k = static_cast<int>(state.range(0));
  std::shared_ptr<CircuitContext> he;
  std::unique_ptr<Encoder> enc;
  std::vector<CTile> cts;
  const auto start = [&] {
    he = recordingBenchContext();
    enc = std::make_unique<Encoder>(*he);
    cts.assign(k, CTile(*he));
    for (auto& c : cts)
      enc->encodeEncrypt(c, recordingBenchValues(0.5), 8);
  };
  start();
  const std::vector<double> vals = recordingBenchValues(0.25);
  int recorded = 0;
  for (auto _ : state) {
    PTile p(*he);
    enc->encode(p, vals, 8);
    for (auto& c : cts)
      c.multiplyPlainRaw(p);
    // A fresh recording every 256 plaintexts: each keeps its values in the circuit.
    if (++recorded == 256) {
      state.PauseTiming();
      cts.clear();
      start();
      recorded = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlaintextUsedKTimes)->Arg(1)->Arg(8)->Arg(64);

} // namespace
