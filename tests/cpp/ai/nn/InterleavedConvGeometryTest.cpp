// The geometry of the interleaved sliding-window layers: stride split and re-packed external
// sizes per mode, the saved ConvInfo, the filters dimension and output layouts of the flattening
// mode, and the chain indexes of filters and biases.

#include "ai/nn/ImageLayerBench.h"
#include "ai/nn/layers/he/ConvInfo.h"
#include "ai/nn/layers/he/InterleavedConvolutionLayer.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/algorithms/TTConvFilters.h"
#include "math/tile/TTDim.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

using ICL = InterleavedConvolutionLayer;

// geometryDim returns an interleaved dimension of the given sizes.
TTDim geometryDim(int original, int tile, int external)
{
  TTDim d(original, tile);
  d.setInterleaved(true);
  d.setInterleavedExternalSize(external);
  return d;
}

TEST(InterleavedConvGeometryTest, StrideGeometryPerMode)
{
  struct Row
  {
    const char* mode;
    TTDim dim;
    int stride, outputSize;
    std::array<int, 3> expected; // modified external size, tile stride, internal stride
  };
  const TTDim d30 = geometryDim(30, 4, 9);
  const std::vector<Row> rows = {
      {"regular", d30, 3, 5, {-1, 3, 1}},  // 9 is a multiple of 3
      {"regular", d30, 4, 5, {8, 4, 1}},   // ceil(30 / 4) = 8, a multiple of 4
      {"regular", d30, 5, 5, {10, 5, 1}},  // 8 rounded up to 10
      {"regular", d30, 4, 1, {-1, 4, 1}},  // an output of size 1 changes nothing
      {"regular", d30, 1, 28, {-1, 1, 1}}, // stride 1 divides anything
      {"conv_internal_stride", geometryDim(16, 8, 2), 4, 4, {-1, 2, 2}},
      {"conv_internal_stride", geometryDim(16, 4, 4), 2, 8, {-1, 2, 1}},
      {"conv_internal_stride", geometryDim(16, 8, 2), 4, 1, {-1, 4, 1}},
      {"conv_internal_stride_flattening", geometryDim(16, 8, 2), 4, 4, {-1, 2, 2}},
      {"conv_internal_stride_flattening", geometryDim(4, 4, 1), 2, 2, {-1, 1, 2}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.mode) + " stride " + std::to_string(r.stride) + " out " + std::to_string(r.outputSize));
    EXPECT_EQ(ICL::calculateConvInfoForDim(r.mode, r.dim, r.stride, r.outputSize), r.expected);
    EXPECT_EQ(ICL::getModifiedInterleavedExternalSize(r.mode, r.dim, r.stride, r.outputSize), r.expected[0]);
  }

  // The checks of the internal-stride modes.
  EXPECT_EQ(
      assertConditionOf([&] { ICL::calculateConvInfoForDim("conv_internal_stride", geometryDim(16, 8, 2), 3, 4); }),
      "MathUtils::isPowerOf2(stride)");
  EXPECT_EQ(
      assertConditionOf([&] { ICL::calculateConvInfoForDim("conv_internal_stride", geometryDim(30, 4, 9), 2, 4); }),
      "MathUtils::isPowerOf2(externalSize)");
  EXPECT_EQ(assertConditionOf([&] { ICL::calculateConvInfoForDim("regular", TTDim(30, 4), 2, 4); }),
            "dim.isInterleaved()");

  // The predicates of the re-packing.
  EXPECT_TRUE(ICL::isCurrExternalSizeOk(d30, 3, 5));
  EXPECT_FALSE(ICL::isCurrExternalSizeOk(d30, 4, 5));
  EXPECT_TRUE(ICL::isCurrExternalSizeOk(d30, 4, 1));
  EXPECT_EQ(ICL::getRequiredExternalSize(d30, 5, 5), 10);
  EXPECT_EQ(ICL::getRequiredExternalSize(d30, 5, 1), 8);
}

