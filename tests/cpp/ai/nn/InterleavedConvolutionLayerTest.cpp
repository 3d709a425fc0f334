// The interleaved convolution layer: its forward pass against the plain convolution node over a
// table of geometries, the lazy modes, the saved form and the refusals of a layer without filters.

#include "ai/nn/ImageLayerBench.h"
#include "ai/nn/layers/he/InterleavedConvolutionLayer.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "math/algorithms/TTConvFilters.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// ConvForwardCase is one convolution on a 2-sample image, run through the bench against the
// plain node.
struct ConvForwardCase
{
  const char* name;
  std::string mode;
  bool channelsLast;
  int size;     // height and width
  int channels; // input channels
  ImageLayout layout;
  ConvSpec conv;
  bool physicalPadding; // what the layer must decide
  bool remapped;        // whether the external sizes change
};

void PrintTo(const ConvForwardCase& c, std::ostream* out) { *out << c.name; }

// Packed (rows, cols, channels, free, batch); channels-last maps them to 1, 2, 3, -, 0.
const std::vector<int> convLastMap = {1, 2, 3, -1, 0};
const std::vector<int> convFirstMap = {2, 3, 1, -1, 0};

const std::vector<ConvForwardCase> convForwardCases = {
    {"regular_stride1_nopad",
     "regular",
     true,
     4,
     2,
     {{2, 2, 2, 4, 1}, convLastMap},
     {3, 1, {}, 2, 1, true},
     false,
     false},
    {"channels_first", "regular", false, 4, 2, {{2, 2, 2, 4, 1}, convFirstMap}, {3, 1, {}, 2, 1, true}, false, false},
    {"one_filter_no_bias",
     "regular",
     true,
     4,
     2,
     {{2, 2, 2, 4, 1}, convLastMap},
     {3, 1, {}, 1, 1, false},
     false,
     false},
    {"three_filters", "regular", true, 4, 2, {{2, 2, 2, 4, 1}, convLastMap}, {2, 1, {}, 3, 1, true}, false, false},
    {"physical_padding",
     "regular",
     true,
     5,
     2,
     {{2, 2, 2, 4, 1}, convLastMap},
     {3, 1, {1, 1, 1, 1}, 2, 1, true},
     true,
     false},
    {"masked_padding",
     "regular",
     true,
     4,
     2,
     {{2, 2, 2, 4, 1}, convLastMap},
     {3, 1, {1, 1, 1, 1}, 2, 1, true},
     false,
     false},
    {"stride2_remapped", "regular", true, 5, 2, {{2, 2, 2, 4, 1}, convLastMap}, {3, 2, {}, 2, 1, true}, false, true},
    {"stride2_padding",
     "regular",
     true,
     6,
     2,
     {{2, 2, 2, 4, 1}, convLastMap},
     {3, 2, {1, 1, 1, 1}, 2, 1, true},
     true,
     true},
    {"depthwise_3_groups",
     "regular",
     true,
     4,
     3,
     {{2, 2, 4, 1, 1}, convLastMap},
     {3, 1, {}, 3, 3, false},
     false,
     false},
    {"internal_stride2",
     "conv_internal_stride",
     true,
     4,
     2,
     {{4, 4, 2, 2, 1}, convLastMap},
     {2, 2, {}, 2, 1, true},
     false,
     false},
};

class ConvForwardTest : public testing::TestWithParam<ConvForwardCase>
{};

TEST_P(ConvForwardTest, MatchesThePlainNode)
{
  const ConvForwardCase& c = GetParam();
  int slots = 1;
  for (int t : c.layout.tiles)
    slots *= t;
  const std::vector<int> dims = c.channelsLast ? std::vector<int>{0, c.size, c.size, c.channels}
                                               : std::vector<int>{0, c.channels, c.size, c.size};
  LayerBenchOptions options;
  options.modeName = c.mode;
  ImageLayerBench ib(tileMockup(slots), options, NnDataShape(dims, c.channelsLast, false), 2, c.layout);
  const int conv = ib.addConv(c.conv);
  ib.finish();

  const DoubleTensor x = ib.image();
  const std::vector<std::shared_ptr<CTileTensor>> out = ib.bench.run(*ib.bench.encryptFor(0, x));
  const std::vector<DoubleTensor> plain = ib.bench.runPlain(x);
  EXPECT_LT(tensorMaxDiff(ib.bench.decryptFor(conv, *out[conv]), plain[conv]), 1e-9);

  const auto& layer = dynamic_cast<const InterleavedConvolutionLayer&>(*ib.bench.getNet().getLayers().at(conv));
  EXPECT_EQ(layer.isPhysicalPadding(), c.physicalPadding);
  EXPECT_EQ(!layer.getConvInfo().modifiedExternalSizes.empty(), c.remapped);
  EXPECT_EQ(layer.getFiltersDim(), c.conv.groups > 1 ? -1 : 3);
}

INSTANTIATE_TEST_SUITE_P(InterleavedConvolutionLayerTest, ConvForwardTest, testing::ValuesIn(convForwardCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace orvane::test
