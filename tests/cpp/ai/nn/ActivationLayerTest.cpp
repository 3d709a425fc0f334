// The activation layer: square and polynomials against the plain node (normalisation, negation,
// evaluation types, the configuration's overrides and their warnings), encrypted coefficients and
// their chain indexes, compression around a long polynomial, the transformer split and merge,
// backward against the plain node, accounting and the saved form.

#include "ai/nn/LayerTestBench.h"
#include "ai/nn/layers/he/ActivationLayer.h"
#include "ai/nn/network/TransformerCircuitSemantics.h"
#include "ai/profile/ModelMode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "circuit/recording/CircuitContext.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "math/tile/TileTensorTestUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// Runs a single polynomial layer on a small input and compares its decrypted result with the plain
// node's. ActBench builds the circuit and fixes the input's layout, scale and chain index; a test
// then adjusts the node or the configuration, and run takes the encrypted input through the
// layers. These changes must come before run or initLayer when they affect how the layer is set
// up, while the activation type is read again at evaluation. Most expectations are read afterwards
// from the layer, the node or the output's chain index. The flag allowing normalisation is global,
// so the test that changes it also restores it.
LayerBenchOptions actPlainCoeffs()
{
  LayerBenchOptions options;
  options.encryptedParameters = false;
  return options;
}

// actInput returns a [3, features] input with values spread over [-1, 1).
DoubleTensor actInput(int features)
{
  // With 4 features the factor is 2/12, so the counts 0 to 11 become steps of 1/6, and the shift
  // by -1 gives -1 up to 5/6. Both signs appear, which lets odd and even terms of a polynomial
  // show up separately.
  DoubleTensor x = countingTensor({3, features}, 0);
  x.multiplyScalar(2.0 / (3 * features));
  DoubleTensor shift({3, features});
  shift.init(shift.getShape(), -1.0);
  x.elementAdd(shift);
  return x;
}

// ActBench: input [batch, features] (3 samples) laid out as (features, batch) in tiles
// [featureTile, batchTile] -> one polynomial node (node 1).
struct ActBench
{
  LayerTestBench bench;

  // A negative chainIndex stands for the context's top index. The type and coefficients are set
  // before validatePlain, and the packed layout is recorded last, since it describes the input of
  // a circuit that already exists.
  ActBench(std::shared_ptr<HeContext> he, const std::string& type, const std::vector<double>& coeffs,
           const LayerBenchOptions& options = actPlainCoeffs(), double inputScale = 1.0, int chainIndex = -1,
           int features = 4, const std::vector<int>& tiles = {4, 4})
      : bench(std::move(he), options)
  {
    bench.addInput(NnDataShape({0, features}, true, false));
    bench.addNode(POLY_NODE, {0});
    poly().activationType = type;
    poly().coeffs = coeffs;
    bench.validatePlain();
    // The tile sizes must multiply to the context's slot count: 4 x 4 and 2 x 8 both fill 16
    // slots. The original sizes are given in packed order, features first, so the permutation {1,
    // 0} is needed to map [batch, features] onto them.
    TTShape shape(tiles);
    shape.setOriginalSizes({features, 3});
    bench.setRecord(0, shape, TensorDimensionMapping::createFromPerm({1, 0}),
                    chainIndex < 0 ? bench.getHe().getTopChainIndex() : chainIndex, inputScale);
  }

  PolyNode& poly() { return bench.node<PolyNode>(1); }
  std::shared_ptr<ActivationLayer> layer() { return layerAt(1); }
  // The cast gives null when slot i holds another kind of layer, and the slot has a usable layer
  // once run or initLayer has filled it.
  std::shared_ptr<ActivationLayer> layerAt(int i)
  {
    return std::dynamic_pointer_cast<ActivationLayer>(bench.getNet().getLayerSlots().at(i));
  }
};

// ---------------------------------------------------------------- forward with plain coefficients