TEST(InterleavedConvGeometryTest, ConvInfoSavedForm)
{
  ConvInfo info;
  info.modifiedExternalSizes = {-1, 4, 8, -1};
  info.strideRows = 2;
  info.strideCols = 3;
  info.internalStrideRows = 2;
  info.internalStrideCols = 1;
  EXPECT_TRUE(info.hasInternalStrides());
  std::stringstream bytes;
  EXPECT_EQ(info.save(bytes), 4 + 16 + 16);
  ConvInfo loaded;
  EXPECT_EQ(loaded.load(bytes), 36);
  EXPECT_EQ(loaded, info);

  // A count above 100000 is refused and leaves the object unchanged.
  std::stringstream hostile;
  BinIoUtils::writeInt32(hostile, 100001);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { loaded.load(hostile); }),
            "The loaded value (100001) doesn't fall in the specified valid "
            "range ([0, 100000]).");
  EXPECT_EQ(loaded, info);
  // A truncated body too.
  std::stringstream truncated(bytes.str().substr(0, 10));
  info.save(truncated);
  std::stringstream shortBody(std::string(truncated.str().substr(0, 30)));
  EXPECT_THROW(loaded.load(shortBody), std::runtime_error);
  EXPECT_EQ(loaded, info);
}

// flatteningBench builds input -> conv in the flattening mode with an input of the given packing
// ({height, width, channels} are original 1, 2, 3; batch 0).
std::unique_ptr<ImageLayerBench> flatteningBench(const ImageLayout& layout, const ConvSpec& spec, int size = 8)
{
  LayerBenchOptions options;
  options.modeName = "conv_internal_stride_flattening";
  int slots = 1;
  for (int t : layout.tiles)
    slots *= t;
  auto ib = std::make_unique<ImageLayerBench>(tileMockup(slots), options, NnDataShape({0, size, size, 2}, true, false),
                                              1, layout);
  ib->addConv(spec);
  ib->finish();
  return ib;
}

TEST(InterleavedConvGeometryTest, FiltersDimOfTheFlatteningLayouts)
{
  struct Row
  {
    ImageLayout layout;
    int filtersDim;
  };
  const std::vector<Row> rows = {
      {{{4, 2, 4, 2, 1}, {1, 3, 2, -1, 0}}, 3},
      {{{4, 2, 4, 2, 1}, {1, -1, 2, 3, 0}}, 1},
      {{{4, 2, 2, 4, 1, 1}, {1, -1, 3, 2, -1, 0}}, 4},
      {{{4, 2, 4, 1, 2, 1}, {1, -1, 2, -1, 3, 0}}, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.filtersDim);
    auto ib = flatteningBench(r.layout, {2, 1, {}, 2, 1, true});
    const std::shared_ptr<HeLayer> layer = ib->bench.construct(1);
    layer->initCommonInfo(ib->bench.getCircuit().getNode(1), false);
    EXPECT_EQ(dynamic_cast<ICL&>(*layer).getFiltersDim(), r.filtersDim);
  }
  auto ib = flatteningBench({{4, 4, 2, 2, 1}, {1, 2, 3, -1, 0}}, {2, 1, {}, 2, 1, true});
  EXPECT_EQ(errorOf<std::runtime_error>([&] { ib->bench.initLayer(1); }),
            "Internal: unsupported input layout for ConvInternalStrideFlattening mode: plainToPacked: [[4], [0], [1], "
            "[2]] (packedOrder=5) packedToPlain=1,2,3,_,0,");
}

TEST(InterleavedConvGeometryTest, FlatteningModeMergesTheUnmappedRunsAndMatchesThePlainNode)
{
  // (height, -, width, -, channels, batch) with stride 4 over external size 2: internal strides 2.
  auto ib = flatteningBench({{4, 2, 4, 1, 2, 1}, {1, -1, 2, -1, 3, 0}}, {2, 4, {}, 2, 1, true});
  const DoubleTensor x = ib->image();
  const auto out = ib->bench.run(*ib->bench.encryptFor(0, x));
  const auto& layer = dynamic_cast<const ICL&>(*ib->bench.getNet().getLayers().at(1));
  EXPECT_EQ(layer.getConvInfo().internalStrideRows, 2);
  EXPECT_EQ(layer.getConvInfo().strideRows, 2);
  // After the convolution (height, -, channels, width, -, -, -, batch); flattened, the third
  // layout of the table.
  EXPECT_EQ(layer.getLayoutAfterConv(), TensorDimensionMapping::createFromPerm({1, -1, 3, 2, -1, -1, -1, 0}));
  EXPECT_EQ(layer.getOutputLayout(), TensorDimensionMapping::createFromPerm({1, -1, 3, 2, -1, 0}));
  EXPECT_EQ(out[1]->getShape().getNumDims(), 6);
  EXPECT_LT(tensorMaxDiff(ib->bench.decryptFor(1, *out[1]), ib->bench.runPlain(x)[1]), 1e-9);

  EXPECT_EQ(ICL::getFlattenedTensorLayout(TensorDimensionMapping::createFromPerm({-1, -1, 0, -1, 1, -1, -1, -1})),
            TensorDimensionMapping::createFromPerm({-1, 0, -1, 1, -1}));
}

