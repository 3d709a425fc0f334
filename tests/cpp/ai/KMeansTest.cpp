// The encrypted k-means model: squared distances and nearest centroids on the mockup (exact), on a
// small insecure "SEAL_CKKS" ring (tolerance) and after compiling; the packed layout, the operation
// counts of a prediction, the encoder's decoding and the refusals.
#include "AiTestUtils.h"
#include "KMeansTestUtils.h"
#include "OptimizerTestUtils.h"
#include "ai/arima/ArimaForecastRange.h"
#include "ai/decision_tree/XGBoostIoEncoderImpl.h"
#include "ai/kmeans/KMeansIoEncoderImpl.h"
#include "ai/logistic_regression/LogisticRegressionFitRange.h"
#include "common/AssertText.h"
#include "common/ErrorText.h"
#include "hebase/mockup/RunStats.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

namespace orvane::test {
namespace {

// KMeansExposed reaches the protected forward pass, which predict guards with the base's checks.
class KMeansExposed : public KMeans
{
public:
  using KMeans::KMeans;
  using KMeans::predictImpl;
};

// Reads the first three entries unchecked, so a layout needs at least three: {2, 4, 2} gives
// "[2,4,2]", the trace text that tells which layout of a loop failed.
std::string kmeansLayoutName(const std::vector<int>& tiles)
{
  return "[" + std::to_string(tiles[0]) + "," + std::to_string(tiles[1]) + "," + std::to_string(tiles[2]) + "]";
}

// kmeansWorstRelativeDiff compares decrypted distances [1, K, B] with the reference [K][B].
double kmeansWorstRelativeDiff(const DoubleTensor& got, const std::vector<std::vector<double>>& expected)
{
  // A shape mismatch is recorded without leaving the helper, because a fatal assertion cannot be
  // used in a function that returns a value. The reference must hold at least one centroid row, or
  // at(0) throws.
  EXPECT_EQ(got.getShape(),
            (std::vector<int>{1, static_cast<int>(expected.size()), static_cast<int>(expected.at(0).size())}));
  // The error is relative for references above 1 and absolute below that, so a distance near zero
  // does not inflate it: 50.05 against 50 gives 0.001, and 0.011 against 0.01 also gives 0.001.
  double worst = 0;
  for (std::size_t k = 0; k < expected.size(); ++k)
    for (std::size_t b = 0; b < expected[k].size(); ++b)
      worst = std::max(worst, std::abs(got.at(0, static_cast<int>(k), static_cast<int>(b)) - expected[k][b]) /
                                  std::max(1.0, std::abs(expected[k][b])));
  return worst;
}

// Widens the integer labels to double, because decoded labels arrive in a DoubleTensor and the
// tests compare the two vectors with ==.
std::vector<double> kmeansLabelsOf(const KMeansFixture& fixture)
{
  return std::vector<double>(fixture.labels.begin(), fixture.labels.end());
}

} // namespace

TEST(KMeansTest, ExampleOnMockup)
{
  // Every layout of (features, centroids, batch) tiles: one tile, dimensions spread over several
  // tiles, padded dimensions; with encrypted and with plain centroids.
  const std::vector<std::vector<int>> layouts = {{2, 4, 2}, {1, 4, 4}, {2, 2, 4}, {4, 2, 2}, {1, 1, 16}, {2, 8, 1}};
  // Every layout above multiplies to 16, for instance 2*4*2 and 1*1*16, so one context of 16 slots
  // serves them all. A layout added to the list must keep that product.
  auto he = testMockup(16, 2);
  const auto plain = kmeansPlainFromCsv(kmeansExampleCsv);
  // For (1,9) the squared distances to (0,0), (10,10) and (0,10) are 1+81=82, 81+1=82 and 1+1=2;
  // for (5,5) all three are 25+25=50. The three values of one sample stand together, hence the
  // index b * 3 + k in the check.
  const std::vector<double> distances = {82, 82, 2, 50, 50, 50}; // [1, centroid, sample], sample fastest below
  for (const auto& tiles : layouts)
    for (bool encrypted : {true, false}) {
      SCOPED_TRACE(kmeansLayoutName(tiles) + (encrypted ? " encrypted" : " plain"));
      // kmeansModel chooses encodeEncrypt or encode from the profile's flag, so the same loop body
      // covers encrypted and plain centroids.
      const auto model = kmeansModel(*he, *plain, kmeansProfile(*he, tiles, encrypted));
      EXPECT_EQ(model->getNumFeatures(), 2);
      EXPECT_EQ(model->getNumCentroids(), 3);
      EXPECT_EQ(model->getCentroids()->isEncrypted(), encrypted);
      // With a batch tile of 1, as in {2,8,1}, the two samples no longer fit in one batch, and
      // kmeansRun joins the batches again before the checks.
      const KMeansRun run = kmeansRun(*model, {{1, 9}, {5, 5}});
      // Fatal, because the loop below indexes the tensor by these sizes.
      ASSERT_EQ(run.distances.getShape(), (std::vector<int>{1, 3, 2}));
      for (int k = 0; k < 3; ++k)
        for (int b = 0; b < 2; ++b)
          EXPECT_EQ(run.distances.at(0, k, b), distances[b * 3 + k]) << k << "," << b;
      // Sample 0 is nearest to centroid 2 at distance 2. Sample 1 is 50 away from all three, and
      // the tie goes to the lowest index, 0.
      EXPECT_EQ(run.labels.getShape(), (std::vector<int>{1, 2}));
      EXPECT_EQ(run.labels.getFlattened(), (std::vector<double>{2, 0}));
    }
}

TEST(KMeansTest, PackedLayout)
{
  // 64 slots fit both layouts of this test: 2*4*8 and, further down, 1*2*32.
  auto he = testMockup(64, 2);
  const auto plain = kmeansPlainFromCsv(kmeansFixture().centroidsCsv);
  const auto model = kmeansModel(*he, *plain, kmeansProfile(*he, {2, 4, 8}));
  // Fatal, because the next line takes element 0 of the list.
  ASSERT_EQ(model->getModelModes(*plain).size(), 1u);
  const ModelMode mode = model->getModelModes(*plain)[0];
  EXPECT_EQ(mode.name, "DEFAULT");
  EXPECT_EQ(mode.tileDims, 3);
  EXPECT_EQ(mode.inputsBatchDim, 2);
  EXPECT_EQ(mode.outputsBatchDim, 2);
  EXPECT_TRUE(mode.degenerateDims.empty());

  // Input: features in dimension 0, one copy per centroid in dimension 1, samples in dimension 2.
  ASSERT_EQ(model->getInputsHeTensorMetadata().size(), 1u);
  const HeTensorMetadata& input = model->getInputsHeTensorMetadata()[0];
  // Entry i names the sample tensor's dimension that tile dimension i takes: features are
  // dimension 1 of [samples, features] and go to tile dimension 0, samples are dimension 0 and go
  // to tile dimension 2, and -1 means that tile dimension 1 has no counterpart and is filled with
  // copies.
  EXPECT_EQ(input.tensorDimensionMapping, TensorDimensionMapping::createFromPerm({1, -1, 0}));
  EXPECT_EQ(input.ttShape.getDim(0).getOriginalSize(), 3);
  EXPECT_EQ(input.ttShape.getDim(1).getOriginalSize(), 1);
  EXPECT_TRUE(input.ttShape.getDim(1).isFullyDuplicated());
  // Inputs and centroids both start at the base chain index, so they can be subtracted without
  // first bringing one of them down to the other's level.
  EXPECT_EQ(input.chainIndex, model->getBaseChainIndex());
  EXPECT_EQ(model->getOutputsHeTensorMetadata().at(0).plainTensorMetadata.getBatchDim(), 2);

  // Centroids: [3, 4, 1] with the batch dimension duplicated, at the base chain index.
  const TTShape& c = model->getCentroids()->getShape();
  EXPECT_EQ(c.getOriginalSizes(), (std::vector<int>{3, 4, 1}));
  EXPECT_EQ(c.getTileSizes(), (std::vector<int>{2, 4, 8}));
  EXPECT_TRUE(c.getDim(2).isFullyDuplicated());
  // Three features over tiles of 2 take two tiles, four centroids over tiles of 4 take one, and
  // the duplicated batch dimension takes one: 2*1*1 = 2 tiles, all at the base chain index.
  EXPECT_EQ(model->getUsedTiles(), (std::map<int32_t, int32_t>{{model->getBaseChainIndex(), 2}}));
  // With tiles of 1 and 2 the same centroids need 3*2*1 = 6 tiles. The duplicated batch dimension
  // adds none, however large its tile is.
  const auto loose = kmeansModel(*he, *plain, kmeansProfile(*he, {1, 2, 32}));
  EXPECT_EQ(loose->getUsedTiles(), (std::map<int32_t, int32_t>{{loose->getBaseChainIndex(), 6}}));
}

TEST(KMeansTest, FixtureOnMockup)
{
  const KMeansFixture fixture = kmeansFixture();
  const auto plain = kmeansPlainFromCsv(fixture.centroidsCsv);
  // The reference is computed from the unencrypted rows with plain loops and shares no code with
  // the model, so an error in the packing cannot cancel out.
  const auto reference = kmeansReferenceDistances(fixture.centroids, fixture.samples);
  // One batch of 32 samples, and 4 batches of 8 with features and centroids over two tiles each.
  for (const auto& tiles : std::vector<std::vector<int>>{{4, 4, 32}, {2, 2, 8}}) {
    SCOPED_TRACE(kmeansLayoutName(tiles));
    // The slot count follows from the layout: 4*4*32 = 512 for the first and 2*2*8 = 32 for the
    // second. The 30 samples fill one batch of 32 incompletely, or three batches of 8 and six
    // places of a fourth; the padding must be gone after joining, since the comparison expects
    // exactly 30 samples.
    auto he = testMockup(tiles[0] * tiles[1] * tiles[2], 2);
    const auto model = kmeansModel(*he, *plain, kmeansProfile(*he, tiles));
    const KMeansRun run = kmeansRun(*model, fixture.samples);
    EXPECT_LT(kmeansWorstRelativeDiff(run.distances, reference), 1e-9);
    EXPECT_EQ(run.labels.getFlattened(), kmeansLabelsOf(fixture));
  }
}

TEST(KMeansTest, FixtureOnSeal)
{
  const KMeansFixture fixture = kmeansFixture();
  const auto plain = kmeansPlainFromCsv(fixture.centroidsCsv);
  // 4*4*32 = 512 slots, so the features, the centroids and all 30 samples each fit within one
  // tile.
  auto he = testSeal(512, 2);
  const auto model = kmeansModel(*he, *plain, kmeansProfile(*he, {4, 4, 32}));
  const KMeansRun run = kmeansRun(*model, fixture.samples);
  // CKKS arithmetic is approximate, so the distances get a much wider tolerance than on the
  // mockup. The labels are still compared exactly: the noise must not change which centroid is
  // nearest.
  EXPECT_LT(kmeansWorstRelativeDiff(run.distances, kmeansReferenceDistances(fixture.centroids, fixture.samples)), 1e-3);
  EXPECT_EQ(run.labels.getFlattened(), kmeansLabelsOf(fixture));
}

TEST(KMeansTest, OperationCounts)
{
  // Per output tile log2 of the features' tile size rotations; one multiplication level.
  struct Row
  {
    std::vector<int> tiles;
    // The centroid count divided by the centroid tile size, rounded up, since a single sample
    // fills one tile along the batch dimension.
    int outputTiles;
  };
  const KMeansFixture fixture = kmeansFixture(); // 3 features, 4 centroids
  const auto plain = kmeansPlainFromCsv(fixture.centroidsCsv);
  // Expected rotations, row by row: 1*log2(4) = 2, 2*log2(2) = 2, 1*log2(1) = 0, 4*log2(4) = 8 and
  // 1*log2(8) = 3. The last row has more feature slots than features, and the padding is summed
  // like the rest.
  const std::vector<Row> rows = {{{4, 4, 4}, 1}, {{2, 2, 4}, 2}, {{1, 4, 16}, 1}, {{4, 1, 16}, 4}, {{8, 4, 2}, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(kmeansLayoutName(row.tiles));
    auto he = testEmpty(row.tiles[0] * row.tiles[1] * row.tiles[2], 4);
    const auto model = kmeansModel(*he, *plain, kmeansProfile(*he, row.tiles));
    const ModelIoEncoder encoder(*model);
    EncryptedData inputs(*he);
    // One sample gives one batch under every layout, so the counts are those of a single forward
    // pass.
    encoder.encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(kmeansMatrix({fixture.samples[0]}))});
    EncryptedData outputs(*he);
    // Tracking encloses the prediction alone, which keeps operations of encoding and encrypting
    // out of the counts.
    he->startOperationCountTrack();
    model->predict(outputs, inputs);
    he->stopOperationCountTrack();
    const std::shared_ptr<RunStats> stats = he->getRunStats();
    // The feature tile sizes are powers of two, so the logarithm is a whole number and the cast
    // drops nothing.
    const int log2Features = static_cast<int>(std::log2(row.tiles[0]));
    EXPECT_EQ(stats->getOperationCount(RunStats::ROTATE), row.outputTiles * log2Features);
    // Squaring the differences uses up one level. The rotations and additions that sum over the
    // features use none, so the result sits exactly one below the base.
    EXPECT_EQ(outputs.getBatch(0).getItem(0)->getChainIndex(), model->getBaseChainIndex() - 1);
    EXPECT_EQ(outputs.getBatch(0).getItem(0)->getNumUsedTiles(), row.outputTiles);
  }
}

