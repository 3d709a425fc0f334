// The interleaved convolution layer: its forward pass against the plain convolution node over a
// table of geometries, the lazy modes, the saved form and the refusals of a layer without filters.

#include "ai/nn/ImageLayerBench.h"
#include "ai/nn/layers/he/InterleavedConvolutionLayer.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/algorithms/TTConvFilters.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <filesystem>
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
  // The product of the tile sizes is the slot count of the context: {2, 2, 2, 4, 1} needs 32.
  ImageLayout layout;
  ConvSpec conv;
  // True in the padded rows whose packing leaves unused positions. An image of 5 in tiles of 2
  // takes 3 external tiles, 6 positions with one unused; the image of 4 in masked_padding fills
  // its 2 tiles exactly.
  bool physicalPadding; // what the layer must decide
  // In regular mode the external size must be a multiple of the stride unless the output has size
  // 1. An image of 5 in tiles of 2 has external size 3, which stride 2 raises to 4; stride 1 never
  // forces a change.
  bool remapped;        // whether the external sizes change
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// ConvForwardCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ConvForwardCase& c, std::ostream* out) { *out << c.name; }

// Packed (rows, cols, channels, free, batch); channels-last maps them to 1, 2, 3, -, 0.
const std::vector<int> convLastMap = {1, 2, 3, -1, 0};
// The packed order stays the same and only the original numbering moves: with channels first, rows
// are dimension 2, columns 3 and channels 1.
const std::vector<int> convFirstMap = {2, 3, 1, -1, 0};