TEST(ActivationLayerTest, ForwardMatchesThePlainNodeByTheNodesRules)
{
  // The first fields set up a case and the fields from normalized on are what the layer must
  // report. An empty optional means nothing was asked, which differs from false: a polynomial with
  // neither a request nor a high degree is still normalised by default.
  struct Row
  {
    std::string name;
    std::string type;
    std::vector<double> coeffs;
    std::optional<bool> normalizeRequest;
    std::optional<EvalType> evalTypeRequest;
    bool allowNormalization;
    // The output scale set by hand (unnormalised polynomials only).
    double outputScale;
    bool normalized;
    EvalType evalType;
    bool negation;
    bool isNegate;
    std::string warning;
    // Chain indexes used up by the layer. For {0.5, 0, -2}, normalising writes the polynomial as
    // -2 * (x^2 - 0.25), moves the 2 into the output scale and the sign into a negation, and
    // leaves one multiplication, x * x. Unnormalised, multiplying by -2 costs a second level. A
    // pure negation costs none.
    int levels;
  };
  const std::vector<double> deg4 = {0.1, 0.2, 0.3, 0.4, 0.5};
  const std::vector<double> deg5 = {0.1, 0.2, -0.3, 0.4, 0.5, 0.25};
  const std::string disabled = "WARNING: ignoring the request to normalize polynomial, disabled by the configuration.";
  // clang-format off
  const Row rows[] = {
      // name, type, coeffs, normalise asked, type asked, normalisation allowed, output scale,
      // normalised, evaluation type, negation, pure negation, warning, levels
      {"square", "square", {}, {}, {}, true, 0, true, MIN_DEPTH, false, false, "", 1},
      {"normalised with negation", "poly", {0.5, 0, -2}, {}, {}, true, 0, true, MIN_DEPTH, true, false, "", 1},
      {"pure negation", "poly", {0, -1}, {}, {}, true, 0, true, MIN_DEPTH, true, true, "", 0},
      {"degree 4 normalised", "poly", deg4, {}, {}, true, 0, true, MIN_DEPTH, false, false, "", 2},
      {"degree 5 not normalised", "poly", deg5, {}, {}, true, 3, false, NUMERICAL_STABILITY, false, false, "", 4},
      {"normalisation turned off", "poly", {0.5, 0, -2}, false, {}, true, 3, false, MIN_DEPTH, false, false, "", 2},
      {"normalisation asked, degree 5", "poly", deg5, true, {}, true, 0, true, NUMERICAL_STABILITY, false, false, "", 3},
      {"evaluation type asked", "poly", deg4, {}, PATERSONSTOCKMAYER, true, 0, true, PATERSONSTOCKMAYER, false, false, "", 3},
      {"normalisation disabled, asked", "poly", {0.5, 0, -2}, true, {}, false, 3, false, MIN_DEPTH, false, false, disabled, 2},
      {"normalisation disabled, not asked", "poly", {0.5, 0, -2}, false, {}, false, 3, false, MIN_DEPTH, false, false, "", 2},
      {"pure negation, normalisation disabled", "poly", {0, -1}, false, {}, false, 0, true, MIN_DEPTH, true, true, "", 0},
  };
  // clang-format on

  const DoubleTensor x = actInput(4);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Set before the layer exists, because it takes part in the choice between normalised and
    // unnormalised evaluation.
    orvaneInternalFlags().allowPolyNormalization = r.allowNormalization;
    ActBench ab(tileMockup(16, 10), r.type, r.coeffs, actPlainCoeffs(), 2.0);
    NeuralNetConfig& config = ab.bench.getNet().getNnContext().getConfig();
    // The requests go into the configuration after the bench is built but before run, which
    // initialises the layer from them.
    config.setNormalizePolyActivation(r.normalizeRequest);
    config.setPolyActivationEvalType(r.evalTypeRequest);
    // Zero marks a row where the scale is left to the layer. Where normalisation is off, the scale
    // is fixed here and must come out of the run unchanged, as checked below.
    if (r.outputScale > 0)
      ab.poly().getOutputMetadata().scaleFactor = r.outputScale;

    // The warning goes to standard output, so the run is captured as a whole and its text is
    // checked at the end of the row.
    testing::internal::CaptureStdout();
    const auto out = ab.bench.run(*ab.bench.encryptFor(0, x));
    const std::string printed = testing::internal::GetCapturedStdout();

    const std::vector<DoubleTensor> plain = ab.bench.runPlain(x);
    EXPECT_LT(maxRelativeDiff(ab.bench.decryptFor(1, *out[1]), plain[1]), 1e-9);
    // The mode query is captured separately, so that whatever it prints neither mixes with the
    // text of the run nor clutters the test log.
    testing::internal::CaptureStdout();
    EXPECT_EQ(ab.layer()->isNormalizedPolyMode(), r.normalized);
    testing::internal::GetCapturedStdout();
    // Restored only after the mode has been queried, since the query still depends on the flag;
    // left at false, it would leak into the tests that follow.
    orvaneInternalFlags().allowPolyNormalization = true;
    EXPECT_EQ(ab.layer()->getPolyEvalType(), r.evalType);
    EXPECT_EQ(ab.poly().getNegation(), r.negation);
    EXPECT_EQ(ab.layer()->isNegate(), r.isNegate);
    // The input was encrypted at the top chain index, so the difference to the output's index is
    // the number of levels the layer consumed.
    EXPECT_EQ(ab.bench.getHe().getTopChainIndex() - out[1]->getChainIndex(), r.levels);
    if (r.outputScale > 0) {
      EXPECT_EQ(ab.poly().getOutputScaleFactor(), r.outputScale);
    }
    if (r.warning.empty())
      EXPECT_EQ(printed.find("WARNING"), std::string::npos) << printed;
    else
      EXPECT_NE(printed.find(r.warning + "\n"), std::string::npos) << printed;
  }
}