TEST(KMeansTest, EncoderPostprocess)
{
  auto he = testMockup();
  // The encoder implementation is built straight on a context without a model: postprocess works
  // on tensors that are already decrypted, so the rows can feed it chosen distances.
  const KMeansIoEncoderImpl im(*he);
  EXPECT_EQ(im.getClassNameImpl(), "KMeansIoEncoderImpl");
  struct Row
  {
    std::string name;
    std::vector<int> shape; // [1, centroids, batch]
    std::vector<double> storageOrder;
    std::vector<double> expected;
  };
  // Equal distances give the lower index, so {5, 1, 1} yields 1. A single centroid yields 0 for
  // every sample. Values slightly below zero, which noise can make of a zero distance, are ordered
  // as they are: -1e-6 beats 1e-6 for sample 0, and 2.5 beats 3 for sample 1.
  const std::vector<Row> rows = {
      {"example", {1, 3, 2}, {82, 82, 2, 50, 50, 50}, {2, 0}},
      {"tie of the last two", {1, 3, 1}, {5, 1, 1}, {1}},
      {"one centroid", {1, 1, 3}, {4, 9, 0}, {0, 0, 0}},
      {"negative noise", {1, 2, 2}, {-1e-6, 1e-6, 3, 2.5}, {0, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Storage order runs over dimension 0 fastest: element (0, k, b) sits at k + K * b.
    DoubleTensor out(row.shape);
    // In the first row K is 3, so element (0,1,0) is value 1, which is 82, and element (0,0,1) is
    // value 3, which is 50.
    out.init(row.storageOrder);
    const auto res = im.postprocess({std::make_shared<DoubleTensor>(out)});
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0]->getShape(), (std::vector<int>{1, row.shape[2]}));
    EXPECT_EQ(res[0]->getFlattened(), row.expected);
  }
  // An empty list has no output 0 to read, which is reported as a different exception type from a
  // tensor of the wrong shape.
  EXPECT_THROW(im.postprocess({}), std::out_of_range);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              im.postprocess({std::make_shared<DoubleTensor>(DoubleTensor({3, 2}))});
            }),
            "ModelIoEncoder.decrypt_decode_output: expecting an output of shape [1,centroids,batch], received [3,2]");
}

