#include "hebase/CTile.h"
#include "hebase/CTileRotationCache.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupContext.h"
#include "math/algorithms/ConvTestUtils.h"
#include "math/algorithms/TTConvFilters.h"
#include "math/algorithms/TTConvolutionInterleaved.h"
#include "math/algorithms/TTInterleavedTileMask.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TileAlgebraTestUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::conv_interleaved_test {

using namespace orvane::test;

// InterCase is one interleaved convolution: an image [rows, cols, channels, batch] laid out as
// [channels, rows, cols, filters, batch] with the given tile sizes (rows and cols interleaved).
struct InterCase
{
  const char* name;
  int channels, rows, cols, batch;
  std::vector<int> tiles; // channels, rows, cols, filters, batch
  int filterRows, filterCols;
  int numFilters; // 0: window sums
  int strideRows, strideCols;
  int internalRows, internalCols;
  Padding2d padding;
  bool sumOverChannels;
  bool bias;
  bool masks; // what needMasks must say
};

void PrintTo(const InterCase& k, std::ostream* out) { *out << k.name; }

// InterRun holds the pieces of one convolution.
struct InterRun
{
  TTShape shape;
  DoubleTensor image;
  std::optional<DoubleTensor> filters;
  std::optional<DoubleTensor> biases;
  std::unique_ptr<TTConvConfig> config;
  std::shared_ptr<TTConvFilters> convFilters;
  std::shared_ptr<const CTileTensor> input;
};

int slotsOf(const InterCase& k)
{
  int n = 1;
  for (int t : k.tiles)
    n *= t;
  return n;
}

// prepare builds the input, the configuration and the filters of k on he. Filters sit at the top
// chain index; the input one below it when masks are needed, or at inputChainIndex when given.
InterRun prepare(const HeContext& he, const InterCase& k, bool encryptedFilters = false, int inputChainIndex = -1)
{
  InterRun r;
  r.shape = TTShape(k.tiles);
  r.shape.setOriginalSizes({k.channels, k.rows, k.cols, 1, k.batch});
  r.shape.getDim(1).setInterleaved(true);
  r.shape.getDim(2).setInterleaved(true);
  if (k.numFilters > 1)
    r.shape.getDim(3).setFullyDuplicated();
  r.image = convValues({k.rows, k.cols, k.channels, k.batch}, 1);
  r.config = std::make_unique<TTConvConfig>(he, r.shape, k.filterRows, k.filterCols, k.numFilters, k.bias);
  r.config->setDefaultDims(true)
      .setStrides(k.strideRows, k.strideCols)
      .setInternalStrides(k.internalRows, k.internalCols)
      .setPadding(k.padding)
      .setSumOverChannels(k.sumOverChannels)
      .setEncrypted(encryptedFilters);
  EXPECT_EQ(r.config->needMasks(r.shape), k.masks) << k.name;
  if (k.numFilters > 0)
    r.filters = convValues({k.filterRows, k.filterCols, k.channels, k.numFilters}, 2);
  if (k.bias)
    r.biases = convValues({k.sumOverChannels ? k.numFilters : k.channels}, 3);
  r.convFilters =
      std::make_shared<TTConvFilters>(*r.config, r.filters ? &*r.filters : nullptr, r.biases ? &*r.biases : nullptr);
  const int top = he.getTopChainIndex();
  if (inputChainIndex < 0)
    inputChainIndex = k.masks && k.numFilters > 0 ? top - 1 : top;
  r.input = std::make_shared<CTileTensor>(algEncrypt(he, r.shape, convToLayout(r.image), inputChainIndex));
  return r;
}

// referenceOf returns the plain result of k: the convolution by the filters, or window sums (a
// filter of ones applied to each channel alone).
DoubleTensor referenceOf(const InterCase& k, const InterRun& r)
{
  DoubleTensor ones;
  ones.init({k.filterRows, k.filterCols, k.channels, 1}, 1.0);
  return convReference(r.image, r.filters ? *r.filters : ones, r.biases, k.strideRows * k.internalRows,
                       k.strideCols * k.internalCols, k.padding, k.sumOverChannels);
}

