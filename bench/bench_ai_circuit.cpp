// Circuits and weights of the AI framework on insecure "SEAL_CKKS" contexts of 8192 slots:
//  - the circuit initialisation of the test model (twin, recording, passes, cache, schedule,
//    runner) and its replay next to the regular prediction of the same model (target: replay at
//    most 1.1 times the regular prediction);
//  - the product of 64 x 64 matrices (two per ciphertext) by a plaintext b, computed by diagonals
//    without decrypting a, next to the product by an encrypted b;
//  - reading 64 MB of floats from an HDF5 file (target: 200 MB/s or more).
#include "H5TestFiles.h"
#include "TestModels.h"
#include "ai/metadata/TensorDimensionMapping.h"
#include "ai/tc/utils/TensorCircuitUtils.h"
#include "ai/weights/H5Parser.h"
#include "circuit/graph/Circuit.h"
#include "hebase/HeContext.h"
#include "hebase/utils/FileUtils.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace orvane;
using namespace orvane::test;

constexpr int SLOTS = 8192;
constexpr int FEATURES = 100;
constexpr int BATCH_TILE = 64;
constexpr int FEATURE_TILE = 128;

// ---------------------------------------------------------------- the model, regular and circuit

// CircuitBench holds the context, the plain model, an encrypted input of one batch and the model
// initialised regularly and as a circuit (encrypted weights, one CPU worker).
struct CircuitBench
{
  std::shared_ptr<HeContext> he = HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(SLOTS, 3, 40, 20));
  std::shared_ptr<TestLinearPlain> plain;
  std::shared_ptr<TestLinearHe> regular;
  std::shared_ptr<TestLinearHe> circuit;
  std::shared_ptr<const CTileTensor> input;

  CircuitBench()
  {
    TestLinearContent content;
    for (int f = 0; f < FEATURES; ++f)
      content.weights.push_back(0.01 * (f % 7) - 0.02);
    content.bias = 0.1;
    plain = makeTestLinearPlain(content);
    regular = std::make_shared<TestLinearHe>(*he);
    regular->encodeEncrypt(*plain, testProfile(*he, BATCH_TILE, FEATURE_TILE, "Default", true));
    circuit = initCircuit();
    auto x = std::make_shared<CTileTensor>(*he);
    const HeTensorMetadata& m = regular->getInputsHeTensorMetadata().at(0);
    TTShape shape = m.ttShape;
    shape.getDim(0).setOriginalSize(BATCH_TILE);
    TTEncoder(*he).encodeEncrypt(*x, shape, testSamples(BATCH_TILE, FEATURES), m.chainIndex);
    input = x;
  }

  std::shared_ptr<TestLinearHe> initCircuit() const
  {
    auto model = std::make_shared<TestLinearHe>(*he);
    model->encodeEncrypt(*plain, testCircuitProfile(*he, BATCH_TILE, FEATURE_TILE, true, "", 1));
    return model;
  }
};

CircuitBench& circuitBench()
{
  static CircuitBench bench;
  return bench;
}

void BM_CircuitInit(benchmark::State& state)
{
  CircuitBench& bench = circuitBench();
  for (auto _ : state)
    benchmark::DoNotOptimize(bench.initCircuit());
  state.counters["nodes"] = bench.circuit->getCircuit().getNumNodes();
}
BENCHMARK(BM_CircuitInit)
    ->Name("n=8192 / depth 3 / CKKS / TestLinear 100 features / circuit init")
    ->Unit(benchmark::kMillisecond);

void BM_Predict(benchmark::State& state)
{
  CircuitBench& bench = circuitBench();
  const HeModel& model = state.range(0) == 1 ? *bench.circuit : *bench.regular;
  for (auto _ : state)
    benchmark::DoNotOptimize(model.predict(HeModel::CTensors{bench.input}));
}
BENCHMARK(BM_Predict)
    ->Name("n=8192 / depth 3 / CKKS / TestLinear 100 features / predict regular")
    ->Arg(0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Predict)
    ->Name("n=8192 / depth 3 / CKKS / TestLinear 100 features / predict circuit replay")
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- matrix products

// MatMulBench holds two batched 64 x 64 matrices a (encrypted) and b (plaintext and encrypted),
// held transposed in tiles [64, 64, 2].
struct MatMulBench
{
  std::shared_ptr<HeContext> he = HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(SLOTS, 4, 40, 20));
  TensorDimensionMapping mapping = TensorDimensionMapping::createFromPerm({2, 1, 0});
  CTileTensor a{*he};
  PTileTensor bPlain{*he};
  CTileTensor bEncrypted{*he};

  MatMulBench()
  {
    TTShape shape({64, 64, 2});
    for (int p = 0; p < 3; ++p)
      shape.getDim(p).setOriginalSize(p == 2 ? 2 : 64);
    const TTEncoder encoder(*he);
    DoubleTensor x({2, 64, 64});
    x.initRandom();
    mapping.convertTensorFromOrigToPacked(x);
    encoder.encodeEncrypt(a, shape, x);
    DoubleTensor y({2, 64, 64});
    y.initRandom(-1, 1, 0);
    mapping.convertTensorFromOrigToPacked(y);
    encoder.encode(bPlain, shape, y);
    encoder.encodeEncrypt(bEncrypted, shape, y);
  }
};

MatMulBench& matMulBench()
{
  static MatMulBench bench;
  return bench;
}

void BM_MatMul(benchmark::State& state)
{
  MatMulBench& bench = matMulBench();
  const TileTensor& b = state.range(0) == 0 ? static_cast<const TileTensor&>(bench.bPlain) : bench.bEncrypted;
  for (auto _ : state)
    benchmark::DoNotOptimize(TensorCircuitUtils::matrixMultiplication(bench.a, bench.mapping, b, bench.mapping));
}
BENCHMARK(BM_MatMul)
    ->Name("n=8192 / 2 x (64 x 64) / CKKS / matrixMultiplication plaintext b")
    ->Arg(0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatMul)
    ->Name("n=8192 / 2 x (64 x 64) / CKKS / matrixMultiplication encrypted b")
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- HDF5

constexpr uint64_t H5_FLOATS = uint64_t(16) << 20; // 64 MB of 4-byte floats

// H5Bench writes the file once, in a temporary directory removed at exit.
struct H5Bench
{
  std::string dir = FileUtils::createUniqueTempDir();
  std::string path = dir + "/weights.h5";

  H5Bench()
  {
    std::vector<double> values(H5_FLOATS);
    for (std::size_t i = 0; i < values.size(); ++i)
      values[i] = 0.001 * static_cast<double>(i % 1000) - 0.5;
    writeH5DataSet(path, "dense/kernel:0", {H5_FLOATS / 1024, 1024}, H5Kind::FLOAT32, values);
  }
  ~H5Bench() { FileUtils::removeDir(dir); }
};

void BM_H5Read(benchmark::State& state)
{
  static H5Bench bench;
  for (auto _ : state) {
    const H5Parser parser(bench.path);
    DoubleTensor kernel;
    parser.parseFC("dense", kernel);
    benchmark::DoNotOptimize(kernel);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(H5_FLOATS) * 4);
}
BENCHMARK(BM_H5Read)->Name("HDF5 / 16M floats (64 MB) / H5Parser open + readData")->Unit(benchmark::kMillisecond);

} // namespace