TEST(KMeansTest, Refusals)
{
  auto he = testMockup(64, 2);
  // A second context with the same parameters, so that data from it differs in its context and not
  // in its size.
  auto other = testMockup(64, 2);
  const auto plain = kmeansPlainFromCsv(kmeansExampleCsv);
  TTShape complete({4, 4, 4});
  // Giving one dimension an original size turns the bare tile layout into the shape of a concrete
  // tensor in that dimension, which the model refuses as a layout.
  complete.getDim(0).setOriginalSize(2);
  // 8*8 also fills the 64 slots, so the number of dimensions is what the refusal must react to.
  const HeProfile flat = HeProfile::createForTest(he->getHeConfigRequirement(), TTShape({8, 8}), "DEFAULT", 1, true,
                                                  false, NONE, he->getContextFileHeaderCode());
  const HeProfile completeProfile = HeProfile::createForTest(he->getHeConfigRequirement(), complete, "DEFAULT", 2, true,
                                                             false, NONE, he->getContextFileHeaderCode());
  const auto linear = makeTestLinearPlain(linearContent());

  struct Row
  {
    std::string name;
    std::function<void(KMeans&)> call;
    // Runs the call and returns the error as text, so rows that expect different exception types
    // fit in one table. Each helper below is bound to one type.
    std::function<std::string(const std::function<void()>&)> error;
    std::string expected;
  };
  const auto invalidArgument = [](const std::function<void()>& f) { return errorOf<std::invalid_argument>(f); };
  const auto runtime = [](const std::function<void()>& f) { return errorOf<std::runtime_error>(f); };
  // The text of std::bad_cast depends on the standard library, so any such exception is mapped to
  // a fixed word while the "no exception" result stays recognisable.
  const auto badCast = [](const std::function<void()>& f) {
    return errorOf<std::bad_cast>(f) == "<no exception>" ? "<no exception>" : "bad_cast";
  };
  const std::vector<Row> rows = {
      // The layout of another kind's profile: the mode check names the fix.
      {"2-D layout", [&](KMeans& m) { m.encodeEncrypt(*plain, flat); }, invalidArgument,
       "A 3-dimensional shape is expected, while the received shape has 2 dimensions. The tile layout of the HE "
       "profile does not fit KMeans in mode DEFAULT: the profile was compiled for another model; give the profile that "
       "HeModel.compile returned for this plain model"},
      {"complete layout", [&](KMeans& m) { m.encodeEncrypt(*plain, completeProfile); }, invalidArgument,
       "Tile layout is expected to be incomplete"},
      {"lazy mode",
       [&](KMeans& m) {
         // The profile asks for plain centroids to match encode, so the lazy mode is the one
         // setting in it that the model rejects.
         m.encode(*plain, kmeansProfile(*he, {4, 4, 4}, false, LAZY_ENCODING));
       },
       invalidArgument,
       "KMeans takes no lazy mode (lazy encoding was asked): lazy encoding and lazy loading of the weights apply to "
       "neural networks only; set the lazy mode to NONE in the run requirements (set_lazy_mode(LazyMode.NONE))"},
      {"another plain model",
       [&](KMeans& m) {
         // The argument is a valid, initialised plain model of another class, so the failure comes
         // from the conversion to the k-means type and not from its content.
         m.encodeEncrypt(*linear, kmeansProfile(*he, {4, 4, 4}));
       },
       badCast, "bad_cast"},
      {"uninitialised plain model",
       [&](KMeans& m) {
         m.encodeEncrypt(KMeansPlain(), kmeansProfile(*he, {4, 4, 4}));
       },
       runtime,
       "The k-means model has not been initialized yet: create it with PlainModel.create, or call "
       "init or init_from_files first"},
      {"io encoder before init", [&](KMeans& m) { m.createIoEncoderImpl(); }, runtime,
       "KMeans has not been initialized yet. Initialization is done by calling encode or encode_encrypt methods."},
      {"used tiles before init", [&](KMeans& m) { m.getUsedTiles(); }, runtime,
       "KMeans has not been initialized yet. Initialization is done by calling encode or encode_encrypt methods."},
      {"save before init",
       [&](KMeans& m) {
         std::ostringstream out;
         m.save(out);
       },
       runtime,
       "KMeans has not been initialized yet. Initialization is done by calling encode or encode_encrypt methods."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh model for each row, so one refused call cannot influence the next.
    KMeans model(*he);
    EXPECT_EQ(row.error([&] { row.call(model); }), row.expected);
    EXPECT_FALSE(model.isInitialized());
    EXPECT_EQ(model.getCentroids(), nullptr);
    // -1 stands for a feature count that is not set yet, which shows that the refused call did not
    // store the count before failing.
    EXPECT_EQ(model.getNumFeatures(), -1);
    // The refusal left nothing behind: the model still initialises.
    model.encodeEncrypt(*plain, kmeansProfile(*he, {4, 4, 4}));
    EXPECT_TRUE(model.isInitialized());
  }

  // Inputs: two of them, a 3-D sample tensor, another context's.
  KMeansExposed model(*he);
  model.encodeEncrypt(*plain, kmeansProfile(*he, {4, 4, 4}));
  const ModelIoEncoder encoder(model);
  EncryptedData inputs(*he);
  encoder.encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(kmeansMatrix({{1, 9}, {5, 5}}))});
  const auto x = inputs.getBatch(0).getItem(0);
  // Called directly, the forward pass answers with its internal assertion. Through predict, the
  // same two inputs are stopped earlier with a message that tells the user what to do.
  EXPECT_EQ(assertConditionOf([&] { model.predictImpl({x, x}); }), "inputs.size() == 1");
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              model.predict(HeModel::CTensors{x, x});
            }),
            "HeModel.predict: The model requires 1 input(s), 2 input(s) given: give the encrypted data that this "
            "model's encoder writes, ModelIoEncoder(model).encode_encrypt(data, [x])");
  DoubleTensor cube({2, 2, 2});
  EXPECT_EQ(
      errorOf<std::invalid_argument>([&] { encoder.encodeEncrypt(inputs, {std::make_shared<DoubleTensor>(cube)}); }),
      "ModelIoEncoder.encode_encrypt: input 0: The input has shape [2,2,2] where the model expects [samples,2]: give "
      "each input the shape the model was built for (the same features, in the same order)");
  auto foreign = std::make_shared<CTileTensor>(*other);
  // The foreign tensor copies the tile shape and chain index of x, and its values are laid out as
  // [features, 1, samples]. It would therefore fit the model in every respect except its context.
  TTEncoder(*other).encodeEncrypt(*foreign, x->getShape(), DoubleTensor({2, 1, 2}), x->getChainIndex());
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { model.predict(HeModel::CTensors{foreign}); }),
            "operand belongs to another context: make both with the same HeContext object (encrypt or encode the one "
            "with the context of the other)");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { model.fit(HeModel::CTensors{x}); }),
            "KMeans.fit: this model does not train; Aml, Arima, LogisticRegression and NeuralNet do. Train it "
            "elsewhere and create its plain model with trainable False to predict.");
}