TEST(ActivationLayerTest, PolynomialOnTheEncryptedBackend)
{
  const DoubleTensor x = actInput(4);
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted);
    LayerBenchOptions options = actPlainCoeffs();
    options.encryptedParameters = encrypted;
    // The same polynomial runs with plain and with encrypted coefficients. Real encrypted
    // arithmetic is approximate, hence the tolerance of 1e-3 below against 1e-9 on the mockup.
    ActBench ab(tileSeal(16, 3), "poly", {0.5, 0.25, -2}, options);
    ab.poly().getOutputMetadata().scaleFactor = 0.5;
    const auto out = ab.bench.run(*ab.bench.encryptFor(0, x));
    EXPECT_LT(maxRelativeDiff(ab.bench.decryptFor(1, *out[1]), ab.bench.runPlain(x)[1]), 1e-3);
  }
}

TEST(ActivationLayerTest, UnsupportedTypeAndUninitialisedLayer)
{
  ActBench ab(tileMockup(16), "square", {});
  const auto input = ab.bench.encryptFor(0, actInput(4));
  // Layers are initialised in circuit order, as the second takes its input layout from the first.
  ab.bench.initLayer(0);
  const std::shared_ptr<HeLayer> layer = ab.bench.initLayer(1);
  // Changed after initialisation on purpose: the layer accepted "square" and must notice the
  // unknown type at evaluation, in both directions.
  ab.poly().activationType = "relu";
  CTileTensor out(ab.bench.getHe());
  EXPECT_EQ(errorOf<std::runtime_error>([&] { layer->forward({input}, out); }), "Unsupported activation type: relu");
  std::vector<std::shared_ptr<CTileTensor>> grads;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { layer->backward(*input, {input}, grads); }),
            "Unsupported activation type: relu");

  ActivationLayer fresh(ab.bench.getHe(), ab.bench.getNnContext(), 1);
  // The node's type is still "relu" here, so the message also shows that the check for
  // initialisation comes before the check of the type.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { fresh.forward({input}, out); }), "Layer has not been initialized yet");
  // Node 0 is the input node, not a polynomial node, so the constructor's cast to a reference
  // fails with std::bad_cast.
  EXPECT_THROW(ActivationLayer(ab.bench.getHe(), ab.bench.getNnContext(), 0), std::bad_cast);
}