const std::vector<InterCase> interCases = {
    {"stride1_physical_padding",
     2,
     5,
     5,
     1,
     {2, 8, 8, 1, 1},
     3,
     3,
     2,
     1,
     1,
     1,
     1,
     Padding2d(1, 1, 1, 1),
     true,
     false,
     false},
    {"stride2", 2, 6, 6, 1, {2, 4, 4, 1, 1}, 3, 3, 2, 2, 2, 1, 1, Padding2d(), true, false, false},
    {"stride2_padding_needs_masks",
     2,
     8,
     8,
     1,
     {2, 4, 4, 1, 1},
     3,
     3,
     2,
     2,
     2,
     1,
     1,
     Padding2d(1, 1, 1, 1),
     true,
     false,
     true},
    {"stride1_padding_needs_masks",
     2,
     4,
     4,
     1,
     {2, 4, 4, 1, 1},
     3,
     3,
     2,
     1,
     1,
     1,
     1,
     Padding2d(1, 1, 1, 1),
     true,
     false,
     true},
    {"strides_differ_per_axis",
     1,
     8,
     6,
     1,
     {1, 4, 8, 1, 1},
     2,
     3,
     1,
     2,
     1,
     1,
     1,
     Padding2d(0, 2, 1, 0),
     true,
     false,
     true},
    {"internal_stride2", 2, 8, 8, 1, {2, 8, 8, 1, 1}, 3, 3, 2, 1, 1, 2, 2, Padding2d(1, 1, 1, 1), true, false, true},
    {"internal_stride_cols_only", 1, 5, 8, 1, {1, 8, 8, 1, 1}, 3, 3, 1, 1, 1, 1, 2, Padding2d(), true, false, true},
    {"channels_over_two_tiles",
     3,
     5,
     5,
     1,
     {2, 8, 8, 1, 1},
     3,
     3,
     2,
     1,
     1,
     1,
     1,
     Padding2d(1, 1, 1, 1),
     true,
     false,
     false},
    {"channels_not_summed", 2, 5, 5, 1, {2, 8, 8, 1, 1}, 3, 3, 1, 1, 1, 1, 1, Padding2d(), false, true, false},
    {"several_filters_and_biases", 2, 5, 5, 1, {2, 4, 4, 2, 1}, 3, 3, 3, 1, 1, 1, 1, Padding2d(), true, true, false},
    {"biases_with_masks", 2, 4, 4, 1, {2, 4, 4, 2, 1}, 3, 3, 2, 1, 1, 1, 1, Padding2d(1, 1, 1, 1), true, true, true},
    {"batch_of_two", 2, 5, 5, 2, {2, 4, 4, 1, 2}, 3, 3, 2, 1, 1, 1, 1, Padding2d(), true, false, false},
    {"rows_output_size_one", 2, 3, 5, 1, {2, 2, 8, 1, 1}, 3, 3, 2, 1, 1, 1, 1, Padding2d(), true, false, false},
    {"mean_pooling", 2, 6, 6, 1, {2, 4, 4, 1, 1}, 2, 2, 0, 2, 2, 1, 1, Padding2d(), false, false, false},
    {"mean_pooling_masks", 2, 4, 4, 1, {2, 4, 4, 1, 1}, 2, 2, 0, 1, 1, 1, 1, Padding2d(0, 1, 0, 1), false, false, true},
};

class InterleavedConvolutionTest : public testing::TestWithParam<InterCase>
{};

