// A JSON architecture with its HDF5 weights: a Dense layer of 5000 x 5000 whose float32 kernel
// (100 MB) is written at run time, then read in the order a model reads it:
//  - the architecture (NeuralNetJsonParser);
//  - the weights (H5Parser open + StepLoadWeightsFromH5), in MB/s of the file;
//  - the validation step, which compares every weight with its declared shape;
//  - the peak resident memory of the three over the file size (target: 3 or less).
#include "H5TestFiles.h"
#include "ai/nn/readers/NeuralNetJsonParser.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/steps/StepLoadWeightsFromH5.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "ai/weights/H5Parser.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace orvane;

constexpr int UNITS = 5000;

const std::string ARCH = R"({"class_name": "Sequential", "config": {"name": "wide", "layers": [
  {"class_name": "InputLayer", "config": {"name": "in", "batch_input_shape": [null, 5000]}},
  {"class_name": "Dense", "config": {"name": "dense", "units": 5000, "use_bias": true, "activation": "linear"}}]}})";

// WeightsBench writes the weight file once, in a temporary directory removed at exit.
struct WeightsBench
{
  orvane::test::ScopedTempDir dir;
  std::string path = dir.file("weights.h5");
  double fileBytes = 0;

  WeightsBench()
  {
    {
      std::vector<double> values(static_cast<std::size_t>(UNITS) * UNITS);
      for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = 0.001 * static_cast<double>(i % 1000) - 0.5;
      orvane::test::writeH5DataSet(path, "dense/dense/kernel:0", {UNITS, UNITS}, orvane::test::H5Kind::FLOAT32, values);
    }
    orvane::test::writeH5DataSet(path, "dense/dense/bias:0", {UNITS}, orvane::test::H5Kind::FLOAT32,
                                 std::vector<double>(UNITS, 0.25));
    fileBytes = static_cast<double>(std::filesystem::file_size(path));
  }
};

WeightsBench& weightsBench()
{
  static WeightsBench bench;
  return bench;
}

void loadWeights(TensorCircuit& tc)
{
  const H5Parser parser(weightsBench().path);
  StepLoadWeightsFromH5(parser).apply(tc);
}

void BM_Architecture(benchmark::State& state)
{
  for (auto _ : state) {
    TensorCircuit tc;
    NeuralNetJsonParser::loadArchFromString(ARCH, tc);
    benchmark::DoNotOptimize(tc);
  }
}
BENCHMARK(BM_Architecture)->Name("JSON / Dense 5000 x 5000 / NeuralNetJsonParser::loadArchFromString");

void BM_Weights(benchmark::State& state)
{
  const WeightsBench& bench = weightsBench();
  for (auto _ : state) {
    TensorCircuit tc;
    NeuralNetJsonParser::loadArchFromString(ARCH, tc);
    loadWeights(tc);
    benchmark::DoNotOptimize(tc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<double>(state.iterations()) * bench.fileBytes));
}
BENCHMARK(BM_Weights)
    ->Name("HDF5 / Dense 5000 x 5000 float32 (100 MB) / H5Parser + StepLoadWeightsFromH5")
    ->Unit(benchmark::kMillisecond);

void BM_Validation(benchmark::State& state)
{
  TensorCircuit tc;
  NeuralNetJsonParser::loadArchFromString(ARCH, tc);
  loadWeights(tc);
  for (auto _ : state) {
    StepValidatePlainCircuitAndInitPlainInfo().apply(tc);
    benchmark::DoNotOptimize(tc);
  }
}
BENCHMARK(BM_Validation)->Name("Dense 5000 x 5000 with weights / StepValidatePlainCircuitAndInitPlainInfo");

// h5PeakRssBytes returns the peak resident size of the process (VmHWM), or -1.
double h5PeakRssBytes()
{
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0)
      return 1024.0 * std::stod(line.substr(6));
  return -1;
}

// BM_PeakRss runs architecture, weights and validation once, after resetting the peak resident
// size, and reports the peak over the file size.
void BM_PeakRss(benchmark::State& state)
{
  const WeightsBench& bench = weightsBench();
  double peak = -1;
  for (auto _ : state) {
    // Writing 5 resets VmHWM to the current resident size (Linux 4.0 and later).
    std::ofstream("/proc/self/clear_refs") << "5";
    {
      TensorCircuit tc;
      NeuralNetJsonParser::loadArchFromString(ARCH, tc);
      loadWeights(tc);
      StepValidatePlainCircuitAndInitPlainInfo().apply(tc);
      benchmark::DoNotOptimize(tc);
      peak = h5PeakRssBytes();
    }
  }
  state.counters["file_MB"] = bench.fileBytes / 1e6;
  state.counters["peak_rss_MB"] = peak / 1e6;
  state.counters["peak_rss_over_file"] = peak / bench.fileBytes;
}
BENCHMARK(BM_PeakRss)
    ->Name("Dense 5000 x 5000 / architecture + weights + validation / peak RSS")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