TEST(ActivationLayerTest, RecordedEvaluationClosesItsBlockAlsoOnAThrow)
{
  // This context records the operations as a circuit with nested groups. A group left open by a
  // throw would take in whatever is recorded next, so the list of open groups must be empty after
  // a normal evaluation and after a failed one.
  auto he = std::make_shared<CircuitContext>();
  he->init(HeConfigRequirement::insecure(16, 10, 40, 10));
  ActBench ab(he, "square", {});
  const auto input = ab.bench.encryptFor(0, actInput(4));
  ab.bench.initLayer(0);
  const std::shared_ptr<HeLayer> layer = ab.bench.initLayer(1);
  CTileTensor out(*he);
  layer->forward({input}, out);
  EXPECT_TRUE(he->getCircuit().getOpenGroups().empty());
  ab.poly().activationType = "relu";
  EXPECT_THROW(layer->forward({input}, out), std::runtime_error);
  EXPECT_TRUE(he->getCircuit().getOpenGroups().empty());
}

// ---------------------------------------------------------------- encrypted coefficients

TEST(ActivationLayerTest, EncryptedCoefficientsOneTilePerCoefficient)
{
  const DoubleTensor x = actInput(4);
  // The empty options keep the default of encrypted parameters, in contrast to actPlainCoeffs. The
  // input sits at chain index 8, below the top, so that the index of the coefficient tiles can be
  // told apart from the top one.
  ActBench ab(tileMockup(16, 10), "poly", {0.5, 0.25, -2}, {}, 2.0, 8);
  ab.poly().getOutputMetadata().scaleFactor = 3;
  // Asked for so that it can be refused: encrypted coefficients stay unnormalised, which is also
  // why the output scale is set by hand above.
  ab.bench.getNet().getNnContext().getConfig().setNormalizePolyActivation(true);
  testing::internal::CaptureStdout();
  const auto out = ab.bench.run(*ab.bench.encryptFor(0, x));
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find(
                "WARNING: ignoring the request to normalize polynomial activation coefficients in encrypted mode.\n"),
            std::string::npos);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(ab.layer()->isNormalizedPolyMode());
  testing::internal::GetCapturedStdout();
  EXPECT_LT(maxRelativeDiff(ab.bench.decryptFor(1, *out[1]), ab.bench.runPlain(x)[1]), 1e-9);

  // Without automatic bootstrapping every tile takes the input's chain index.
  ASSERT_EQ(ab.layer()->getCoeffTiles().size(), 3u);
  // Maps a chain index to the number of tiles held at it: three coefficients, three tiles, at
  // index 8.
  EXPECT_EQ(ab.layer()->getUsedTiles(), (std::map<int, int>{{8, 3}}));
  testing::internal::CaptureStdout();
  EXPECT_EQ(ab.layer()->getNumCoeffTiles(), 3);
  testing::internal::GetCapturedStdout();

  // Backward trains plain coefficients only.
  std::vector<std::shared_ptr<CTileTensor>> grads;
  // The helper returns the text of the failed condition, so rewording that assertion in the layer
  // changes what is expected here.
  EXPECT_EQ(assertConditionOf([&] { ab.layer()->backward(*out[1], {out[0]}, grads); }),
            "!getTcNode().isEncryptedParameters()");
}

