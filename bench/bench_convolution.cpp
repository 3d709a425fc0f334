// Benchmarks of the encrypted convolutions.
//
// Interleaved layer: a batch of 8 images of 28 x 28 (one channel) convolved by 5 filters of 5 x 5
// at stride 2, laid out [channels 1/1, rows 28/8 and cols 28/8 interleaved (4 tiles each), filters
// */8, batch 8/8]: 16 input tiles of 4096 slots, 4 output tiles.
//  - on the empty context: rotations per input tile against the distinct non-zero rotation offsets
//    a tile needs, products, and rescales per output tile; without padding, and with padding 2
//    (held by the layout's unused slots), whose negative offsets the rotation cache composes from
//    the powers of 2 of their residue modulo the slot count;
//  - on "SEAL_CKKS" with N = 8192 (4096 slots): the time at 1 and 8 threads, and the time threads
//    spent waiting for an output tile's lock (timer section "interconv:lock-wait").
// Pixel per tile: a 12 x 12 image of 4096 values per pixel by 2 filters of 3 x 3 at stride 1:
// H * W * e * c * d products and no rotation (empty context), and its time on "SEAL_CKKS".

#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/utils/OrvaneTimer.h"
#include "math/algorithms/TTConvFilters.h"
#include "math/algorithms/TTConvolution.h"
#include "math/algorithms/TTConvolutionInterleaved.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tensor/Padding2d.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace orvane;

constexpr int CONV_SLOTS = 4096;

// convBenchValues returns values in [-0.5, 0.5) of the given sizes.
DoubleTensor convBenchValues(const std::vector<int>& sizes, int seed)
{
  DoubleTensor t(sizes);
  std::vector<double> vals(t.size());
  for (size_t i = 0; i < vals.size(); ++i)
    vals[i] = static_cast<double>((i * 37 + seed * 11) % 1000) / 1000.0 - 0.5;
  t.init(vals);
  return t;
}

// convBenchSeal is the "SEAL_CKKS" context of N = 8192: depth 2, rotation keys for the powers of 2
// (the rotation cache composes every offset from them).
const std::shared_ptr<HeContext>& convBenchSeal()
{
  static const std::shared_ptr<HeContext> he = [] {
    HeConfigRequirement req = HeConfigRequirement::insecure(CONV_SLOTS, 2, 40, 20);
    req.publicFunctions.rotate = CUSTOM_ROTATIONS;
    req.publicFunctions.rotationSteps = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048};
    req.publicFunctions.conjugate = ConjugationSupport::FALSE;
    return HeContext::create("SEAL_CKKS", req);
  }();
  return he;
}

// convBenchEmpty returns a fresh empty context of 4096 slots.
std::shared_ptr<EmptyContext> convBenchEmpty()
{
  auto he = std::make_shared<EmptyContext>();
  he->init(HeConfigRequirement::insecure(CONV_SLOTS, 2, 40, 20));
  return he;
}

// ConvBenchThreads sets the thread count for one row.
class ConvBenchThreads
{
public:
  explicit ConvBenchThreads(int threads) : before(omp_get_max_threads()) { omp_set_num_threads(threads); }
  ~ConvBenchThreads() { omp_set_num_threads(before); }
  ConvBenchThreads(const ConvBenchThreads&) = delete;
  ConvBenchThreads& operator=(const ConvBenchThreads&) = delete;

private:
  int before;
};

// InterleavedLayer is the interleaved layer's input and filters on one context.
struct InterleavedLayer
{
  std::unique_ptr<TTConvFilters> filters;
  std::shared_ptr<const CTileTensor> input;
};