// The rows copy convLastMap and convFirstMap during static initialization, which runs in order of
// definition within a source file, so both maps must stay above this table. A new row needs a
// unique name of letters, digits and underscores, because the name becomes part of the test's
// name.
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
    {"depthwise_3_groups_bias",
     "regular",
     true,
     4,
     3,
     {{2, 2, 4, 1, 1}, convLastMap},
     {3, 1, {}, 3, 3, true},
     false,
     false},
    {"channels_over_two_tiles",
     "regular",
     true,
     4,
     8,
     {{2, 2, 4, 2, 1}, convLastMap},
     {3, 1, {}, 2, 1, true},
     false,
     false},
    {"depthwise_channels_over_two_tiles",
     "regular",
     true,
     4,
     8,
     {{2, 2, 4, 1, 1}, convLastMap},
     {3, 1, {}, 8, 8, true},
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

// The fixture holds no state; it exists to carry the table row as the test parameter.
class ConvForwardTest : public testing::TestWithParam<ConvForwardCase>
{};

TEST_P(ConvForwardTest, MatchesThePlainNode)
{
  const ConvForwardCase& c = GetParam();
  int slots = 1;
  for (int t : c.layout.tiles)
    slots *= t;
  // The leading 0 leaves the batch size open. The bench below is given 2 samples, and as the batch
  // tile size is 1 in every row, they land in separate tiles.
  const std::vector<int> dims = c.channelsLast ? std::vector<int>{0, c.size, c.size, c.channels}
                                               : std::vector<int>{0, c.channels, c.size, c.size};
  LayerBenchOptions options;
  options.modeName = c.mode;
  ImageLayerBench ib(tileMockup(slots), options, NnDataShape(dims, c.channelsLast, false), 2, c.layout);
  const int conv = ib.addConv(c.conv);
  // Must follow addConv: finish validates the complete circuit and then fills the weights of the
  // nodes it finds.
  ib.finish();

  const DoubleTensor x = ib.image();
  const std::vector<std::shared_ptr<CTileTensor>> out = ib.bench.run(*ib.bench.encryptFor(0, x));
  const std::vector<DoubleTensor> plain = ib.bench.runPlain(x);
  // The convolution sums the same products in another order than the plain node, so rounding may
  // differ slightly and exact equality would be too strict.
  EXPECT_LT(tensorMaxDiff(ib.bench.decryptFor(conv, *out[conv]), plain[conv]), 1e-9);

  const auto& layer = dynamic_cast<const InterleavedConvolutionLayer&>(*ib.bench.getNet().getLayers().at(conv));
  EXPECT_EQ(layer.isPhysicalPadding(), c.physicalPadding);
  // An empty list means that the input keeps its external sizes, so no re-packing comes before the
  // convolution.
  EXPECT_EQ(!layer.getConvInfo().modifiedExternalSizes.empty(), c.remapped);
  // With one group the filters go into packed dimension 3, the one that the input leaves unmapped.
  // With several groups the layer reports -1, for no filters dimension.
  EXPECT_EQ(layer.getFiltersDim(), c.conv.groups > 1 ? -1 : 3);
}

INSTANTIATE_TEST_SUITE_P(InterleavedConvolutionLayerTest, ConvForwardTest, testing::ValuesIn(convForwardCases),
                         [](const auto& info) { return std::string(info.param.name); });

// LazyConvNet is a masked convolution with bias (input 4 x 4 x 2, 2 filters) in one lazy mode:
// weights plaintext under lazy encoding, encrypted otherwise.
struct LazyConvNet
{
  ImageLayerBench ib;
  // Node index of the convolution, which also indexes the outputs of run and runPlain and the
  // network's layers.
  int conv;
  // A 3 x 3 kernel with padding 1 keeps the 4 x 4 size (4 + 2 - 3 + 1 = 4). The tiles are full at
  // that size, so the padding is masked, as in the masked_padding row.
  LazyConvNet(LazyMode mode, const std::string& dir, bool encrypted, bool extraLowMemory = false)
      : ib(tileMockup(32), LayerBenchOptions{mode, dir, "regular", encrypted}, NnDataShape({0, 4, 4, 2}, true, false),
           2, {{2, 2, 2, 4, 1}, convLastMap})
  {
    conv = ib.addConv({3, 1, {1, 1, 1, 1}, 2, 1, true});
    ib.finish();
    // Set before any layer is initialized, because init is where the layer reads this setting and
    // rejects unsuitable combinations.
    ib.bench.getNet().getNnContext().getConfig().setExtraLowMemory(extraLowMemory);
  }
  const InterleavedConvolutionLayer& layer()
  {
    // Valid only once the bench has run and the network holds its layers; tests that initialize by
    // hand use the result of initLayer instead.
    return dynamic_cast<const InterleavedConvolutionLayer&>(*ib.bench.getNet().getLayers().at(conv));
  }
};

TEST(InterleavedConvolutionLayerTest, LazyModesGiveEqualOutputsAndLeaveTheFiltersAsleep)
{
  TileTempDir dir;
  std::vector<DoubleTensor> results;
  // NONE must come first: its result becomes results[0], the reference for both lazy modes.
  for (LazyMode mode : {NONE, LAZY_ENCODING, LAZY_LOADING}) {
    SCOPED_TRACE(mode);
    LazyConvNet n(mode, dir.getPath().string(), mode != LAZY_ENCODING);
    const DoubleTensor x = n.ib.image();
    const auto out = n.ib.bench.run(*n.ib.bench.encryptFor(0, x));
    results.push_back(n.ib.bench.decryptFor(n.conv, *out[n.conv]));
    EXPECT_LT(tensorMaxDiff(results.back(), n.ib.bench.runPlain(x)[n.conv]), 1e-9);
    const TTConvFilters& f = *n.layer().getFilters();
    // Checked after a forward pass, so a lazy mode must have put the filters back to sleep after
    // using them, not merely have started with them asleep.
    EXPECT_EQ(f.getFilters()->isSleeping(), mode != NONE);
    EXPECT_EQ(f.getBiases()->isSleeping(), mode != NONE);
  }
  // Exact equality on purpose: the lazy modes change when the weights are encoded or loaded, not
  // the arithmetic done with them.
  EXPECT_EQ(results[1].getFlattened(), results[0].getFlattened());
  EXPECT_EQ(results[2].getFlattened(), results[0].getFlattened());
  // The lazily loaded filters live in the layer's weight files.
  EXPECT_TRUE(std::filesystem::exists(dir.file("layer_id_1_weight_id_0")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("layer_id_1_weight_id_1")));
}

TEST(InterleavedConvolutionLayerTest, ExtraLowMemoryEncodesPlainFiltersOnTheFly)
{
  TileTempDir dir;
  {
    LazyConvNet n(NONE, "", true, true);
    n.ib.bench.initLayer(0);
    // This test initializes the layers itself instead of going through run, so it also prepares
    // the node's scale members before the layer reads the node.
    n.ib.bench.getCircuit().getNode(n.conv).initScaleHandlingMembers();
    // The conflict surfaces at initialization, before any input is processed.
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { n.ib.bench.initLayer(n.conv); }),
              "Cannot encode-on-the fly when lazy-mode is off");
  }
  {
    // Lazy encoding satisfies the first requirement, so this case reaches the second one, that the
    // weights are not encrypted.
    LazyConvNet n(LAZY_ENCODING, dir.getPath().string(), true, true);
    n.ib.bench.initLayer(0);
    n.ib.bench.getCircuit().getNode(n.conv).initScaleHandlingMembers();
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { n.ib.bench.initLayer(n.conv); }),
              "Filters encoded on the fly must be plaintext: the configuration encrypts them");
  }
  LazyConvNet n(LAZY_ENCODING, dir.getPath().string(), false, true);
  const DoubleTensor x = n.ib.image();
  const auto out = n.ib.bench.run(*n.ib.bench.encryptFor(0, x));
  EXPECT_LT(tensorMaxDiff(n.ib.bench.decryptFor(n.conv, *out[n.conv]), n.ib.bench.runPlain(x)[n.conv]), 1e-9);
  // The output would be the same with filters encoded ahead of time, so the flag is what shows
  // that the on-the-fly path was taken.
  EXPECT_TRUE(n.layer().getFilters()->getConfig().encodeOnTheFly);
}