TEST(ActivationLayerTest, EncryptedCoefficientChainIndexesUnderAutomaticBootstrapping)
{
  // The rows agree with max(input, 3) for the other coefficients and max(input, 4) for the free
  // one: input 2 gives 3 and 4, input 5 gives 5 for both, and input 3 gives 3 and 4. The free
  // coefficient is the first tile.
  struct Row
  {
    int inputChainIndex;
    int freeChainIndex;
    int otherChainIndex;
  };
  // Bootstrapping gives chain index 3; the profile's base chain index is 10.
  const Row rows[] = {{2, 4, 3}, {5, 5, 5}, {3, 4, 3}};
  const DoubleTensor x = actInput(4);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.inputChainIndex);
    ActBench ab(tileBootstrappableMockup(16, 10, 3, 1, true), "poly", {0.5, 0.25, -2}, {}, 1.0, r.inputChainIndex);
    // Must precede run, which encrypts the coefficients; none of the expected indexes reaches this
    // base value.
    ab.bench.setBaseChainIndex(10);
    const auto out = ab.bench.run(*ab.bench.encryptFor(0, x));
    const std::vector<CTile>& tiles = ab.layer()->getCoeffTiles();
    ASSERT_EQ(tiles.size(), 3u);
    EXPECT_EQ(tiles[0].getChainIndex(), r.freeChainIndex);
    EXPECT_EQ(tiles[1].getChainIndex(), r.otherChainIndex);
    EXPECT_EQ(tiles[2].getChainIndex(), r.otherChainIndex);
    EXPECT_LT(maxRelativeDiff(ab.bench.decryptFor(1, *out[1]), ab.bench.runPlain(x)[1]), 1e-9);
  }
}

// ---------------------------------------------------------------- compression

TEST(ActivationLayerTest, LongPolynomialEvaluatesOnTheCompressedLayout)
{
  // Features 8 in tiles of 2 (4 tiles), 3 samples in tiles of 8: two feature tiles fit one.
  const std::vector<double> deg5 = {0.1, 0.2, -0.3, 0.4, 0.5, 0.25};
  const DoubleTensor x = actInput(8);
  ActBench ab(tileBootstrappableMockup(16, 12, 8, 1, true), "poly", deg5, actPlainCoeffs(), 1.0, -1, 8, {2, 8});
  // Asserted first, since otherwise the comparison below could pass on the uncompressed path and
  // prove nothing about compression.
  ASSERT_TRUE(ab.poly().getRequiresCompress(ab.bench.getCircuit().getNode(0).getOutputMetadata().ttShape));
  ab.poly().getOutputMetadata().scaleFactor = 2;
  const auto out = ab.bench.run(*ab.bench.encryptFor(0, x));
  // The layer has to undo the compression: the output carries the sizes and tile sizes of the
  // input, so the next layer sees the layout it expects.
  EXPECT_EQ(out[1]->getShape().getOriginalSizes(), out[0]->getShape().getOriginalSizes());
  EXPECT_EQ(out[1]->getShape().getTileSizes(), out[0]->getShape().getTileSizes());
  EXPECT_LT(maxRelativeDiff(ab.bench.decryptFor(1, *out[1]), ab.bench.runPlain(x)[1]), 1e-9);

  // Without automatic bootstrapping the node asks for no compression.
  ActBench plain(tileMockup(16, 12), "poly", deg5, actPlainCoeffs(), 1.0, -1, 8, {2, 8});
  // The shape and the coefficients are the same as above, so the differing answer comes from the
  // context.
  EXPECT_FALSE(plain.poly().getRequiresCompress(plain.bench.getCircuit().getNode(0).getOutputMetadata().ttShape));
}

// ---------------------------------------------------------------- transformer mode