InterleavedLayer makeInterleavedLayer(const HeContext& he, int padding = 0)
{
  TTShape shape({1, 8, 8, 8, 8});
  shape.setOriginalSizes({1, 28, 28, 1, 8});
  shape.getDim(1).setInterleaved(true);
  shape.getDim(2).setInterleaved(true);
  shape.getDim(3).setFullyDuplicated();
  TTConvConfig config(he, shape, 5, 5, 5, false);
  config.setDefaultDims(true).setStrides(2, 2).setEncrypted(false);
  config.setPadding(Padding2d(padding, padding, padding, padding));
  const DoubleTensor plainFilters = convBenchValues({5, 5, 1, 5}, 2);
  InterleavedLayer layer;
  layer.filters = std::make_unique<TTConvFilters>(config, &plainFilters, nullptr);
  auto input = std::make_shared<CTileTensor>(he);
  TTEncoder(he).encodeEncrypt(*input, shape, convBenchValues({1, 28, 28, 1, 8}, 1));
  layer.input = input;
  return layer;
}

// distinctOffsetsPerTile returns the mean number of distinct non-zero rotation offsets (in slots,
// reduced modulo the slot count) that the input tiles of the layer need, computed from the
// output index and rotation of every input tile and filter position.
double distinctOffsetsPerTile(const InterleavedLayer& layer, TTConvolutionInterleaved& conv)
{
  const TTConvConfig& c = layer.filters->getConfig();
  const std::vector<int> external = layer.input->getShape().getExternalSizes();
  int total = 0;
  for (int br = 0; br < external[1]; ++br)
    for (int bc = 0; bc < external[2]; ++bc) {
      std::set<int> offsets;
      for (int fr = 0; fr < c.imageDims[0].filterSize; ++fr)
        for (int fc = 0; fc < c.imageDims[1].filterSize; ++fc) {
          TTConvolutionInterleaved::ImageDimRunInfo rows{c.imageDims[0], br, fr - c.padding.up};
          TTConvolutionInterleaved::ImageDimRunInfo cols{c.imageDims[1], bc, fc - c.padding.left};
          if (!conv.findOutputIndexAndInputRotation(0, rows) || !conv.findOutputIndexAndInputRotation(1, cols))
            continue;
          const int offset = rows.rotation * c.imageDims[0].rotateOffset + cols.rotation * c.imageDims[1].rotateOffset;
          const int reduced = ((offset % CONV_SLOTS) + CONV_SLOTS) % CONV_SLOTS;
          if (reduced != 0)
            offsets.insert(reduced);
        }
      total += static_cast<int>(offsets.size());
    }
  return static_cast<double>(total) / (external[1] * external[2]);
}

void BM_InterleavedLayerEmpty(benchmark::State& state)
{
  auto he = convBenchEmpty();
  const InterleavedLayer layer = makeInterleavedLayer(*he, static_cast<int>(state.range(0)));
  int outputTiles = 0;
  for (auto _ : state) {
    he->startOperationCountTrack();
    TTConvolutionInterleaved conv(layer.input, *layer.filters);
    const CTileTensor out = conv.getConvolution();
    outputTiles = out.getNumUsedTiles();
    benchmark::DoNotOptimize(out.getChainIndex());
  }
  const RunStats& stats = *he->getRunStats();
  const int inputTiles = layer.input->getNumUsedTiles();
  TTConvolutionInterleaved conv(layer.input, *layer.filters);
  state.counters["input_tiles"] = inputTiles;
  state.counters["output_tiles"] = outputTiles;
  state.counters["rotations_per_input_tile"] =
      static_cast<double>(stats.getOperationCount(RunStats::ROTATE)) / inputTiles;
  state.counters["distinct_offsets_per_input_tile"] = distinctOffsetsPerTile(layer, conv);
  state.counters["products"] = static_cast<double>(stats.getOperationCount(RunStats::MULTIPLY_PLAIN_RAW));
  state.counters["rescales_per_output_tile"] =
      static_cast<double>(stats.getOperationCount(RunStats::RESCALE_RAW)) / outputTiles;
}
BENCHMARK(BM_InterleavedLayerEmpty)->ArgName("padding")->Arg(0)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

