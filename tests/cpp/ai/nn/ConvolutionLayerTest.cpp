// The first-layer convolution: image to column (the input unfolded by the bench's helper) and
// batch packing against the plain node, per-feature output scales, the filter tensor's
// arrangement, the refusals, accounting and the saved form.

#include "ai/nn/LayerTestBench.h"
#include "ai/nn/layers/he/ConvolutionLayer.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/mockup/EmptyContext.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// ConvCase describes a convolution bench: a square image of one channel, the window, and the
// input's tile sizes (tile size 1 in dims 0 and 1: batch packing).
struct ConvCase
{
  int image = 6;
  int kernel = 3;
  int stride = 1;
  int filters = 2;
  int batch = 2;
  // Tile sizes in the order window element, output position times filter, batch. For batch packing
  // the first two dims are instead the image's height and width, one pixel to a tile, and the
  // slots hold samples.
  std::vector<int> tiles = {16, 4, 1};
  bool channelsLast = true;
  Padding2d padding;
  bool bias = true;
};

// convImage returns a [batch, size, size, 1] image with values in (0, 1].
DoubleTensor convImage(int batch, int size)
{
  DoubleTensor x = countingTensor({batch, size, size, 1});
  x.multiplyScalar(1.0 / (batch * size * size));
  return x;
}

// ConvBench: input [batch, H, W, 1] (or [batch, 1, H, W]) -> convolution (node 1), input scale 2,
// output scale 4, filters and biases with distinct values.
struct ConvBench
{
  ConvCase c;
  LayerTestBench bench;
  int outSize = 0;

  ConvBench(std::shared_ptr<HeContext> he, const ConvCase& cc, const LayerBenchOptions& options = {})
      : c(cc), bench(std::move(he), options)
  {
    // The flag is set in the circuit's and in the network context's configuration, so that the
    // plain node and the layer read the image in the same order.
    bench.getCircuit().getConfig().channelsLast = c.channelsLast;
    bench.getNet().getNnContext().getConfig().setChannelsLast(c.channelsLast);
    const std::vector<int> inShape =
        c.channelsLast ? std::vector<int>{0, c.image, c.image, 1} : std::vector<int>{0, 1, c.image, c.image};
    bench.addInput(NnDataShape(inShape, c.channelsLast, false));
    bench.addNode(CONV_2D_NODE, {0});
    ConvolutionNode& n = conv();
    n.kernelHeight = n.kernelWidth = c.kernel;
    n.strideHeight = n.strideWidth = c.stride;
    n.numFilters = c.filters;
    n.padding = c.padding;
    n.hasBias = c.bias;
    bench.validatePlain();
    // The start of -4 gives weights of both signs, and their distinct values make a misplaced
    // filter element visible in the output.
    DoubleTensor w = countingTensor({c.kernel, c.kernel, 1, c.filters}, -4);
    w.multiplyScalar(0.25);
    n.setPlainWeight(n.getWeightIndexByName("filters"), w);
    if (c.bias)
      n.setPlainWeight(n.getWeightIndexByName("bias"), countingTensor({1, c.filters}, -1));
    // With the input recorded at scale 2 and the output at 4, the weights have to make up the
    // difference, so an ignored scale would show in the result.
    n.getOutputMetadata().scaleFactor = 4;
    // Integer division drops a last partial step: 28 pixels, a window of 5 and stride 2 give 23 /
    // 2 + 1 = 12. The vertical padding stands for both directions, as the image is square and the
    // cases pad all sides alike.
    outSize = (c.image + c.padding.up + c.padding.down - c.kernel) / c.stride + 1;
    // This comes last because the recorded shape depends on outSize.
    setInputRecord(recordShape());
  }

  ConvolutionNode& conv() { return bench.node<ConvolutionNode>(1); }
  bool batchPacking() const { return c.tiles[0] == 1 && c.tiles[1] == 1; }
  int positions() const { return outSize * outSize; }