TEST(InterleavedConvolutionLayerTest, SavedFormRoundTripsAndAReloadedLazyLayerForwardsTwice)
{
  TileTempDir dir;
  for (LazyMode mode : {NONE, LAZY_LOADING}) {
    SCOPED_TRACE(mode);
    LazyConvNet n(mode, dir.getPath().string(), true);
    const DoubleTensor x = n.ib.image();
    const auto in = n.ib.bench.encryptFor(0, x);
    const auto out = n.ib.bench.run(*in);
    std::stringstream bytes;
    n.layer().save(bytes);

    // Built without initialization, so its filters, geometry and layout come from the saved bytes
    // alone.
    const std::shared_ptr<HeLayer> loaded = n.ib.bench.construct(n.conv);
    loaded->load(bytes);
    std::stringstream again;
    loaded->save(again);
    // The configuration keeps its lazy-load paths and only lazily loaded filter tensors have paths
    // of their own, which loading drops: without lazy loading the layer saves back byte for byte,
    // with it from the second round on.
    if (mode == NONE) {
      // str() returns the whole buffer even though load has already read from it. Comparing inside
      // EXPECT_TRUE keeps a failure from printing the binary content.
      EXPECT_TRUE(again.str() == bytes.str());
    }
    EXPECT_EQ(dynamic_cast<const InterleavedConvolutionLayer&>(*loaded).getFilters()->getConfig().filtersLazyLoadFile,
              dir.file("layer_id_1_weight_id_0"));
    const std::shared_ptr<HeLayer> third = n.ib.bench.construct(n.conv);
    third->load(again);
    std::stringstream thirdBytes;
    third->save(thirdBytes);
    EXPECT_TRUE(thirdBytes.str() == again.str());
    const auto& conv = dynamic_cast<const InterleavedConvolutionLayer&>(*loaded);
    EXPECT_EQ(conv.getConvInfo(), n.layer().getConvInfo());
    EXPECT_EQ(conv.getOutputLayout(), n.layer().getOutputLayout());
    // One pass would not be enough under lazy loading: the first leaves the filters asleep, so the
    // second has to fetch them from their file again.
    for (int run = 0; run < 2; ++run) {
      CTileTensor res(n.ib.bench.getHe());
      // The input layer's output from the first run is what the convolution consumed there, so the
      // results must agree exactly.
      loaded->forward({out[0]}, res);
      EXPECT_EQ(n.ib.bench.decryptFor(n.conv, res).getFlattened(),
                n.ib.bench.decryptFor(n.conv, *out[n.conv]).getFlattened());
    }
    EXPECT_EQ(conv.getFilters()->getFilters()->isSleeping(), mode == LAZY_LOADING);
  }
}