// ChainCase is one row of the chain-index table: the filters and biases chain indexes and the
// lowering of the input, run through the bench against the plain node.
struct ChainCase
{
  const char* name;
  std::function<std::shared_ptr<HeContext>()> context;
  int inputChainIndex;
  int size;
  ConvSpec conv;
  bool unknownFilterSlots; // the input's filters dimension holds unknown values
  bool secondConv;         // the measured convolution follows another one
  int filtersCi, biasesCi;
  bool reduce;
};

TEST(InterleavedConvGeometryTest, ChainIndexesOfFiltersAndBiases)
{
  const auto plain = [] { return tileMockup(32, 10); };
  // Bootstrapping to 8 from 2 on its own.
  const auto automatic = [] { return std::shared_ptr<HeContext>(tileBootstrappableMockup(32, 10, 8, 2, true)); };
  // Bootstrapping to 3 from 2: the base chain index is the minimal one plus 1.
  const auto lowTarget = [] { return std::shared_ptr<HeContext>(tileBootstrappableMockup(32, 10, 3, 2, true)); };
  const Padding2d pad(1, 1, 1, 1);
  const std::vector<ChainCase> rows = {
      {"unmasked", plain, 10, 4, {3, 1, {}, 2, 1, true}, false, false, 10, 9, false},
      {"unmasked_clear", plain, 10, 4, {3, 1, {}, 2, 1, true}, true, false, 9, 8, false},
      {"masked_first", plain, 10, 4, {3, 1, pad, 2, 1, true}, false, false, 10, 8, true},
      {"masked_clear_first", plain, 10, 4, {3, 1, pad, 2, 1, true}, true, false, 9, 7, true},
      {"masked_second", plain, 10, 4, {3, 1, pad, 2, 1, true}, false, true, 9, 7, false},
      {"masked_remapped", plain, 10, 6, {6, 2, {3, 3, 3, 3}, 2, 1, true}, false, false, 10, 8, false},
      {"auto_below_base", automatic, 5, 4, {3, 1, pad, 2, 1, true}, false, false, 6, 4, false},
      {"auto_just_above_min_below_base", automatic, 3, 4, {3, 1, pad, 2, 1, true}, false, false, 4, 2, false},
      // At the base chain index, one above the bootstrap floor: the filters go one above the base.
      {"auto_just_above_min", lowTarget, 3, 4, {3, 1, pad, 2, 1, true}, false, false, 4, 2, false},
      {"auto_at_min_raised", automatic, 2, 4, {3, 1, pad, 2, 1, true}, false, false, 8, 6, true},
      {"auto_high", automatic, 9, 4, {3, 1, pad, 2, 1, true}, false, false, 9, 7, true},
  };
  for (const ChainCase& r : rows) {
    SCOPED_TRACE(r.name);
    ImageLayerBench ib(r.context(), {}, NnDataShape({0, r.size, r.size, 2}, true, false), 1,
                       {{2, 2, 2, 4, 1}, {1, 2, 3, -1, 0}});
    if (r.secondConv)
      ib.addConv({1, 1, {}, 2, 1, false});
    const int conv = ib.addConv(r.conv);
    ib.finish(r.inputChainIndex);
    const DoubleTensor x = ib.image();
    std::shared_ptr<CTileTensor> in = ib.bench.encryptFor(0, x);
    if (r.unknownFilterSlots) {
      in->setDimUnknown(3);
      ib.bench.setRecord(0, in->getShape(), TensorDimensionMapping::createFromPerm(ib.layout.packedToOrig),
                         r.inputChainIndex);
    }
    const auto out = ib.bench.run(*in);
    EXPECT_LT(tensorMaxDiff(ib.bench.decryptFor(conv, *out[conv]), ib.bench.runPlain(x)[conv]), 1e-9);
    const auto& layer = dynamic_cast<const ICL&>(*ib.bench.getNet().getLayers().at(conv));
    EXPECT_EQ(layer.getFilters()->getConfig().filtersChainIndex, r.filtersCi);
    EXPECT_EQ(layer.getFilters()->getConfig().biasesChainIndex, r.biasesCi);
    EXPECT_EQ(layer.getReduceInputChainIndex(), r.reduce);
  }
}

} // namespace
} // namespace orvane::test