TEST(KMeansTest, PredictTakesOnlyDataItsEncoderRecorded)
{
  // The data the encoder writes records a k-means encoder of its features and its model's
  // centroids, and keeps it through a save and a load; data without a record (saved before
  // records, or added batch by batch) or without centroids (from a loaded encoder) is taken;
  // another model's record is refused, named by its encoder.
  const KMeansFixture fixture = kmeansFixture();
  // 4*4*8 = 128 slots. With 8 samples per batch, the 30 samples make four batches, so the record
  // has to apply to the data as a whole.
  auto he = testMockup(128, 2);
  const auto model = kmeansModel(*he, *kmeansPlainFromCsv(fixture.centroidsCsv), kmeansProfile(*he, {4, 4, 8}));
  const std::string crc = model->getCentroidsCrc();
  // Fatal, because with an empty checksum the records built below would not tell one set of
  // centroids from another.
  ASSERT_FALSE(crc.empty());
  const ModelIoEncoder encoder(*model);
  EncryptedData encrypted(*he);
  encoder.encodeEncrypt(encrypted, {std::make_shared<DoubleTensor>(kmeansMatrix(fixture.samples))});
  EXPECT_EQ(encrypted.getValuesRecord(), "k-means;features=3;centroids=" + crc);
  std::stringstream saved;
  encrypted.save(saved);
  EncryptedData inputs(*he);
  inputs.load(saved);
  EXPECT_EQ(inputs.getValuesRecord(), "k-means;features=3;centroids=" + crc);

  LogisticRegressionFitRange::Settings fit;
  fit.activation = LRActivationType::SIGMOID_POLY_3;
  fit.weights = {0.5, 0.25, 1};
  // The regression, tree and ARIMA records are refused for the kind of encoder they name. Here the
  // feature count equals the model's own, so a comparison of counts alone would let this record
  // through.
  fit.features = 3;
  const std::string fix =
      " (another model's input?): encrypt the input with this model's encoder, ModelIoEncoder(model).encode_encrypt";
  const std::string takes = ", where this model takes samples of 3 features" + fix;
  struct Row
  {
    std::string name;
    std::string record;
    std::string error; // empty: taken
  };
  // The last two records have a valid beginning and a malformed value, "3x" and "x" before the
  // checksum. They must be read as unknown and not accepted for the part that parses. The row with
  // other centroids picks "1" or "2", whichever differs from the model's checksum.
  const std::vector<Row> rows = {
      {"its own", KMeansIoEncoderImpl::packingRecord(3, crc), ""},
      {"its features, of a loaded encoder", KMeansIoEncoderImpl::packingRecord(3), ""},
      {"none", "", ""},
      {"a k-means encoder's of 3 features and other centroids",
       KMeansIoEncoderImpl::packingRecord(3, crc == "1" ? "2" : "1"),
       "HeModel.predict: input 0 was encrypted by a k-means model's encoder for other centroids than this model's" +
           fix},
      {"a tree's packing", XGBoostIoEncoderImpl::packingRecord({0, 1, 2}, nullptr),
       "HeModel.predict: input 0 was encrypted by a tree or XGBoost model's encoder" + takes},
      {"an ARIMA window's", ArimaForecastRange::getRecord({0, 2, 3, 1, 42}),
       "HeModel.predict: input 0 was encrypted by an ARIMA model's encoder, as a window to forecast from" + takes},
      {"a regression fit's", LogisticRegressionFitRange::getRecord(fit, LogisticRegressionFitRange::Bound()),
       "HeModel.predict: input 0 was encrypted by a logistic or linear regression model's encoder, as training data" +
           takes},
      {"a k-means encoder's of 2 features", KMeansIoEncoderImpl::packingRecord(2),
       "HeModel.predict: input 0 was encrypted by a k-means model's encoder for samples of 2 features" + takes},
      {"of no known encoder", "k-means;features=3x",
       "HeModel.predict: input 0 was encrypted by another model's encoder" + takes},
      {"of no known centroids", "k-means;features=3;centroids=x" + crc,
       "HeModel.predict: input 0 was encrypted by another model's encoder" + takes},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The ciphertexts remain the valid ones loaded above and the record alone is swapped, so each
    // outcome depends on the record.
    inputs.setValuesRecord(row.record);
    EncryptedData outputs(*he);
    if (!row.error.empty()) {
      EXPECT_EQ(errorOf<std::invalid_argument>([&] { model->predict(outputs, inputs); }), row.error);
      // A refusal comes before any result is written, so the caller's output stays empty.
      EXPECT_EQ(outputs.getNumBatches(), 0u);
      continue;
    }
    model->predict(outputs, inputs);
    // Accepted data must also give the right labels, since acceptance alone would not show that
    // the inputs were usable.
    EXPECT_EQ(encoder.decryptDecodeOutput(outputs)->getFlattened(), kmeansLabelsOf(fixture));
  }
}