  TTShape recordShape() const
  {
    // In image to column form each output position is repeated for each filter. A 6x6 image with a
    // 3x3 window, stride 1 and 2 filters gives 9 rows and 4 * 4 * 2 = 32 columns.
    TTShape s(c.tiles);
    if (batchPacking())
      s.setOriginalSizes({c.image, c.image, c.batch});
    else
      s.setOriginalSizes({c.kernel * c.kernel, positions() * c.filters, c.batch});
    return s;
  }

  void setInputRecord(const TTShape& shape)
  {
    // The mapping follows the configured channel order. The scale of 2 is part of the record, so
    // encryptFor and the layer both work from it.
    bench.setRecord(0, shape, c.channelsLast ? TENSOR_DIM_MAPPING_XYB_C_CHANNELS_LAST : TENSOR_DIM_MAPPING_XYB_C,
                    bench.getHe().getTopChainIndex(), 2.0);
  }

  // Returns the image in the node's order.
  DoubleTensor nodeImage(const DoubleTensor& image) const
  {
    DoubleTensor res = image;
    // Images are built with channels last; for a channels-first node [B, H, W, 1] becomes [B, 1,
    // H, W].
    if (!c.channelsLast)
      res.reorderDims({0, 3, 1, 2});
    return res;
  }

  // Returns the encrypted input of the packing for a channels-last image.
  std::shared_ptr<CTileTensor> encryptImage(const DoubleTensor& image)
  {
    // Batch packing encrypts the image as it is, since the layer moves the window itself. In the
    // other packing the windows are laid out before encryption, so padding and stride are already
    // applied there.
    if (batchPacking())
      return bench.encryptFor(0, nodeImage(image));
    return bench.encryptFor(
        0, nodeImage(unfoldImageToColumns(image, c.kernel, c.kernel, c.stride, c.stride, c.padding, c.filters)));
  }

  // Returns the plain node's output as [batch, positions * filters], position-major.
  DoubleTensor plainColumns(const DoubleTensor& image)
  {
    // Entry 1 is the output of the convolution node; entry 0 is the input's.
    DoubleTensor out = bench.runPlain(nodeImage(image))[1];
    // The channel dim must be last before the reshape, so that filters vary fastest and column p *
    // filters + f holds filter f at position p, as in the encrypted output.
    if (!c.channelsLast)
      out.reorderDims({0, 2, 3, 1});
    out.reshapeLastOrder({c.batch, positions() * c.filters});
    return out;
  }

  std::shared_ptr<ConvolutionLayer> layer()
  {
    return std::dynamic_pointer_cast<ConvolutionLayer>(bench.getNet().getLayerSlots().at(1));
  }
};

// ---------------------------------------------------------------- forward

TEST(ConvolutionLayerTest, ForwardMatchesThePlainNode)
{
  struct Row
  {
    std::string name;
    std::shared_ptr<HeContext> he;
    ConvCase c;
    double tolerance;
  };
  // The tile sizes of each row multiply to the slot count of its context, for example 32 * 64 * 2
  // = 4096 and 16 * 4 * 1 = 64. The first row has 12 * 12 * 5 = 720 columns and so spreads over
  // several tiles.
  const Row rows[] = {
      {"image to column 28x28, 5x5 filters, stride 2, 5 filters", tileMockup(4096, 10),
       ConvCase{28, 5, 2, 5, 2, {32, 64, 2}}, 1e-9},
      {"image to column, channels first", tileMockup(64, 10), ConvCase{6, 3, 1, 2, 2, {16, 2, 2}, false}, 1e-9},
      {"image to column, padded", tileMockup(64, 10), ConvCase{5, 3, 2, 2, 2, {16, 4, 1}, true, Padding2d(1, 1, 1, 1)},
       1e-9},
      {"image to column on SEAL_CKKS", tileSeal(64, 3), ConvCase{6, 3, 1, 2, 2, {16, 2, 2}}, 1e-3},
      {"batch packing", tileMockup(16, 10), ConvCase{6, 3, 1, 2, 3, {1, 1, 16}}, 1e-9},
      {"batch packing, stride 2", tileMockup(16, 10), ConvCase{7, 3, 2, 3, 3, {1, 1, 16}}, 1e-9},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ConvBench cb(r.he, r.c);
    const DoubleTensor image = convImage(r.c.batch, r.c.image);
    const auto out = cb.bench.run(*cb.encryptImage(image));
    EXPECT_EQ(cb.layer()->isBatchPackingMode(), cb.batchPacking());
    // Both packings must end in the same layout, so that later layers need not know which one was
    // used.
    EXPECT_EQ(cb.layer()->getOutputLayout(), TENSOR_DIM_MAPPING_XB);
    EXPECT_LT(maxRelativeDiff(cb.bench.decryptFor(1, *out[1]), cb.plainColumns(image)), r.tolerance);
    // One multiplication; the biases meet the product one chain index lower.
    EXPECT_EQ(out[1]->getChainIndex(), r.he->getTopChainIndex() - 1);
    EXPECT_EQ(cb.layer()->getFilters()->getChainIndex(), r.he->getTopChainIndex());
    EXPECT_EQ(cb.layer()->getBiases()->getChainIndex(), r.he->getTopChainIndex() - 1);
  }
}