TEST(ActivationLayerTest, TransformerGroupSplitsAndMergesTheFeatures)
{
  LayerBenchOptions options = actPlainCoeffs();
  options.modeName = ModelMode::TRANSFORMER_MODE;
  LayerTestBench bench(tileMockup(16, 10), options);
  bench.addInput(NnDataShape({1, 8, 1}, true, true));
  bench.addNode(POLY_NODE, {0});
  bench.addNode(POLY_NODE, {1});
  for (int i : {1, 2}) {
    bench.node<PolyNode>(i).activationType = "poly";
    bench.node<PolyNode>(i).coeffs = {0.5, 0.25, 1};
  }
  // The first node opens the group and turns the regular mapping into the split one; the second
  // closes it and turns it back. The tags must be in place before run, because the output layouts
  // are decided at initialisation.
  bench.node<PolyNode>(1).getTags().insert(TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_ROOT);
  bench.node<PolyNode>(2).getTags().insert(TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_END);
  bench.validatePlain();
  // Entry i lists the packed dimensions that original dimension i is mapped to. In the regular
  // mapping the 8 features lie along packed dimension 1, two tiles of 4; in the split mapping they
  // use dimensions 1 and 2.
  const TensorDimensionMapping regular = TensorDimensionMapping::createOriginalToPackedGeneral({{}, {1}, {2, 0}}, 3);
  const TensorDimensionMapping split = TensorDimensionMapping::createOriginalToPackedGeneral({{}, {1, 2}, {}}, 3);
  TTShape shape({1, 4, 4});
  shape.setOriginalSizes({1, 8, 1});
  bench.setRecord(0, shape, regular, bench.getHe().getTopChainIndex());

  DoubleTensor x = countingTensor({1, 8, 1});
  x.multiplyScalar(0.1);
  const auto out = bench.run(*bench.encryptFor(0, x));
  EXPECT_EQ(bench.getNet().getLayerSlots().at(1)->getOutputLayout(), split);
  EXPECT_EQ(bench.getNet().getLayerSlots().at(2)->getOutputLayout(), regular);
  EXPECT_EQ(out[2]->getShape().getOriginalSizes(), (std::vector<int>{1, 8, 1}));
  const std::vector<DoubleTensor> plain = bench.runPlain(x);
  EXPECT_LT(maxRelativeDiff(bench.decryptFor(2, *out[2]), plain[2]), 1e-9);
  // Between the two the features are spread over packed dims 1 and 2: the same values.
  std::vector<double> inside = bench.decryptFor(1, *out[1]).getFlattened();
  std::vector<double> expectedInside = plain[1].getFlattened();
  // The split layout may yield the features in another order than the plain node, so both sides
  // are sorted and compared as collections of values.
  std::sort(inside.begin(), inside.end());
  std::sort(expectedInside.begin(), expectedInside.end());
  ASSERT_EQ(inside.size(), expectedInside.size());
  for (std::size_t i = 0; i < inside.size(); ++i)
    EXPECT_NEAR(inside[i], expectedInside[i], 1e-9);

  // A root must meet the regular mapping, an end the split one.
  bench.node<PolyNode>(2).getTags() = {TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_ROOT};
  EXPECT_EQ(assertConditionOf([&] { bench.initLayer(2); }), "inputLayouts.at(0) == regular");
  bench.node<PolyNode>(1).getTags() = {TransformerCircuitSemantics::TAG_LARGE_ACTIVATION_END};
  EXPECT_EQ(assertConditionOf([&] { bench.initLayer(1); }), "inputLayouts.at(0) == split");

  // Outside the transformer mode the tags change nothing.
  bench.getCircuit().getConfig().modelMode = "regular";
  // Node 2 still has the root tag that was refused above. With the mode switched off it
  // initialises and passes its input mapping through, which is the split one.
  EXPECT_EQ(bench.initLayer(2)->getOutputLayout(), split);
}

// ---------------------------------------------------------------- backward