TEST(InterleavedConvolutionLayerTest, ALayerWithoutFiltersRefusesToRun)
{
  LazyConvNet n(NONE, "", true);
  // The run initializes the layer that is cloned below and supplies out[0] as a valid input, so
  // the refusals cannot be blamed on the input.
  const auto out = n.ib.bench.run(*n.ib.bench.encryptFor(0, n.ib.image()));
  // The clone keeps the settings and layouts but drops the filters, which gives an initialized
  // layer without weights.
  const std::shared_ptr<HeLayer> clone = n.layer().shallowClone();
  EXPECT_EQ(dynamic_cast<const InterleavedConvolutionLayer&>(*clone).getFilters(), nullptr);
  EXPECT_EQ(clone->getOutputLayout(), n.layer().getOutputLayout());
  CTileTensor res(n.ib.bench.getHe());
  const std::string refusal = "Layer weights have not been initialized yet";
  EXPECT_EQ(errorOf<std::runtime_error>([&] { clone->forward({out[0]}, res); }), refusal);
  // The queries about tiles and memory refuse as well, rather than reporting nothing for a layer
  // whose weights are absent.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { clone->getUsedTiles(); }), refusal);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { clone->getEstimatedMemoryUsageBytes(); }), refusal);

  // The filter-less body saves a false presence flag and loads with no filters.
  std::stringstream bytes;
  clone->save(bytes);
  // Loading must accept the missing filters; the refusal comes later, when forward needs them.
  const std::shared_ptr<HeLayer> loaded = n.ib.bench.construct(n.conv);
  loaded->load(bytes);
  EXPECT_EQ(dynamic_cast<const InterleavedConvolutionLayer&>(*loaded).getFilters(), nullptr);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { loaded->forward({out[0]}, res); }), refusal);

  // A saved object of another class in place of the filters is refused.
  const std::string body = bytes.str();
  // The tail is 1 + 20 + 2 + 28 = 51 bytes: the presence flag, then 4 + 16 for a ConvInfo without
  // modified sizes (a count of 0 and four strides), and 30 for the remaining fields. It must
  // change whenever the saved form after the flag does, or the splice below hits the wrong byte.
  const std::size_t tail = 1 + (4 + 16) + 2 + 7 * 4;
  std::stringstream hostile;
  // Keeps the bytes up to, but not including, the presence flag.
  hostile << body.substr(0, body.size() - tail);
  // The flag now announces filters, so load goes on to read an object and meets the tile tensor
  // written next.
  BinIoUtils::writeBool(hostile, true);
  out[0]->save(hostile);
  // The + 1 skips the original false flag, which the true one above has replaced.
  hostile << body.substr(body.size() - tail + 1);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { n.ib.bench.construct(n.conv)->load(hostile); }),
            "Buffer holds a saved encrypted tile tensor (CTileTensor) where an object of type TTConvFilters belongs "
            "inside a saved object"
            ": the bytes are damaged, or were put together from other saved objects. Give the bytes that "
            "save_to_buffer or save_to_file wrote, unchanged (an undamaged copy).");
}

} // namespace
} // namespace orvane::test