// convBenchLockWaitMicros returns the total of the timer sections "interconv:lock-wait" so far.
int64_t convBenchLockWaitMicros()
{
  const OrvaneTimer::SectionInfo* s = OrvaneTimer::top.findDescendent("interconv:lock-wait");
  return s == nullptr ? 0 : s->total.load();
}

void BM_InterleavedLayerSeal(benchmark::State& state)
{
  const ConvBenchThreads threads(static_cast<int>(state.range(0)));
  static const InterleavedLayer layer = makeInterleavedLayer(*convBenchSeal());
  const int64_t waitBefore = convBenchLockWaitMicros();
  for (auto _ : state) {
    TTConvolutionInterleaved conv(layer.input, *layer.filters);
    const CTileTensor out = conv.getConvolution();
    benchmark::DoNotOptimize(out.getChainIndex());
  }
  state.counters["lock_wait_ms_per_run"] =
      static_cast<double>(convBenchLockWaitMicros() - waitBefore) / 1000.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_InterleavedLayerSeal)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

// PixelLayer is the pixel-per-tile convolution's image and filters on one context.
struct PixelLayer
{
  std::unique_ptr<CTileTensor> image;
  std::unique_ptr<PTileTensor> filters;
};

constexpr int PIXEL_SIZE = 12, PIXEL_KERNEL = 3, PIXEL_FILTERS = 2;

PixelLayer makePixelLayer(const HeContext& he)
{
  TTShape imageShape({1, 1, CONV_SLOTS});
  imageShape.setOriginalSizes({PIXEL_SIZE, PIXEL_SIZE, CONV_SLOTS});
  TTShape filterShape({1, 1, 1, CONV_SLOTS});
  filterShape.setOriginalSizes({PIXEL_KERNEL, PIXEL_KERNEL, PIXEL_FILTERS, 1});
  filterShape.getDim(3).setFullyDuplicated();
  PixelLayer layer;
  layer.image = std::make_unique<CTileTensor>(he);
  TTEncoder(he).encodeEncrypt(*layer.image, imageShape, convBenchValues({PIXEL_SIZE, PIXEL_SIZE, CONV_SLOTS}, 1));
  layer.filters = std::make_unique<PTileTensor>(he);
  TTEncoder(he).encode(*layer.filters, filterShape, convBenchValues({PIXEL_KERNEL, PIXEL_KERNEL, PIXEL_FILTERS, 1}, 2));
  return layer;
}

void BM_PixelPerTileEmpty(benchmark::State& state)
{
  auto he = convBenchEmpty();
  const PixelLayer layer = makePixelLayer(*he);
  for (auto _ : state) {
    he->startOperationCountTrack();
    const CTileTensor out = TTConvolution::getConvolution(*layer.image, *layer.filters, nullptr, 1, 1);
    benchmark::DoNotOptimize(out.getChainIndex());
  }
  const RunStats& stats = *he->getRunStats();
  const int outputSize = PIXEL_SIZE - PIXEL_KERNEL + 1;
  state.counters["expected_products"] = outputSize * outputSize * PIXEL_FILTERS * PIXEL_KERNEL * PIXEL_KERNEL;
  state.counters["products"] = static_cast<double>(stats.getOperationCount(RunStats::MULTIPLY_PLAIN_RAW));
  state.counters["rotations"] = static_cast<double>(stats.getOperationCount(RunStats::ROTATE));
}
BENCHMARK(BM_PixelPerTileEmpty)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PixelPerTileSeal(benchmark::State& state)
{
  const ConvBenchThreads threads(static_cast<int>(state.range(0)));
  static const PixelLayer layer = makePixelLayer(*convBenchSeal());
  for (auto _ : state) {
    const CTileTensor out = TTConvolution::getConvolution(*layer.image, *layer.filters, nullptr, 1, 1);
    benchmark::DoNotOptimize(out.getChainIndex());
  }
}
BENCHMARK(BM_PixelPerTileSeal)->ArgName("threads")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