TEST(ActivationLayerTest, BackwardMatchesThePlainNode)
{
  struct Row
  {
    std::string name;
    std::string type;
    std::vector<double> coeffs;
    double outputScale;
  };
  const Row rows[] = {
      {"square", "square", {}, 0},
      {"poly, normalised", "poly", {0.5, 0.25, -2}, 0},
      {"poly, output scale by hand", "poly", {0.1, 0.2, -0.3, 0.4, 0.5, 0.25}, 3},
      {"constant: zero derivative", "poly", {0.7}, 0},
      {"linear", "poly", {0.3, -0.6}, 0},
  };
  const DoubleTensor x = actInput(4);
  // The counts run from -5 to 6, so the incoming gradient has both signs and a zero.
  const DoubleTensor g = countingTensor({3, 4}, -5);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ActBench ab(tileMockup(16, 12), r.type, r.coeffs, actPlainCoeffs(), 2.0);
    // The degree 5 row is not normalised by default, so it needs a scale set by hand, as in the
    // forward test.
    if (r.outputScale > 0)
      ab.poly().getOutputMetadata().scaleFactor = r.outputScale;
    const auto out = ab.bench.run(*ab.bench.encryptFor(0, x));
    std::vector<std::shared_ptr<CTileTensor>> grads;
    // The incoming gradient has the layout of the layer's output, hence encryptFor(1), while the
    // result has that of its input and is decrypted for node 0. For the linear row the derivative
    // is -0.6, so a gradient of -5 becomes 3.
    ab.layer()->backwardWrapper(*ab.bench.encryptFor(1, g, ab.bench.getHe().getTopChainIndex()), {out[0]}, grads);
    ASSERT_EQ(grads.size(), 1u);
    const std::vector<DoubleTensor> expected = ab.poly().tcComputeBackwardPlain(g, {x});
    EXPECT_LT(maxRelativeDiff(ab.bench.decryptFor(0, *grads[0]), expected[0]), 1e-9);
  }
}

// ---------------------------------------------------------------- accounting and saved form

TEST(ActivationLayerTest, UsedTilesAndMemoryEstimate)
{
  // Declared before the bench and so destroyed after it, as the bench's lazy loading works with
  // this path.
  TileTempDir dir;
  const auto he = tileEmpty(16, 10);
  // Sizes are keyed by slot count and chain index. The entry for index 6 differs, so an estimate
  // taken at the wrong index would give 3600 instead of 4 * 1000 = 4000.
  he->setEstimatedMeasures({{"size.ctile.16.7", 1000}, {"size.ctile.16.6", 900}});
  ActBench ab(he, "poly", {0.5, 0.25, -2, 1}, {LAZY_LOADING, dir.getPath().string(), "regular", true}, 1.0, 7);
  ab.bench.run(*ab.bench.encryptFor(0, DoubleTensor({3, 4})));
  EXPECT_EQ(ab.layer()->getUsedTiles(), (std::map<int, int>{{7, 4}}));
  EXPECT_EQ(ab.layer()->getEstimatedMemoryUsageBytes(), (std::pair<int64_t, int64_t>{0, 4000}));

  // A square has no coefficients, so the map stays empty. This bench also uses no lazy loading,
  // and the memory estimate insists on it.
  ActBench none(tileEmpty(16, 10), "square", {});
  none.bench.run(*none.bench.encryptFor(0, DoubleTensor({3, 4})));
  EXPECT_EQ(none.layer()->getUsedTiles(), (std::map<int, int>{}));
  EXPECT_EQ(assertConditionOf([&] { none.layer()->getEstimatedMemoryUsageBytes(); }),
            "getNeuralNetContext().getNeuralNet().getProfile().getLazyMode() != NONE");
}