TEST(KMeansTest, PredictRefusesAnotherModelsDataOfAsManyFeatures)
{
  // Two models of as many features and centroids: each refuses the data the other's encoder
  // wrote, even where the centroids' ranges agree (the same rows in another order), and labels
  // its own as the nearest of its centroids. The record holds through a save and a load of the
  // model and of the encoder.
  const KMeansFixture fixture = kmeansFixture();
  auto he = testMockup(128, 2);
  // One context and one profile serve all the models here, so tile layout and chain indices agree
  // and the centroids are the sole difference.
  const HeProfile profile = kmeansProfile(*he, {4, 4, 8});
  const auto model = kmeansModel(*he, *kmeansPlainFromCsv(fixture.centroidsCsv), profile);
  const auto samples = std::make_shared<DoubleTensor>(kmeansMatrix(fixture.samples));
  EncryptedData own(*he);
  ModelIoEncoder(*model).encodeEncrypt(own, {samples});
  const std::string refusal =
      "HeModel.predict: input 0 was encrypted by a k-means model's encoder for other centroids than this model's "
      "(another model's input?): encrypt the input with this model's encoder, ModelIoEncoder(model).encode_encrypt";

  struct Row
  {
    std::string name;
    // Receives a centroid and its index and returns the row that replaces it. The index is needed
    // for reordering; the other two rows change the values of their own copy.
    std::function<std::vector<double>(const std::vector<double>&, std::size_t)> centroid;
  };
  const std::size_t last = fixture.centroids.size() - 1;
  // Reversal sends index k to last - k, so with four centroids row 0 becomes row 3. The values of
  // each feature stay the same set, which a check of ranges or sums could not tell apart.
  const std::vector<Row> rows = {
      {"the rows in another order",
       [&](const std::vector<double>&, std::size_t k) { return fixture.centroids[last - k]; }},
      {"halved",
       [](std::vector<double> c, std::size_t) {
         for (double& v : c)
           v /= 2;
         return c;
       }},
      {"shifted by 1",
       [](std::vector<double> c, std::size_t) {
         for (double& v : c)
           v += 1;
         return c;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::vector<double>> centroids;
    std::string csv;
    for (std::size_t k = 0; k < fixture.centroids.size(); ++k) {
      centroids.push_back(row.centroid(fixture.centroids[k], k));
      std::ostringstream line;
      // 17 significant digits restore a double exactly when it is read back, so the model built
      // from this text has the very centroids from which the expected labels are computed below.
      line.precision(17);
      for (std::size_t f = 0; f < centroids[k].size(); ++f)
        line << (f == 0 ? "" : ",") << centroids[k][f];
      csv += line.str() + "\n";
    }
    const auto other = kmeansModel(*he, *kmeansPlainFromCsv(csv), profile);
    EXPECT_NE(other->getCentroidsCrc(), model->getCentroidsCrc());
    EncryptedData theirs(*he);
    const ModelIoEncoder otherEncoder(*other);
    otherEncoder.encodeEncrypt(theirs, {samples});
    // The same object goes through both refusals and then receives the real result, so the check
    // for zero batches also shows that the later prediction starts from an empty output.
    EncryptedData outputs(*he);
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { other->predict(outputs, own); }), refusal);
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { model->predict(outputs, theirs); }), refusal);
    EXPECT_EQ(outputs.getNumBatches(), 0u);

    // Its own data: the nearest of its centroids.
    const auto distances = kmeansReferenceDistances(centroids, fixture.samples);
    std::vector<double> labels;
    for (std::size_t b = 0; b < fixture.samples.size(); ++b) {
      // The strict comparison keeps the first of equal distances, the same tie rule as the
      // encoder's postprocess. With <= a tie would give the last index and the labels could
      // differ.
      std::size_t best = 0;
      for (std::size_t k = 1; k < centroids.size(); ++k)
        if (distances[k][b] < distances[best][b])
          best = k;
      labels.push_back(static_cast<double>(best));
    }
    other->predict(outputs, theirs);
    EXPECT_EQ(otherEncoder.decryptDecodeOutput(outputs)->getFlattened(), labels);
  }

  // A saved and loaded model takes its data and that of a saved and loaded encoder, which names its
  // centroids (it named none, so that a model of other centroids took it as its own), and a model
  // of other centroids refuses the loaded encoder's data.
  std::stringstream savedModel;
  model->save(savedModel);
  KMeans loaded(*he);
  loaded.load(savedModel);
  EXPECT_EQ(loaded.getCentroidsCrc(), model->getCentroidsCrc());
  std::stringstream savedEncoder;
  ModelIoEncoder(*model).save(savedEncoder);
  // Built on the context alone, this encoder knows no model until load, so the centroids it later
  // records must come from the saved stream.
  ModelIoEncoder loadedEncoder(*he);
  loadedEncoder.load(savedEncoder);
  EncryptedData fromLoaded(*he);
  loadedEncoder.encodeEncrypt(fromLoaded, {samples});
  EXPECT_EQ(fromLoaded.getValuesRecord(), "k-means;features=3;centroids=" + model->getCentroidsCrc());
  // Covers both origins of the data for the loaded model: the encoder made from the original model
  // and the one restored from a stream.
  for (const EncryptedData* data : {&own, &fromLoaded}) {
    EncryptedData outputs(*he);
    loaded.predict(outputs, *data);
    EXPECT_EQ(loadedEncoder.decryptDecodeOutput(outputs)->getFlattened(), kmeansLabelsOf(fixture));
  }
  std::string reversed;
  // Testing before decrementing lets the unsigned index run 3, 2, 1, 0 for four centroids and
  // stop. A condition k >= 0 would always hold for an unsigned type.
  for (std::size_t k = fixture.centroids.size(); k-- > 0;) {
    std::ostringstream line;
    line.precision(17);
    for (std::size_t f = 0; f < fixture.centroids[k].size(); ++f)
      line << (f == 0 ? "" : ",") << fixture.centroids[k][f];
    reversed += line.str() + "\n";
  }
  const auto other = kmeansModel(*he, *kmeansPlainFromCsv(reversed), profile);
  EncryptedData outputs(*he);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { other->predict(outputs, fromLoaded); }), refusal);
  EXPECT_EQ(outputs.getNumBatches(), 0u);
}

