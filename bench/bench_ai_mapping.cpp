// Cost of moving model tensors between their original and packed arrangement, next to
// hand-written loops doing the same permutation, and of cutting samples into batches and
// joining them again.
#include "ai/metadata/BatchUtils.h"
#include "ai/metadata/TensorDimensionMapping.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/TTShape.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <numeric>
#include <vector>

namespace {

using namespace orvane;

DoubleTensor countingTensor(const std::vector<int>& shape)
{
  DoubleTensor t(shape);
  std::vector<double> vals(static_cast<std::size_t>(t.size()));
  std::iota(vals.begin(), vals.end(), 0.0);
  t.init(vals);
  return t;
}

void setPerElement(benchmark::State& state, long long elementsPerIteration)
{
  state.counters["per_element"] =
      benchmark::Counter(static_cast<double>(elementsPerIteration),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// ---- Simple mapping: (batch, features) = (1000, 1000) packed as (1, features, batch) ----

constexpr int ROWS = 1000;
constexpr int COLS = 1000;

// Original to packed and back: two moves of 1M elements per iteration.
void mappingSimpleRoundTrip(benchmark::State& state)
{
  DoubleTensor t = countingTensor({ROWS, COLS});
  for (auto _ : state) {
    TENSOR_DIM_MAPPING_XB.convertTensorFromOrigToPacked(t);
    TENSOR_DIM_MAPPING_XB.convertTensorFromPackedToOrig(t);
    benchmark::ClobberMemory();
  }
  setPerElement(state, 2LL * ROWS * COLS);
  state.SetLabel("n=1M / simple (batch,features)->(1,features,batch)");
}
BENCHMARK(mappingSimpleRoundTrip)->Unit(benchmark::kMillisecond);

// The same two moves as plain loops over buffers (storage order: dimension 0 fastest).
void handLoopSimpleRoundTrip(benchmark::State& state)
{
  std::vector<double> orig(static_cast<std::size_t>(ROWS) * COLS);
  std::iota(orig.begin(), orig.end(), 0.0);
  std::vector<double> packed(orig.size());
  for (auto _ : state) {
    // (b, f) at b + f * ROWS moves to (0, f, b) at f + b * COLS.
    for (int f = 0; f < COLS; ++f)
      for (int b = 0; b < ROWS; ++b)
        packed[f + static_cast<std::size_t>(b) * COLS] = orig[b + static_cast<std::size_t>(f) * ROWS];
    for (int b = 0; b < ROWS; ++b)
      for (int f = 0; f < COLS; ++f)
        orig[b + static_cast<std::size_t>(f) * ROWS] = packed[f + static_cast<std::size_t>(b) * COLS];
    benchmark::ClobberMemory();
  }
  setPerElement(state, 2LL * ROWS * COLS);
  state.SetLabel("n=1M / simple (batch,features)->(1,features,batch)");
}
BENCHMARK(handLoopSimpleRoundTrip)->Unit(benchmark::kMillisecond);

// ---- Split mapping: (1024, 1024), dimension 0 spread over packed dimensions 2 and 0 ----

constexpr int SPLIT_HIGH = 32; // packed dimension 2, the most significant digit
constexpr int SPLIT_LOW = 32;  // packed dimension 0
constexpr int SPLIT_ROWS = SPLIT_HIGH * SPLIT_LOW;
constexpr int SPLIT_COLS = 1024;

void mappingSplitRoundTrip(benchmark::State& state)
{
  const auto mapping = TensorDimensionMapping::createOriginalToPackedGeneral({{2, 0}, {1}}, 3);
  TTShape shape({32, 1024, 32});
  shape.setOriginalSizes({SPLIT_LOW, SPLIT_COLS, SPLIT_HIGH});
  DoubleTensor t = countingTensor({SPLIT_ROWS, SPLIT_COLS});
  for (auto _ : state) {
    mapping.convertTensorFromOrigToPacked(t, shape);
    mapping.convertTensorFromPackedToOrig(t);
    benchmark::ClobberMemory();
  }
  setPerElement(state, 2LL * SPLIT_ROWS * SPLIT_COLS);
  state.SetLabel("n=1M / split (r,c)->(r%32,c,r/32)");
}
BENCHMARK(mappingSplitRoundTrip)->Unit(benchmark::kMillisecond);

void handLoopSplitRoundTrip(benchmark::State& state)
{
  std::vector<double> orig(static_cast<std::size_t>(SPLIT_ROWS) * SPLIT_COLS);
  std::iota(orig.begin(), orig.end(), 0.0);
  std::vector<double> packed(orig.size());
  // Packed (lo, c, hi) at lo + c * SPLIT_LOW + hi * SPLIT_LOW * SPLIT_COLS.
  const std::size_t hiStep = static_cast<std::size_t>(SPLIT_LOW) * SPLIT_COLS;
  for (auto _ : state) {
    for (int c = 0; c < SPLIT_COLS; ++c)
      for (int r = 0; r < SPLIT_ROWS; ++r)
        packed[r % SPLIT_LOW + static_cast<std::size_t>(c) * SPLIT_LOW + (r / SPLIT_LOW) * hiStep] =
            orig[r + static_cast<std::size_t>(c) * SPLIT_ROWS];
    for (int c = 0; c < SPLIT_COLS; ++c)
      for (int r = 0; r < SPLIT_ROWS; ++r)
        orig[r + static_cast<std::size_t>(c) * SPLIT_ROWS] =
            packed[r % SPLIT_LOW + static_cast<std::size_t>(c) * SPLIT_LOW + (r / SPLIT_LOW) * hiStep];
    benchmark::ClobberMemory();
  }
  setPerElement(state, 2LL * SPLIT_ROWS * SPLIT_COLS);
  state.SetLabel("n=1M / split (r,c)->(r%32,c,r/32)");
}
BENCHMARK(handLoopSplitRoundTrip)->Unit(benchmark::kMillisecond);

// ---- Batches: 10000 samples of 784 features in batches of 512 ----
// The joined tensor (63 MB) is above glibc's largest mmap threshold, so every iteration maps and
// first-touches fresh pages; where page faults are slow (virtual machines) that dominates. For
// the steady-state rate run with
// GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4294967295:glibc.malloc.trim_threshold=4294967295

void extractAndJoinBatches(benchmark::State& state)
{
  const int samples = 10000;
  const int features = 784;
  const BatchUtils::Items inputs = {std::make_shared<const DoubleTensor>(countingTensor({samples, features}))};
  for (auto _ : state) {
    const std::vector<BatchUtils::Items> batches = BatchUtils::extractBatches(inputs, 0, 512);
    const BatchUtils::Items joined = BatchUtils::joinBatches(batches, 0);
    benchmark::DoNotOptimize(joined.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<long long>(samples) * features * sizeof(double));
  state.SetLabel("10000 x 784 / batch 512 / extract + join");
}
BENCHMARK(extractAndJoinBatches)->Unit(benchmark::kMillisecond);

} // namespace