// Without a bias: forward matches the plain node, and backward reaches the layer's own refusal
// rather than tripping over the absent bias.
TEST(ConvolutionLayerTest, WithoutBiasRunsAndRefusesBackwardAsNotImplemented)
{
  ConvCase c{6, 3, 1, 2, 2, {16, 2, 2}};
  // The flag is the last member, after the padding, so it is set by name instead of spelling out
  // the defaults before it.
  c.bias = false;
  ConvBench cb(tileMockup(64, 10), c);
  const DoubleTensor image = convImage(c.batch, c.image);
  const auto out = cb.bench.run(*cb.encryptImage(image));
  EXPECT_EQ(cb.layer()->getBiases(), nullptr);
  EXPECT_LT(maxRelativeDiff(cb.bench.decryptFor(1, *out[1]), cb.plainColumns(image)), 1e-9);
  std::vector<std::shared_ptr<CTileTensor>> grads;
  // The wrapper handles the gradients and weights around the layer's own backward. Expecting this
  // exact text shows that the call got past that handling with a null bias.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { cb.layer()->backwardWrapper(*out[1], {out[0]}, grads); }),
            "HeLayer::backward method not implemented");
  // The bias keeps its place in the weight list as a null entry, so code that goes by index must
  // expect null there.
  EXPECT_EQ(cb.layer()->getWeights().at(1), nullptr);

  // The filters are packed per output position and have no logical layout to decrypt into:
  // without a bias decryption is refused as with one, not over the node's single weight name.
  ConvBench biased(tileMockup(64, 10), ConvCase{6, 3, 1, 2, 2, {16, 2, 2}});
  biased.bench.run(*biased.encryptImage(image));
  const std::string refusal = errorOf<std::runtime_error>([&] { biased.layer()->decryptDecode(biased.conv()); });
  // rfind with position 0 looks only at the start of the text, so this checks the prefix and
  // leaves the rest of the message free.
  EXPECT_EQ(refusal.rfind("Cannot decrypt the weights of layer Convolution", 0), 0u) << refusal;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { cb.layer()->decryptDecode(cb.conv()); }), refusal);
}

TEST(ConvolutionLayerTest, PerFeatureOutputScalesMultiplyFiltersAndBiases)
{
  // One case for each packing, with three filters so that a factor applied to the wrong filter is
  // seen.
  for (const ConvCase& c : {ConvCase{6, 3, 1, 3, 2, {16, 2, 2}}, ConvCase{6, 3, 1, 3, 2, {1, 1, 64}}}) {
    SCOPED_TRACE(c.tiles[0]);
    ConvBench cb(tileMockup(64, 10), c);
    const std::vector<double> factors = {2, 0.5, 3};
    cb.conv().outputPerFeatureScaleFactors = factors;
    const DoubleTensor image = convImage(c.batch, c.image);
    const auto out = cb.bench.run(*cb.encryptImage(image));
    DoubleTensor expected = cb.plainColumns(image);
    // Columns are position-major, so column k belongs to filter k % 3: column 4 is filter 1 and is
    // scaled by 0.5. The plain output does not include these factors, so they are applied here by
    // hand.
    for (int b = 0; b < c.batch; ++b)
      for (int k = 0; k < expected.getDimSize(1); ++k)
        expected.at(b, k) *= factors[k % c.filters];
    EXPECT_LT(maxRelativeDiff(cb.bench.decryptFor(1, *out[1]), expected), 1e-9);
  }
}