TEST(KMeansTest, WithoutContext)
{
  // A model constructed without a context refuses everything that needs one, before any change.
  auto he = testMockup(64, 2);
  const auto plain = kmeansPlainFromCsv(kmeansExampleCsv);
  const std::string message = "KMeans has no HE context: construct it on a context, or initialise it with a one-call "
                              "encode or encode_encrypt form, which creates one";
  std::ostringstream saved;
  // The stream comes from an initialised model, so when load refuses it further down, the missing
  // context is the reason and not the bytes.
  kmeansModel(*he, *plain, kmeansProfile(*he, {4, 4, 4}))->save(saved);
  // All calls share this one model, so the state checks in the loop also show that no earlier
  // refusal has altered it.
  KMeans model;
  const std::vector<std::pair<std::string, std::function<void()>>> calls = {
      {"encodeEncrypt",
       [&] {
         // This form takes a ready profile and needs an existing context. The form that takes
         // streams and run requirements creates its own, as the compile test uses it.
         model.encodeEncrypt(*plain, kmeansProfile(*he, {4, 4, 4}));
       }},
      {"encode",
       [&] {
         model.encode(*plain, kmeansProfile(*he, {4, 4, 4}, false));
       }},
      {"getHeContext", [&] { model.getHeContext(); }},
      {"save",
       [&] {
         std::ostringstream out;
         model.save(out);
       }},
      {"load",
       [&] {
         std::istringstream in(saved.str());
         model.load(in);
       }},
      {"predict", [&] { model.predict(HeModel::CTensors{}); }},
      {"loadEncryptedData",
       [&] {
         // The stream holds no data, so the expected message also shows that the context is
         // checked before anything is read.
         std::istringstream in("");
         model.loadEncryptedData(in);
       }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(errorOf<std::runtime_error>(call), message);
    EXPECT_FALSE(model.isInitialized());
    // A refused call must not create a context on the side, or the next call would no longer meet
    // the missing one.
    EXPECT_EQ(model.getCreatedHeContext(), nullptr);
  }
}

// Adds nothing to its base class; it gives the suite its own name while set-up comes from
// SealPricedTest.
class KMeansCompileTest : public SealPricedTest
{};

TEST_F(KMeansCompileTest, CompiledAndOneCallModels)
{
  const KMeansFixture fixture = kmeansFixture();
  const auto plain = kmeansPlainFromCsv(fixture.centroidsCsv);
  HeRunRequirements req = sealRequirements();
  // A batch of 32 takes all 30 fixture samples at once.
  req.optimizeForBatchSize(32);
  const std::optional<HeProfile> profile = HeModel::compile(*plain, req);
  // Fatal, because the optional is dereferenced below and holds no profile if the compilation
  // found none.
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(profile->getModeName(), "DEFAULT");
  EXPECT_EQ(profile->getTileLayout().getNumDims(), 3);

  // The context is created from the compiled profile and the model is encoded under that same
  // profile, so ring and tile layout match.
  const std::shared_ptr<HeContext> he = HeModel::createContext(*profile);
  KMeans compiled(*he);
  compiled.encodeEncrypt(*plain, *profile);
  const KMeansRun run = kmeansRun(compiled, fixture.samples);
  EXPECT_EQ(run.labels.getFlattened(), kmeansLabelsOf(fixture));
  EXPECT_LT(kmeansWorstRelativeDiff(run.distances, kmeansReferenceDistances(fixture.centroids, fixture.samples)), 1e-3);

  // A model constructed without a context gets its own from the one-call form.
  KMeans owned;
  // Streams and file names are parallel lists with one entry each. The call reads the centroids,
  // finds a profile for the requirements, creates the context and encrypts, which are the separate
  // steps taken above.
  owned.encodeEncrypt({std::make_shared<std::istringstream>(fixture.centroidsCsv)}, {"centroids.csv"}, req,
                      PlainModelHyperParams());
  ASSERT_NE(owned.getCreatedHeContext(), nullptr);
  // The addresses are compared, so the model must use the very context it created and not an equal
  // copy.
  EXPECT_EQ(&owned.getHeContext(), owned.getCreatedHeContext().get());
  EXPECT_EQ(kmeansRun(owned, fixture.samples).labels.getFlattened(), kmeansLabelsOf(fixture));
}

} // namespace orvane::test
