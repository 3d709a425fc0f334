// Cost of the plain tensor operations that the network layers use as cleartext twins:
// convolution across thread counts, broadcasting matrix products and element-wise polynomials.
#include "math/tensor/DoubleTensor.h"
#include "math/tensor/DoubleTensorOperators.h"
#include "math/tensor/Padding2d.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace orvane;

DoubleTensor randomTensor(const std::vector<int>& shape, double min = -1, double max = 1)
{
  DoubleTensor t(shape);
  t.initRandom(min, max, 0);
  return t;
}

// ThreadScope runs a benchmark on a given number of OpenMP threads and restores the default.
class ThreadScope
{
public:
  explicit ThreadScope(int threads) : saved(omp_get_max_threads()) { omp_set_num_threads(threads); }
  ~ThreadScope() { omp_set_num_threads(saved); }

private:
  int saved;
};

void threadArgs(benchmark::internal::Benchmark* b)
{
  const int procs = omp_get_num_procs();
  for (int t = 1; t < procs; t *= 2)
    b->Arg(t);
  b->Arg(procs);
}

// A LeNet-style first layer: 64 images of 28x28x1, eight 5x5 filters, valid padding.
void convolution28x28(benchmark::State& state)
{
  const ThreadScope scope(static_cast<int>(state.range(0)));
  const DoubleTensor images = randomTensor({28, 28, 1, 64});
  const DoubleTensor filters = randomTensor({5, 5, 1, 8});
  const std::optional<DoubleTensor> biases = randomTensor({8});
  DoubleTensor out;
  for (auto _ : state) {
    images.calcConvolution(out, filters, biases, 1, 1, Padding2d(), true);
    benchmark::DoNotOptimize(out);
  }
  // One multiply-add per filter position and output element.
  state.counters["MAC/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 24 * 24 * 8 * 64 * 25, benchmark::Counter::kIsRate);
  state.SetLabel("image=[28,28,1] / batch=64 / filters=[5,5,1,8] / threads=" + std::to_string(state.range(0)));
}
BENCHMARK(convolution28x28)->Apply(threadArgs)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Same-padded convolution with several channels, for comparison.
void convolutionSame16Channels(benchmark::State& state)
{
  const ThreadScope scope(static_cast<int>(state.range(0)));
  const DoubleTensor images = randomTensor({14, 14, 16, 16});
  const DoubleTensor filters = randomTensor({3, 3, 16, 16});
  DoubleTensor out;
  for (auto _ : state) {
    images.calcConvolution(out, filters, std::nullopt, 1, 1, Padding2d::same(14, 14, 3, 3, 1, 1), true);
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel("image=[14,14,16] / batch=16 / filters=[3,3,16,16] / same / threads=" +
                 std::to_string(state.range(0)));
}
BENCHMARK(convolutionSame16Channels)->Apply(threadArgs)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Broadcasting matrix product [8,64,64] x [64,64]: one weight matrix for a batch of 8.
void broadcastingMatMul(benchmark::State& state)
{
  const ThreadScope scope(static_cast<int>(state.range(0)));
  const DoubleTensor a = randomTensor({8, 64, 64});
  const DoubleTensor b = randomTensor({64, 64});
  DoubleTensor out;
  for (auto _ : state) {
    DoubleTensorOperators::broadcastingMatMul(a, b, out);
    benchmark::DoNotOptimize(out);
  }
  state.counters["FLOP/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 2 * 8 * 64 * 64 * 64, benchmark::Counter::kIsRate);
  state.SetLabel("[8,64,64] x [64,64] / threads=" + std::to_string(state.range(0)));
}
BENCHMARK(broadcastingMatMul)->Apply(threadArgs)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same products as a DoubleTensor batch along dimension 2: [64,64,8] x [64,64].
void batchMatrixMultiply(benchmark::State& state)
{
  const ThreadScope scope(static_cast<int>(state.range(0)));
  const DoubleTensor a = randomTensor({64, 64, 8});
  const DoubleTensor b = randomTensor({64, 64});
  DoubleTensor out;
  for (auto _ : state) {
    a.getMatrixMultiply(b, out);
    benchmark::DoNotOptimize(out);
  }
  state.counters["FLOP/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 2 * 8 * 64 * 64 * 64, benchmark::Counter::kIsRate);
  state.SetLabel("[64,64,8] x [64,64] / threads=" + std::to_string(state.range(0)));
}
BENCHMARK(batchMatrixMultiply)->Apply(threadArgs)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A larger 2-D product through DoubleTensor::getMatrixMultiply.
void matrixMultiply512(benchmark::State& state)
{
  const ThreadScope scope(static_cast<int>(state.range(0)));
  const DoubleTensor a = randomTensor({512, 512});
  const DoubleTensor b = randomTensor({512, 512});
  DoubleTensor out;
  for (auto _ : state) {
    a.getMatrixMultiply(b, out);
    benchmark::DoNotOptimize(out);
  }
  state.counters["FLOP/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 2 * 512.0 * 512 * 512, benchmark::Counter::kIsRate);
  state.SetLabel("[512,512] x [512,512] / threads=" + std::to_string(state.range(0)));
}
BENCHMARK(matrixMultiply512)->Apply(threadArgs)->Unit(benchmark::kMillisecond)->UseRealTime();

// Degree-8 polynomial on 10^6 elements. The Chebyshev polynomial T8 maps [-1, 1] onto itself,
// so repeated evaluation in place stays in range.
void elementPolyEvalDegree8(benchmark::State& state)
{
  const ThreadScope scope(static_cast<int>(state.range(0)));
  DoubleTensor t = randomTensor({1000, 1000});
  const std::vector<double> t8{1, 0, -32, 0, 160, 0, -256, 0, 128};
  for (auto _ : state) {
    t.elementPolyEval(t8);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * t.size());
  state.SetLabel("n=10^6 / degree=8 / threads=" + std::to_string(state.range(0)));
}
BENCHMARK(elementPolyEvalDegree8)->Apply(threadArgs)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Element-wise broadcasting addition [64,1,256] + [1,128,256].
void broadcastingAdd(benchmark::State& state)
{
  const DoubleTensor a = randomTensor({64, 1, 256});
  const DoubleTensor b = randomTensor({1, 128, 256});
  DoubleTensor out;
  for (auto _ : state) {
    DoubleTensorOperators::broadcastingAdd(a, b, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 64 * 128 * 256);
  state.SetLabel("[64,1,256] + [1,128,256]");
}
BENCHMARK(broadcastingAdd)->Unit(benchmark::kMicrosecond);

} // namespace
