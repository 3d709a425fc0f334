// Strided sliding windows whose output exceeds input / stride (a padded row or column adds a
// window), and a stride that does not divide an image packed one row per tile: every admissible
// mode and a range of tile layouts predict as torch (fixtures of tests/fixtures/nn/
// make_strided_padded.py), the layers re-pack only where the layout cannot hold the output, and
// the internal-stride modes pack the network input as its padded window needs.

#include "NeuralNetTestUtils.h"
#include "ai/nn/layers/he/InterleavedConvolutionLayer.h"
#include "ai/nn/layers/he/InterleavedMeanPoolingLayer.h"
#include "ai/nn/modes/NeuralNetModes.h"
#include "ai/nn/network/NeuralNetBuilder.h"
#include "math/tile/TTDim.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

using ICL = InterleavedConvolutionLayer;

// stridedSlotsOf returns the slots of a tile layout.
int stridedSlotsOf(const std::vector<int>& tileSizes)
{
  int n = 1;
  for (int t : tileSizes)
    n *= t;
  return n;
}

// stridedLayout returns the tile sizes of mode for channels, rows and columns chw and batch 2:
// [c, h, w, (1,) batch], or [h, c, w, (1,) batch] in the flattening modes.
std::vector<int> stridedLayout(const ModelMode& mode, const std::array<int, 3>& chw)
{
  std::vector<int> res = NeuralNetModes::isConvInternalStrideFlattening(mode.name)
                             ? std::vector<int>{chw[1], chw[0], chw[2]}
                             : std::vector<int>{chw[0], chw[1], chw[2]};
  if (mode.tileDims == 5)
    res.push_back(1);
  res.push_back(2);
  return res;
}

// stridedRepacks returns how many sliding-window layers of net re-pack their input.
int stridedRepacks(const NeuralNet& net)
{
  int res = 0;
  for (const auto& layer : net.getLayers()) {
    if (const auto* conv = dynamic_cast<const ICL*>(layer.get()))
      res += conv->getConvInfo().modifiedExternalSizes.empty() ? 0 : 1;
    if (const auto* pool = dynamic_cast<const InterleavedMeanPoolingLayer*>(layer.get()))
      res += pool->getConvInfo().modifiedExternalSizes.empty() ? 0 : 1;
  }
  return res;
}

TEST(NeuralNetStridedPaddedTest, EveryModeAndLayoutPredictsAsTorch)
{
  struct Row
  {
    std::string fixture;
    std::vector<std::string> modes;
  };
  // Before: the pooling and the convolution failed in most layouts of every mode ("an external
  // size 1 smaller than the minimum 2", "output tile 8 got no contribution", "causing image size
  // to increase"), and the odd image packed one row per tile came out 0.63 off torch.
  const std::vector<Row> rows = {
      {"pool_stride_pad",
       {"regular_4D", "conv_inter_ext_size_plan_4D", "conv_internal_stride_flattening_4D", "conv_internal_stride_4D"}},
      {"conv_stride_pad",
       {"regular_5D", "conv_inter_ext_size_plan_5D", "conv_internal_stride_flattening_5D", "conv_internal_stride_5D"}},
      {"conv_stride_odd",
       {"regular_5D", "conv_inter_ext_size_plan_5D", "conv_internal_stride_flattening_5D", "conv_internal_stride_5D"}},
      {"strided_padded_cnn",
       {"regular_5D", "conv_inter_ext_size_plan_5D", "conv_internal_stride_flattening_5D", "conv_internal_stride_5D"}},
  };
  const std::vector<std::array<int, 3>> layouts = {{1, 4, 4}, {2, 4, 4}, {1, 8, 8}, {1, 2, 4}, {1, 1, 1}, {1, 16, 16}};
  for (const Row& row : rows) {
    const auto plain = loadPlainNet({row.fixture + ".onnx"});
    plain->getNeuralNetConfig().setUseConvInternalStride(true);
    const DoubleTensor x = readFixtureTensor(row.fixture + "_input.pb");
    const DoubleTensor expected = readFixtureTensor(row.fixture + "_output.pb");
    std::vector<std::string> modes;
    for (const ModelMode& mode : NeuralNet().getModelModes(*plain)) {
      modes.push_back(mode.name);
      for (const std::array<int, 3>& chw : layouts) {
        const std::vector<int> tiles = stridedLayout(mode, chw);
        SCOPED_TRACE(row.fixture + " " + mode.name + " " + TTShape(tiles).toString(VERBOSITY_REGULAR));
        const auto he = tileMockup(stridedSlotsOf(tiles), 12);
        NeuralNet net(*he);
        net.encodeEncrypt(*plain, makeNetProfile(*he, {.modeName = mode.name, .tileSizes = tiles}));
        ASSERT_TRUE(net.isInitialized());
        EXPECT_LT(maxAbsDifference(predictEncrypted(net, x), expected), 1e-9);
        // The internal-stride modes pack the input as the padded pooling needs it.
        if (row.fixture == "pool_stride_pad" && NeuralNetModes::isConvInternalStride(mode.name)) {
          EXPECT_EQ(stridedRepacks(net), 0);
        }
      }
    }
    EXPECT_EQ(modes, row.modes);
  }
}