TEST_P(InterleavedConvolutionTest, MatchesPlainConvolution)
{
  const InterCase& k = GetParam();
  auto he = tileMockup(slotsOf(k), 6);
  InterRun r = prepare(*he, k);
  const CTileTensor before = *r.input;
  TTConvolutionInterleaved conv(r.input, *r.convFilters);
  const CTileTensor out = conv.getConvolution();
  const DoubleTensor got = convFromLayout(algDecrypt(out), k.sumOverChannels);
  const DoubleTensor expected = referenceOf(k, r);
  EXPECT_EQ(got.getShape(), expected.getShape());
  EXPECT_LT(tensorMaxDiff(got, expected), 1e-9);
  // One level when the filters multiply; none for plain window sums.
  const bool multiplies = k.numFilters > 0 || k.masks;
  EXPECT_EQ(out.getChainIndex(), r.input->getChainIndex() - (multiplies ? 1 : 0));
  // The caller's tensor is untouched.
  EXPECT_EQ(algDecrypt(*r.input).getFlattened(), algDecrypt(before).getFlattened());
  // Masked outputs promise known zeros in their unused slots.
  if (k.masks) {
    EXPECT_NO_THROW(out.assertIntegrity(1e-9));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, InterleavedConvolutionTest, testing::ValuesIn(interCases),
                         [](const testing::TestParamInfo<InterCase>& info) { return std::string(info.param.name); });

TEST(TTConvolutionInterleavedTest, EncryptedFilters)
{
  const InterCase& k = interCases[2]; // stride 2 with masks
  auto he = tileMockup(slotsOf(k), 6);
  InterRun r = prepare(*he, k, true);
  ASSERT_TRUE(r.convFilters->getFilters()->isEncrypted());
  TTConvolutionInterleaved conv(r.input, *r.convFilters);
  const DoubleTensor got = convFromLayout(algDecrypt(conv.getConvolution()), true);
  EXPECT_LT(tensorMaxDiff(got, referenceOf(k, r)), 1e-9);
}

TEST(TTConvolutionInterleavedTest, OutputIndexAndRotation)
{
  // rows: 8 rows in 2 interleaved tiles, stride 2, output size 4 in one tile; cols: 4 cols in one
  // tile and a window as wide, output size 1.
  auto he = tileMockup(32, 4);
  InterCase k{"", 2, 8, 4, 1, {2, 4, 4, 1, 1}, 3, 4, 1, 2, 1, 1, 1, Padding2d(0, 0, 1, 0), true, false, true};
  InterRun r = prepare(*he, k);
  TTConvolutionInterleaved conv(r.input, *r.convFilters);
  struct Case
  {
    int axis, inputIndex, filterOffset;
    bool contributes;
    int outputIndex, rotation;
  };
  const std::vector<Case> cases = {
      {0, 0, 1, false, 0, 0},  // b - a = -1 is odd: stride 2 skips it
      {0, 1, 1, true, 0, 0},   // b - a = 0
      {0, 0, -1, false, 0, 0}, // b - a = 1, odd
      {0, 1, -1, true, 0, -1}, // b - a = 2: leaves tile 0 of E = 2, one step further
      {0, 0, 2, true, 0, 1},   // b - a = -2: floor(-2 / 2) = -1
      {1, 0, 1, true, 0, 1},   // cols: output size 1, E = 1: b - a = -1 gives rotation 1
      {1, 0, -3, true, 0, -3},
  };
  for (const Case& c : cases) {
    TTConvolutionInterleaved::ImageDimRunInfo run{r.convFilters->getConfig().imageDims[c.axis], c.inputIndex,
                                                  c.filterOffset};
    EXPECT_EQ(conv.findOutputIndexAndInputRotation(c.axis, run), c.contributes)
        << c.axis << " " << c.inputIndex << " " << c.filterOffset;
    if (c.contributes) {
      EXPECT_EQ(run.outputIndex, c.outputIndex);
      EXPECT_EQ(run.rotation, c.rotation);
    }
  }
}

// ---- Chain indexes ----

// chainCase returns a 2-channel 5x5 convolution layout, with padding that needs masks or not.
InterCase chainCase(bool masks)
{
  return masks
             ? InterCase{"", 2, 4, 4, 1, {2, 4, 4, 1, 1}, 3, 3, 2, 1, 1, 1, 1, Padding2d(1, 1, 1, 1), true, false, true}
             : InterCase{"", 2, 5, 5, 1, {2, 4, 4, 1, 1}, 3, 3, 2, 1, 1, 1, 1, Padding2d(), true, false, false};
}

TEST(TTConvolutionInterleavedTest, ChainIndexChecks)
{
  struct Case
  {
    const char* name;
    bool masks;
    int inputChainIndex; // filters at the top, 5
    const char* error;   // empty: accepted
  };
  const std::vector<Case> cases = {
      {"masks, filters one above", true, 4, ""},
      {"masks, filters level with the input", true, 5,
       "Interleaved convolution: padding Padding-2d(left=1, right=1, up=1, down=1) requires masks, but "
       "filter.chainIndex != input.chainIndex+1, where filter.chainIndex is 5 and input.chainIndex+1 is 6"},
      {"masks, filters two above", true, 3,
       "Interleaved convolution: padding Padding-2d(left=1, right=1, up=1, down=1) requires masks, but "
       "filter.chainIndex != input.chainIndex+1, where filter.chainIndex is 5 and input.chainIndex+1 is 4"},
      {"no masks, level", false, 5, ""},
      {"no masks, filters above", false, 4,
       "Interleaved convolution: filter.chainIndex != input.chainIndex, where padding=Padding-2d(left=0, right=0, "
       "up=0, down=0) does not require masks"},
  };
  for (const Case& c : cases) {
    auto he = tileMockup(32, 5);
    InterRun r = prepare(*he, chainCase(c.masks), false, c.inputChainIndex);
    TTConvolutionInterleaved conv(r.input, *r.convFilters);
    if (std::string(c.error).empty()) {
      EXPECT_EQ(conv.getConvolution().getChainIndex(), c.inputChainIndex - 1) << c.name;
    } else {
      EXPECT_EQ(shapeErrorText([&] { conv.getConvolution(); }), c.error) << c.name;
    }
  }
}

TEST(TTConvolutionInterleavedTest, ContextsManagingChainIndexesSkipTheCheck)
{
  auto he = std::dynamic_pointer_cast<MockupContext>(tileMockup(32, 5));
  he->setSupportsChainIndices(false);
  InterRun r = prepare(*he, chainCase(true));
  TTConvolutionInterleaved conv(r.input, *r.convFilters);
  const DoubleTensor got = convFromLayout(algDecrypt(conv.getConvolution()), true);
  EXPECT_LT(tensorMaxDiff(got, referenceOf(chainCase(true), r)), 1e-9);
}

TEST(TTConvolutionInterleavedTest, BootstrapsACopyAtTheFloor)
{
  // Bootstrapping from chain index 2 lands at 7; the filters sit at the input's chain index.
  const InterCase k = chainCase(false);
  for (int inputChainIndex : {2, 3}) {
    auto he = tileBootstrappableMockup(32, 9, 7, 2, true);
    InterRun r = prepare(*he, k, false, inputChainIndex);
    const std::shared_ptr<const CTileTensor>& input = r.input;
    TTConvConfig cfg = *r.config;
    cfg.setChainIndices(inputChainIndex == 2 ? 7 : 3, -1);
    TTConvFilters filters(cfg, &*r.filters, nullptr);
    TTConvolutionInterleaved conv(input, filters);
    const CTileTensor out = conv.getConvolution();
    EXPECT_EQ(out.getChainIndex(), inputChainIndex == 2 ? 6 : 2) << inputChainIndex;
    EXPECT_EQ(input->getChainIndex(), inputChainIndex); // the caller's tensor is not bootstrapped
    EXPECT_LT(tensorMaxDiff(convFromLayout(algDecrypt(out), true), referenceOf(k, r)), 1e-9);
  }
  // Masks with the input at the top and the top one above the floor: filters level are accepted.
  auto he = tileBootstrappableMockup(32, 3, 3, 2, true);
  InterRun r = prepare(*he, chainCase(true), false, 3);
  TTConvolutionInterleaved conv(r.input, *r.convFilters);
  EXPECT_EQ(conv.getConvolution().getChainIndex(), 2);
}

TEST(TTConvolutionInterleavedTest, WindowSumsNeedNoFilterChainIndex)
{
  // No filters: no chain-index check; without masks no multiplication and no level.
  auto he = tileMockup(32, 5);
  InterCase k = interCases[13];
  InterRun r = prepare(*he, k);
  auto input = std::make_shared<CTileTensor>(*r.input);
  input->setChainIndex(2);
  TTConvolutionInterleaved conv(input, *r.convFilters);
  EXPECT_EQ(conv.getConvolution().getChainIndex(), 2);
}

// ---- Counts on the empty context ----

TEST(TTConvolutionInterleavedTest, EmptyContextCountsAndDepth)
{
  // Two channel tiles, one tile along rows and cols (E = 1): every filter position of every input
  // tile contributes once, all into the single output tile. The rotation offsets fi * 16 + fj * 2
  // (rows step 16 slots, cols step 2) are 8 distinct non-zero ones per input tile, each one
  // rotation from a smaller cached one.
  const InterCase k{"", 2, 5, 5, 1, {1, 8, 8, 2, 1}, 3, 3, 2, 1, 1, 1, 1, Padding2d(), true, false, false};
  auto he = tileEmpty(128, 6);
  InterRun r = prepare(*he, k);
  ASSERT_EQ(r.input->getNumUsedTiles(), 2);
  he->startOperationCountTrack();
  TTConvolutionInterleaved conv(r.input, *r.convFilters);
  const CTileTensor out = conv.getConvolution();
  EXPECT_EQ(out.getChainIndex(), he->getTopChainIndex() - 1); // depth 1
  EXPECT_EQ(out.getNumUsedTiles(), 1);
  EXPECT_EQ(convOps(*he, RunStats::MULTIPLY_PLAIN_RAW), 2 * 9);
  EXPECT_EQ(convOps(*he, RunStats::MULTIPLY_RAW), 0);
  EXPECT_EQ(convOps(*he, RunStats::ROTATE), 2 * 8);
  EXPECT_EQ(convOps(*he, RunStats::ADD_RAW), 2 * 9 - 1);
  EXPECT_EQ(convOps(*he, RunStats::RESCALE_RAW), 1); // once per output tile
  EXPECT_EQ(convOps(*he, RunStats::ENCODE), 0);      // no mask, nothing encoded on the way

  // With masks (padding beyond the unused slots) the filter tiles are masked: counted as one
  // decode and one encode each, one chain index down, with the input one below the filters.
  const InterCase masked{"",   2,     4,   4, 1, {1, 4, 4, 2, 1}, 3, 3, 2, 1, 1, 1, 1, Padding2d(1, 1, 1, 1),
                         true, false, true};
  auto he2 = tileEmpty(32, 6);
  InterRun m = prepare(*he2, masked);
  he2->startOperationCountTrack();
  TTConvolutionInterleaved conv2(m.input, *m.convFilters);
  EXPECT_EQ(conv2.getConvolution().getChainIndex(), he2->getTopChainIndex() - 2);
  EXPECT_EQ(convOps(*he2, RunStats::MULTIPLY_PLAIN_RAW), 2 * 9);
  EXPECT_EQ(convOps(*he2, RunStats::DECODE_DOUBLE), 2 * 9);
  EXPECT_EQ(convOps(*he2, RunStats::ENCODE), 2 * 9);
}

// ---- Failures inside the tile loop ----

TEST(TTConvolutionInterleavedTest, FailingTileIsRethrown)
{
  // Filters of another context (encoded on the fly) pass every check before the loop and fail
  // inside it: the first failure reaches the caller, and the filters' cache is cleared.
  const InterCase& k = interCases[0];
  auto he = tileMockup(slotsOf(k), 6);
  auto other = tileMockup(slotsOf(k), 6);
  InterRun r = prepare(*he, k);
  InterRun foreign = prepare(*other, k);
  TTConvConfig onTheFly = *foreign.config;
  onTheFly.setLazyMode(LAZY_ENCODING, "", "").setEncodeOnTheFly(true);
  TTConvFilters filters(onTheFly, &*foreign.filters, nullptr);
  TTConvolutionInterleaved conv(r.input, filters);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { conv.getConvolution(); }),
            "operand belongs to another context: make both with the same HeContext object (encrypt or encode the one "
            "with the context of the other)");
  TTInterleavedTileMask mask(filters.getConfig());
  bool allZero = false;
  bool owned = false;
  EXPECT_THROW(filters.getMaskedFilterTile(allZero, owned, 6, 0, mask, 0, 0, false, 0), std::out_of_range);
}

// ---- A real scheme ----

TEST(TTConvolutionInterleavedTest, SealWithinTolerance)
{
  for (const char* name : {"stride2_padding_needs_masks", "several_filters_and_biases", "mean_pooling_masks"}) {
    const InterCase& k = *std::find_if(interCases.begin(), interCases.end(),
                                       [&](const InterCase& c) { return std::string(c.name) == name; });
    auto he = tileSeal(slotsOf(k), 3);
    InterRun r = prepare(*he, k);
    TTConvolutionInterleaved conv(r.input, *r.convFilters);
    const DoubleTensor got = convFromLayout(algDecrypt(conv.getConvolution()), k.sumOverChannels);
    EXPECT_LT(tensorMaxDiff(got, referenceOf(k, r)), 1e-4) << name;
  }
}

} // namespace orvane::conv_interleaved_test