TEST(ConvolutionLayerTest, FilterTensorCarriesEveryFilterAtEveryPosition)
{
  // 2x2 filters, two of them, over 9 output positions (a 4x4 image, stride 1).
  ConvBench cb(tileMockup(64, 10), ConvCase{4, 2, 1, 2, 2, {8, 4, 2}});
  // The layers are set up by hand, in node order, because this test calls the tensor builders
  // directly and does not need a run.
  cb.bench.getCircuit().getNode(1).initScaleHandlingMembers();
  cb.bench.initLayer(0);
  const auto layer = std::dynamic_pointer_cast<ConvolutionLayer>(cb.bench.initLayer(1));
  // The builder takes the filters as height, width, filter, without the channel dim of size 1 that
  // the node's weight has.
  DoubleTensor w({2, 2, 2});
  w.init({2, 2, 2}, std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}, false);
  DoubleTensor b({1, 1, 2});
  b.init({1, 1, 2}, std::vector<double>{10, 20}, false);
  const auto [filters, biases] = layer->buildFiltersAndBiasesTensors(w, b);
  ASSERT_EQ(filters.getShape(), (std::vector<int>{4, 9 * 2, 1}));
  // Window element (i, j) goes to row i * 2 + j and filter f at position p to column p * 2 + f.
  // For i = 1, j = 0, p = 3 and f = 1 that is row 2, column 7. The bias of the same filter is
  // expected in the same column.
  for (int p = 0; p < 9; ++p)
    for (int f = 0; f < 2; ++f) {
      for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
          EXPECT_EQ(filters.at(i * 2 + j, p * 2 + f, 0), w.at(i, j, f));
      EXPECT_EQ(biases->at(0, p * 2 + f, 0), b.at(0, 0, f));
    }
  const auto [filterShape, biasShape] = layer->buildFiltersAndBiasesShapes();
  EXPECT_EQ(filterShape.getTileSizes(), (std::vector<int>{8, 4, 2}));
  // The weights are the same for every sample, so the batch dim is duplicated. The biases have one
  // value per column and are duplicated along the window dim too, matching a sum that is present
  // in each of its slots.
  EXPECT_TRUE(filterShape.getDim(2).isFullyDuplicated());
  EXPECT_TRUE(biasShape.getDim(0).isFullyDuplicated());

  // Without a bias slot 1 stays empty and forward adds nothing.
  ConvCase noBias{6, 3, 1, 2, 2, {16, 2, 2}};
  noBias.bias = false;
  ConvBench nb(tileMockup(64, 10), noBias);
  const DoubleTensor image = convImage(2, 6);
  const auto out = nb.bench.run(*nb.encryptImage(image));
  EXPECT_EQ(nb.layer()->getBiases(), nullptr);
  EXPECT_EQ(out[1]->getChainIndex(), nb.bench.getHe().getTopChainIndex() - 1);
  EXPECT_LT(maxRelativeDiff(nb.bench.decryptFor(1, *out[1]), nb.plainColumns(image)), 1e-9);
}

// ---------------------------------------------------------------- refusals