TEST(NeuralNetStridedPaddedTest, ALayerRepacksOnlyWhereTheLayoutCannotHoldTheOutput)
{
  const auto dim = [](int original, int tile, int external) {
    TTDim d(original, tile);
    d.setInterleaved(true);
    d.setInterleavedExternalSize(external);
    return d;
  };
  struct Row
  {
    std::string name;
    std::string mode;
    TTDim dim;
    int stride, outputSize, filterSize, padBefore, padAfter;
    std::array<int, 3> expected; // modified external size, tile stride, internal stride
  };
  const std::vector<Row> rows = {
      // 8 rows in 2 tiles of 4: 5 outputs at stride 2 need 2 output tiles, so 4 input tiles.
      {"8 over 2 tiles, 2x2 at stride 2 padded", "regular", dim(8, 4, 2), 2, 5, 2, 1, 1, {4, 2, 1}},
      {"the same unpadded", "regular", dim(8, 4, 2), 2, 4, 2, 0, 0, {-1, 2, 1}},
      {"3x3 at stride 2 padded, 4 outputs", "regular", dim(8, 4, 2), 2, 4, 3, 1, 1, {-1, 2, 1}},
      // One row per tile: output 4 would take the window of row 7 and padding row 8 through a wrap.
      {"one row per tile, padded", "regular", dim(8, 1, 8), 2, 5, 2, 1, 1, {10, 2, 1}},
      // 7 tiles that the stride does not divide: row 0 wraps onto output 2.
      {"odd image, one row per tile", "regular", dim(7, 1, 7), 2, 3, 3, 0, 0, {8, 2, 1}},
      {"odd image, one row per tile, 4 wide", "regular", dim(9, 1, 9), 2, 3, 4, 0, 0, {-1, 2, 1}},
      {"plan mode re-packs too", "conv_inter_ext_size_plan", dim(8, 4, 2), 2, 5, 2, 1, 1, {4, 2, 1}},
      // The internal-stride modes re-pack to a power of two at the full stride when the windows
      // at the tile stride would grow the image or overflow a tile.
      {"internal stride 2 growing the image", "conv_internal_stride", dim(8, 8, 1), 2, 5, 2, 1, 1, {2, 2, 1}},
      {"tile stride 2 overflowing a tile", "conv_internal_stride", dim(8, 4, 2), 2, 5, 2, 1, 1, {4, 2, 1}},
      {"internal stride unpadded", "conv_internal_stride", dim(16, 8, 2), 4, 4, 4, 0, 0, {-1, 2, 2}},
      {"flattening, 16 over 4 tiles", "conv_internal_stride_flattening", dim(16, 4, 4), 2, 9, 2, 1, 1, {8, 2, 1}},
      // An output larger than the input fits nothing: the geometry stays, the convolution refuses.
      {"growing at stride 1", "regular", dim(8, 4, 2), 1, 9, 2, 1, 1, {-1, 1, 1}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(
        ICL::calculateConvInfoForDim(r.mode, r.dim, r.stride, r.outputSize, r.filterSize, r.padBefore, r.padAfter),
        r.expected);
  }
  EXPECT_FALSE(ICL::isExternalSizeFit(dim(8, 4, 2), 2, 2, 1, 2, 1, 1));
  EXPECT_TRUE(ICL::isExternalSizeFit(dim(8, 4, 2), 4, 2, 1, 2, 1, 1));
  EXPECT_FALSE(ICL::isExternalSizeFit(dim(7, 1, 7), 7, 2, 1, 3, 0, 0));
  EXPECT_TRUE(ICL::isExternalSizeFit(dim(7, 1, 7), 7, 2, 1, 3, 1, 1));
}

TEST(NeuralNetStridedPaddedTest, TheInternalStrideModesPackTheInputForItsPaddedWindow)
{
  // AvgPool2d(2, stride=2, padding=1) on 8 x 8: 8 rows at 4 per tile need 2 tiles, its 5 outputs
  // 4 input tiles; unpadded, 2 stay enough.
  const auto plain = loadPlainNet({"pool_stride_pad.onnx"});
  plain->getNeuralNetConfig().setUseConvInternalStride(true);
  const auto he = tileMockup(stridedSlotsOf({1, 4, 4, 2}), 12);
  for (const std::string mode : {"conv_internal_stride_4D", "conv_internal_stride_flattening_4D"}) {
    SCOPED_TRACE(mode);
    const bool flattening = NeuralNetModes::isConvInternalStrideFlattening(mode);
    NeuralNet net(*he);
    net.encodeEncrypt(*plain, makeNetProfile(*he, {.modeName = mode,
                                                   .tileSizes = flattening ? std::vector<int>{4, 1, 4, 2}
                                                                           : std::vector<int>{1, 4, 4, 2}}));
    const TcNode& inputNode = net.getTensorCircuit().getNode(net.getTensorCircuit().getInputNodeIndex());
    const TTShape& input = inputNode.getOutputMetadata().ttShape;
    const int rows = flattening ? 0 : 1;
    EXPECT_EQ(input.getDim(rows).getExternalSize(), 4);
    EXPECT_EQ(stridedRepacks(net), 0);
  }
}

} // namespace
} // namespace orvane::test
