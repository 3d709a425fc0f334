// Cost of the plain-tensor walks and layout changes: iterator steps, the row-major views that
// numpy arrays cross through, and dimension reordering.
#include "math/tensor/DoubleTensor.h"
#include "math/tensor/TensorIterator.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <numeric>
#include <vector>

namespace {

using namespace orvane;

const std::vector<std::vector<int>> MILLION_SHAPES = {{1000000},          {1000, 1000},   {100, 100, 100},
                                                      {10, 10, 100, 100}, {4, 250, 1000}, {2, 500, 2, 500}};

std::string shapeLabel(const std::vector<int>& shape)
{
  std::string s = "shape=[";
  for (std::size_t i = 0; i < shape.size(); ++i)
    s += (i ? "," : "") + std::to_string(shape[i]);
  return s + "]";
}

// Iterator cost per position: a full walk of [64,64,64].
void iteratorWalk(benchmark::State& state)
{
  const bool colMajor = state.range(0) != 0;
  TensorIterator it({64, 64, 64}, colMajor);
  long long sum = 0;
  for (auto _ : state) {
    do
      sum += it.getPos();
    while (it.next());
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * it.getTotalSize());
  state.SetLabel(colMajor ? "colMajor" : "rowMajor");
}
BENCHMARK(iteratorWalk)->Arg(1)->Arg(0);

// A row-major iterator driving a column-major one (two position updates and a virtual call per step).
void iteratorDrivingIterator(benchmark::State& state)
{
  TensorIterator driver({64, 64, 64}, false);
  TensorIterator driven({64, 64, 64}, true);
  driver.setTarget(driven);
  long long sum = 0;
  for (auto _ : state) {
    do
      sum += driven.getPos();
    while (driver.next());
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * driver.getTotalSize());
}
BENCHMARK(iteratorDrivingIterator);

// Baseline: copying 10^6 doubles with memcpy.
void memcpyMillion(benchmark::State& state)
{
  std::vector<double> src(1000000, 1.5);
  std::vector<double> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size() * sizeof(double));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * src.size() * sizeof(double));
}
BENCHMARK(memcpyMillion);

// init(values, false): a numpy array (row-major) into a tensor, 10^6 elements.
void initRowMajor(benchmark::State& state)
{
  const std::vector<int>& shape = MILLION_SHAPES[state.range(0)];
  std::vector<double> vals(1000000);
  std::iota(vals.begin(), vals.end(), 0.0);
  DoubleTensor t(shape);
  for (auto _ : state) {
    t.init(vals, state.range(1) != 0);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * vals.size() * sizeof(double));
  state.SetLabel(shapeLabel(shape) + (state.range(1) ? " storageOrder" : " rowMajor"));
}
BENCHMARK(initRowMajor)->ArgsProduct({{0, 1, 2, 3, 4, 5}, {0}})->Args({2, 1});

// getFlattened(false): a tensor out to a numpy array (row-major), 10^6 elements.
void getFlattenedRowMajor(benchmark::State& state)
{
  const std::vector<int>& shape = MILLION_SHAPES[state.range(0)];
  DoubleTensor t(shape);
  t.initRandom();
  for (auto _ : state) {
    std::vector<double> res = t.getFlattened(state.range(1) != 0);
    benchmark::DoNotOptimize(res.data());
  }
  state.SetBytesProcessed(state.iterations() * 1000000 * sizeof(double));
  state.SetLabel(shapeLabel(shape) + (state.range(1) ? " storageOrder" : " rowMajor"));
}
BENCHMARK(getFlattenedRowMajor)->ArgsProduct({{0, 1, 2, 3, 4, 5}, {0}})->Args({2, 1});

// reorderDims on [64,64,64] for several permutations.
void reorderDims(benchmark::State& state)
{
  static const std::vector<std::vector<int>> perms = {{0, 1, 2}, {2, 1, 0}, {1, 0, 2}, {0, 2, 1}, {1, 2, 0}};
  const std::vector<int>& perm = perms[state.range(0)];
  DoubleTensor t({64, 64, 64});
  t.initRandom();
  for (auto _ : state) {
    t.reorderDims(perm);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * t.size() * sizeof(double));
  state.SetLabel("perm=[" + std::to_string(perm[0]) + "," + std::to_string(perm[1]) + "," + std::to_string(perm[2]) +
                 "]");
}
BENCHMARK(reorderDims)->DenseRange(0, 4);

} // namespace