TEST(ConvolutionLayerTest, RefusesWhatItCannotRun)
{
  const ConvCase base{6, 3, 1, 2, 2, {16, 2, 2}};

  // Not fed by the network input.
  {
    // ConvBench places the convolution directly after the input, so this circuit is built by hand
    // with another node in between.
    LayerTestBench bench(tileMockup(64, 10));
    bench.addInput(NnDataShape({0, 6, 6, 1}, true, false));
    bench.addNode(POLY_NODE, {0});
    bench.node<PolyNode>(1).activationType = "square";
    bench.addNode(CONV_2D_NODE, {1});
    bench.node<ConvolutionNode>(2).kernelHeight = bench.node<ConvolutionNode>(2).kernelWidth = 3;
    bench.node<ConvolutionNode>(2).strideHeight = bench.node<ConvolutionNode>(2).strideWidth = 1;
    bench.node<ConvolutionNode>(2).numFilters = 2;
    bench.getCircuit().getConfig().channelsLast = true;
    bench.validatePlain();
    // Construction and init are separate steps here, so the layer is still at hand to show that a
    // failed init leaves it uninitialised.
    const std::shared_ptr<HeLayer> layer = bench.construct(2);
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { layer->init(bench.getCircuit().getNode(2)); }),
              "Convolution layer of image to column packing must be the first layer of the NN");
    EXPECT_FALSE(layer->isInitialized());
  }

  // Three channels.
  {
    ConvBench cb(tileMockup(64, 10), base);
    // The weight is replaced after the bench has validated the circuit, so it is the layer's own
    // shape check that has to refuse it.
    cb.conv().setPlainWeight(0, DoubleTensor({3, 3, 3, 2}));
    cb.bench.initLayer(0);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { cb.bench.initLayer(1); }),
              "Expecting shape [3,3,1,2] but found [3,3,3,2]");
  }

  // The channels-first mapping under a channels-last configuration.
  {
    ConvBench cb(tileMockup(64, 10), base);
    // Only the mapping differs from a valid record; the shape is the one the layer expects.
    cb.bench.setRecord(0, cb.recordShape(), TENSOR_DIM_MAPPING_XYB_C, cb.bench.getHe().getTopChainIndex());
    cb.bench.initLayer(0);
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { cb.bench.initLayer(1); }),
              "Convolution layer of image to column packing must have an input in XYB__C dimension mapping");
  }

  // Batch packing slides over the image as it is: no padding.
  {
    ConvCase padded{6, 3, 1, 2, 2, {1, 1, 16}};
    padded.padding = Padding2d(1, 1, 1, 1);
    ConvBench cb(tileMockup(16, 10), padded);
    cb.bench.initLayer(0);
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { cb.bench.initLayer(1); }),
              "Convolution layer in batch packing takes no padding");
  }

  // The input layouts.
  struct Row
  {
    std::string name;
    std::vector<int> tiles;
    std::vector<int> sizes;
    bool fixedBatch;
    bool duplicatedBatch;
    std::string message;
  };
  // A valid input here is {9, 32, 2} in three dims with 64 slots, and each row departs from it so
  // that one check answers. The four-dim row still has 16 * 2 * 2 * 1 = 64 slots, while the slots
  // row has 16 * 2 * 1 = 32.
  const Row rows[] = {
      {"four dims", {16, 2, 2, 1}, {9, 32, 2, 1}, false, false, "Convolution input shape must be 3D"},
      {"slots", {16, 2, 1}, {9, 32, 1}, false, false, "Convolution input shape must have 64 slots"},
      {"dim 0", {16, 2, 2}, {8, 32, 2}, false, false, "Convolution input shape does not equal expected at dim 0"},
      {"dim 1", {16, 2, 2}, {9, 31, 2}, false, false, "Convolution input shape does not equal expected at dim 1"},
      {"dim 2, fixed batch",
       {16, 2, 2},
       {9, 32, 1},
       true,
       false,
       "Convolution input shape does not equal expected at dim 2"},
      {"dim 2 duplicated",
       {16, 2, 2},
       {9, 32, 1},
       false,
       true,
       "Convolution input shape should have no duplicated values at dim 2"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ConvBench cb(tileMockup(64, 10), base);
    // The size of dim 2 can only be wrong when the batch size is fixed. Here it is fixed at 2
    // while the record has 1, and the input node and the convolution are both changed so that they
    // agree.
    if (r.fixedBatch) {
      const NnDataShape fixed({2, 6, 6, 1}, true, true);
      cb.bench.getCircuit().getNode(0).inputShapes = {fixed};
      cb.bench.getCircuit().getNode(0).outputShape = fixed;
      cb.conv().inputShapes = {fixed};
    }
    TTShape s(r.tiles);
    s.setOriginalSizes(r.sizes);
    if (r.duplicatedBatch)
      s.getDim(2).setFullyDuplicated();
    cb.setInputRecord(s);
    // The input layer is set up first and must accept the record, so that the refusal comes from
    // the convolution.
    cb.bench.initLayer(0);
    EXPECT_EQ(shapeErrorText([&] { cb.bench.initLayer(1); }), r.message);
  }
}