TEST(ActivationLayerTest, SavedAndReloadedLayerGivesTheSameOutput)
{
  const DoubleTensor x = actInput(4);
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted);
    LayerBenchOptions options = actPlainCoeffs();
    options.encryptedParameters = encrypted;
    ActBench ab(tileMockup(16, 10), "poly", {0.5, 0.25, -2}, options, 2.0);
    ab.poly().getOutputMetadata().scaleFactor = 3;
    const auto input = ab.bench.encryptFor(0, x);
    const auto out = ab.bench.run(*input);
    std::ostringstream saved;
    const std::streamoff written = ab.layer()->save(saved);
    std::ostringstream frame;
    // The qualified call skips the override and writes just the base part, which serves as the
    // reference for what the coefficients add.
    ab.layer()->HeLayer::save(frame);
    // Plain coefficients add nothing to the frame; encrypted ones a count and three tiles.
    if (!encrypted)
      EXPECT_EQ(saved.str(), frame.str());
    else
      EXPECT_GT(saved.str().size(), frame.str().size() + 4);
    // The returned size must match the bytes really written, and load must report the same number.
    EXPECT_EQ(written, static_cast<std::streamoff>(saved.str().size()));

    // A newly constructed layer gets its state from the stream alone; no initialisation runs
    // before forward.
    const std::shared_ptr<HeLayer> loaded = ab.bench.construct(1);
    std::istringstream in(saved.str());
    EXPECT_EQ(loaded->load(in), written);
    CTileTensor again(ab.bench.getHe());
    loaded->forward({out[0]}, again);
    // Exact equality is possible because the mockup computes both outputs from the same input and
    // identical coefficients.
    EXPECT_EQ(tensorMaxDiff(ab.bench.decryptFor(1, again), ab.bench.decryptFor(1, *out[1])), 0);
    std::ostringstream resaved;
    loaded->save(resaved);
    // Saving again checks that the load lost nothing, including details that the output would not
    // reveal.
    EXPECT_EQ(resaved.str(), saved.str());
  }
}

TEST(ActivationLayerTest, LoadRefusesACoefficientCountUnlikeTheNodes)
{
  ActBench ab(tileMockup(16, 10), "poly", {0.5, 0.25, -2}, {}, 2.0);
  const auto out = ab.bench.run(*ab.bench.encryptFor(0, actInput(4)));
  std::ostringstream frame;
  ab.layer()->HeLayer::save(frame);
  std::ostringstream saved;
  ab.layer()->save(saved);
  const std::string bytes = saved.str();
  // The count of tiles follows the base part directly, so its offset is that part's length.
  const std::size_t countAt = frame.str().size();

  // A body whose count says 2 and that holds two tiles would load into a layer that evaluates a
  // different polynomial; counts far beyond the node's are refused before any tile is built.
  std::string two = bytes;
  std::ostringstream twoCount;
  BinIoUtils::writeInt32(twoCount, 2);
  two.replace(countAt, 4, twoCount.str());
  std::ostringstream firstTiles;
  ab.layer()->getCoeffTiles()[0].save(firstTiles);
  ab.layer()->getCoeffTiles()[1].save(firstTiles);
  // Keeps the base part and the new count, drops the three old tiles and appends the first two.
  // The body is then consistent in itself, and only a comparison with the node's 3 coefficients
  // can reject it.
  two = two.substr(0, countAt + 4) + firstTiles.str();

  struct Row
  {
    std::string name;
    std::string body;
    std::string message;
  };
  // Overwrites the 4 bytes of the count and leaves the three tiles as they are, so the count
  // contradicts the content.
  auto withCount = [&](int32_t count) {
    std::ostringstream c;
    BinIoUtils::writeInt32(c, count);
    std::string b = bytes;
    b.replace(countAt, 4, c.str());
    return b;
  };
  const std::string prefix = "Unexpected number of coefficient tiles ";
  const Row rows[] = {
      {"fewer tiles, all present", two, prefix + "2, the node needs 3"},
      {"more", withCount(4), prefix + "4, the node needs 3"},
      {"huge", withCount(1 << 30), prefix + "1073741824, the node needs 3"},
      {"negative", withCount(-1), prefix + "-1, the node needs 3"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new layer for each row, so nothing from an earlier attempt can influence the checks on the
    // state after the refusal.
    const std::shared_ptr<ActivationLayer> loaded = std::dynamic_pointer_cast<ActivationLayer>(ab.bench.construct(1));
    std::istringstream in(r.body);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { loaded->load(in); }), r.message);
    // A refused load must leave the layer as constructed: not initialised, so forward rejects it,
    // and without any tiles.
    EXPECT_FALSE(loaded->isInitialized());
    EXPECT_TRUE(loaded->getCoeffTiles().empty());
  }
}

} // namespace
} // namespace orvane::test