// ---------------------------------------------------------------- accounting and saved form

TEST(ConvolutionLayerTest, TilesAndMemoryEstimates)
{
  struct Row
  {
    std::string name;
    ConvCase c;
    // Number of weight tiles at each chain index: filters at the top, biases one below.
    std::map<int, int> tiles;
    int64_t estimate;
  };
  // Filters at chain index 10 (1000 bytes a tile), biases at 9 (900 bytes).
  const Row rows[] = {
      // 9 x 32 filter values in tiles 16 x 2: 16 tiles; the biases as many.
      {"image to column: the larger", ConvCase{6, 3, 1, 2, 2, {16, 2, 2}}, {{10, 16}, {9, 16}}, 16000},
      // 3 x 3 x 2 filter tiles, 2 bias tiles: both awake together.
      {"batch packing: the sum", ConvCase{6, 3, 1, 2, 3, {1, 1, 64}}, {{10, 18}, {9, 2}}, 18000 + 1800},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Declared before the bench, which is given its path for lazy loading, so that the directory
    // is removed only after the bench is destroyed.
    TileTempDir dir;
    const auto he = tileEmpty(64, 10);
    // The measures are keyed by slot count and chain index, so these two entries cover the filters
    // at 10 and the biases at 9.
    he->setEstimatedMeasures({{"size.ctile.64.10", 1000}, {"size.ctile.64.9", 900}});
    ConvBench cb(he, r.c, {LAZY_LOADING, dir.getPath().string(), "regular", true});
    // The run comes before the checks because it sets up the layer whose tiles are counted.
    cb.bench.run(*cb.encryptImage(convImage(r.c.batch, r.c.image)));
    EXPECT_EQ(cb.layer()->getUsedTiles(), r.tiles);
    EXPECT_EQ(cb.layer()->getEstimatedMemoryUsageBytes().first, r.estimate);
  }
}

TEST(ConvolutionLayerTest, SavedAndReloadedLayerGivesTheSameOutput)
{
  for (const ConvCase& c : {ConvCase{6, 3, 1, 2, 2, {16, 2, 2}}, ConvCase{6, 3, 1, 2, 3, {1, 1, 64}}}) {
    SCOPED_TRACE(c.tiles[0]);
    ConvBench cb(tileMockup(64, 10), c);
    const auto out = cb.bench.run(*cb.encryptImage(convImage(c.batch, c.image)));
    std::ostringstream saved;
    cb.layer()->save(saved);
    // The new layer is not initialised from the node, so its filters, biases and layout have to
    // come from the saved form.
    const std::shared_ptr<HeLayer> loaded = cb.bench.construct(1);
    std::istringstream in(saved.str());
    loaded->load(in);
    CTileTensor again(cb.bench.getHe());
    // The first output of the run is the encrypted input, so both layers work on the same
    // ciphertext and the results can be compared without a tolerance.
    loaded->forward({out[0]}, again);
    EXPECT_EQ(tensorMaxDiff(cb.bench.decryptFor(1, again), cb.bench.decryptFor(1, *out[1])), 0);
    std::ostringstream resaved;
    loaded->save(resaved);
    // Saving the loaded layer must give the same bytes, which also covers members that do not
    // affect the output.
    EXPECT_EQ(resaved.str(), saved.str());
  }
}

} // namespace
} // namespace orvane::test
