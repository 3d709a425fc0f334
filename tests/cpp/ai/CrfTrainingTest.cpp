// Training the completely random forest under encryption: decrypted counters against a plain
// recount of the decrypted leaves, batches, redrawing, the cost per leaf, the input checks and
// the guarantee that a failed fit changes nothing.
#include "CrfTestUtils.h"
#include "hebase/mockup/RunStats.h"
#include "math/tile/InputValueCheck.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TTShape.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace orvane::crf_training_test {

using test::crfConditionsOf;
using test::crfCountsOf;
using test::CrfData;
using test::crfData;
using test::crfEmpty;
using test::crfFitted;
using test::crfMockup;
using test::crfPredictors;
using test::crfRecount;
using test::CrfReferenceDrawing;
using test::errorOf;

// sliceRows returns rows [from, to) of a two-dimensional tensor.
DoubleTensor sliceRows(const DoubleTensor& t, int from, int to)
{
  // The slice relies on the flat vector holding row after row. Rows 32 to 63 of a 13-column tensor
  // are its elements 32 * 13 = 416 up to, but not including, 64 * 13 = 832. The range is not
  // checked here, so the caller must keep from and to within the tensor's rows.
  const int cols = t.getDimSize(1);
  const std::vector<double> all = t.getFlattened(false);
  DoubleTensor res;
  res.init({to - from, cols}, std::vector<double>(all.begin() + from * cols, all.begin() + to * cols), false);
  return res;
}

// expectExactCounts checks a decrypted forest against the recount of its own leaves and against
// the forest the trainer drew.
void expectExactCounts(const Crf& crf, const CrfPlain& plain, const CrfData& d)
{
  // The conditions are compared first because the recount below starts from the decrypted ones. If
  // those differed from the trainer's, matching counts would say nothing about the forest that was
  // trained.
  EXPECT_EQ(crfConditionsOf(plain), crfConditionsOf(crf));
  EXPECT_EQ(crfCountsOf(plain), crfRecount(crfConditionsOf(plain), d));
  // 13 is the number of one-hot columns that the predictors of crfPredictors() span, so this
  // helper fits only forests trained with those predictors.
  EXPECT_EQ(plain.getNumInputCols(), 13);
  EXPECT_EQ(plain.getPredictorDescriptions(), crfPredictors());
}

// Trains one forest per row of the table and checks it from two sides: the drawn conditions
// against an independent replay of the seed, and the decrypted counters against a count made on
// the plain data.
TEST(CrfTrainingTest, MockupCountersEqualAPlainRecount)
{
  const CrfData d = crfData();
  struct Row
  {
    // Slots per ciphertext. With 16 slots the 64 samples spread over four tiles, so a counter must
    // be summed across tiles as well as inside one; with 64 slots one tile holds them all.
    int slots;
    int numTrees;
    int depth;
  };
  // 64 samples in one tile, in four tiles, and the shallowest and a deep tree.
  for (const Row& row : {Row{64, 3, 3}, Row{16, 2, 4}, Row{64, 2, 1}, Row{64, 1, 6}}) {
    SCOPED_TRACE("slots " + std::to_string(row.slots) + ", depth " + std::to_string(row.depth));
    // The 6 is the multiplication depth of the context. The deepest tree here, depth 6, needs
    // ceil(log2 6) + 1 = 4 levels, so every row of the table fits.
    auto he = crfMockup(row.slots, 6);
    auto crf = crfFitted(*he, d, row.numTrees, row.depth, 31);
    EXPECT_TRUE(crf->getIsFit());
    EXPECT_EQ(crf->getNumTrainingSamples(), 64);
    // The reference starts from the same seed, 31, and must make its draws in the same order as
    // the trainer. Changing the order of draws in the trainer breaks this check even if the
    // counters stay right.
    EXPECT_EQ(crfConditionsOf(*crf), CrfReferenceDrawing(31, crfPredictors()).forest(row.numTrees, row.depth));
    const CrfPlain plain = crf->decryptDecode();
    expectExactCounts(*crf, plain, d);
    // nanProba is the share of each label in the training data.
    int ones = 0;
    // Labels are 0 or 1, so their sum is the number of samples labelled 1.
    for (int label : d.labels)
      ones += label;
    // The divisor is written as 64.0 to get a floating-point division; an integer one would give 0
    // for any share below 1. It must follow the sample count of crfData().
    EXPECT_DOUBLE_EQ(plain.getNanProba()[1], ones / 64.0);
    EXPECT_DOUBLE_EQ(plain.getNanProba()[0], 1 - ones / 64.0);
  }
}

// Checks that fit accumulates: a second call on the same object has to keep the drawn trees and
// add to their counters. Both forests use seed 8, so their leaves can be compared one by one.
TEST(CrfTrainingTest, TwoHalfFitsEqualOneFit)
{
  const CrfData d = crfData();
  auto he = crfMockup(16, 6);
  auto whole = crfFitted(*he, d, 3, 3, 8);
  Crf halves(*he);
  halves.setHyperParams(3, 3, crfPredictors(), 8);
  // Part 0 takes rows 0 to 31 and part 1 rows 32 to 63, so each sample is counted exactly once. In
  // a context of 16 slots each half fills two tiles.
  for (int part = 0; part < 2; ++part) {
    CTileTensor x(*he);
    CTileTensor y(*he);
    halves.encodeEncryptInput(x, y, sliceRows(d.x, 32 * part, 32 * part + 32),
                              sliceRows(d.y, 32 * part, 32 * part + 32));
    halves.fit(x, y);
  }
  EXPECT_EQ(halves.getNumTrainingSamples(), 64);
  EXPECT_EQ(crfCountsOf(halves.decryptDecode()), crfCountsOf(whole->decryptDecode()));
  // Equal counts could not be trusted if the second fit had drawn new trees, so the conditions are
  // compared too.
  EXPECT_EQ(crfConditionsOf(halves), crfConditionsOf(*whole));
}

TEST(CrfTrainingTest, ClearTrainingDataThenFitDrawsANewForest)
{
  const CrfData d = crfData();
  auto he = crfMockup();
  auto crf = crfFitted(*he, d, 2, 3, 17);
  // One reference object serves both forests, since its generator moves on with each call to
  // forest. A new object with seed 17 would give the first forest again.
  CrfReferenceDrawing reference(17, crfPredictors());
  EXPECT_EQ(crfConditionsOf(*crf), reference.forest(2, 3));
  // Clearing drops the counters and the fitted state but does not rewind the generator, which is
  // why the fit further down must draw the second forest of the seed and not repeat the first. The
  // hyperparameters survive, as no new setHyperParams call is made.
  crf->clearTrainingData();
  EXPECT_FALSE(crf->getIsFit());
  EXPECT_EQ(crf->getNumTrainingSamples(), 0);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { crf->decryptDecode(); }),
            "model is not fit yet. Can not decrypt and post process. Crf.decrypt_decode needs a fitted forest: call "
            "Crf.fit first (after set_hyper_params and encode_encrypt_input), or load a fitted model.");
  for (const CrfTree& tree : crf->getTrees())
    for (const CrfLeaf& leaf : tree.getLeaves())
      EXPECT_FALSE(leaf.hasCounts());
  CTileTensor x(*he);
  CTileTensor y(*he);
  crf->encodeEncryptInput(x, y, d.x, d.y);
  crf->fit(x, y);
  // This call must come after the one for the first forest: it returns what the generator draws
  // next, with the same two trees of depth 3.
  const auto second = reference.forest(2, 3);
  EXPECT_EQ(crfConditionsOf(*crf), second);
  // The recount covers the 64 samples once. Counters left over from before the clearing would show
  // up here as too large.
  EXPECT_EQ(crfCountsOf(crf->decryptDecode()), crfRecount(second, d));
}

TEST(CrfTrainingTest, SealCountersAreExactAfterRounding)
{
  const CrfData d = crfData();
  // Trees of depth 3 need ceil(log2 3) + 1 = 3 levels, exactly the multiplication depth given here
  // as the second argument. Growing deeper trees in this test would need a deeper context.
  auto he = HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(64, 3, 40, 20));
  auto crf = crfFitted(*he, d, 4, 3, 3);
  // The decrypted counters are near integers; rounded, they equal the recount.
  const TTEncoder encoder(*he);
  // The largest distance of any counter from its nearest integer, taken over every tree, leaf and
  // counter. CKKS computes approximately, so a count of 7 may decrypt to something like 7.0001.
  double worst = 0;
  for (const CrfTree& tree : crf->getTrees())
    for (const CrfLeaf& leaf : tree.getLeaves())
      for (const CTileTensor& c : leaf.getCounters()) {
        // The count is read from the first element of the decrypted tensor, before any rounding;
        // decryptDecode below gives the integer counts.
        const double v = encoder.decryptDecodeDouble(c).getFlattened()[0];
        worst = std::max(worst, std::abs(v - std::round(v)));
      }
  // Rounding turns wrong only at an error of 0.5. The much tighter bound of 0.01 makes a loss of
  // precision visible long before it changes a count.
  EXPECT_LT(worst, 0.01);
  expectExactCounts(*crf, crf->decryptDecode(), d);
}

TEST(CrfTrainingTest, CountersBeyondTheRoomAndDeepTreesAreRefusedUpFront)
{
  // integer_part_precision 10: the counters, computed at chain index 0, hold up to 511 samples in
  // all, whatever the leaf; fits add up.
  const std::string room =
      "512, the largest value the context holds at chain index 0 (integer_part_precision 10 sets it; each 1 "
      "added to integer_part_precision doubles it), where the counters are computed: encrypted, the counts "
      "would wrap around. Count at most 511 samples in all (a new Crf object starts the count again), or "
      "raise integer_part_precision to 11";
  // With 1024 slots each batch of this test fits in one tile, so the refusals come from the size
  // of the counters and not from the layout.
  auto he = crfMockup(1024, 3);
  Crf crf(*he);
  crf.setHyperParams(2, 1, crfPredictors(), 5);
  CTileTensor x(*he);
  CTileTensor y(*he);
  const CrfData d512 = crfData(512);
  // The bound is 2^(10 - 1) = 512 and must not be reached. The check assumes the worst case, all
  // samples in one leaf with one label, so it needs nothing but the number of samples.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { crf.encodeEncryptInput(x, y, d512.x, d512.y); }),
            "Crf.encode_encrypt_input: 512 samples can put 512 in one leaf's counter, which reaches " + room);
  const CrfData d300 = crfData(300);
  crf.encodeEncryptInput(x, y, d300.x, d300.y);
  crf.fit(x, y);
  // Over several fits, the advice names the samples each precision holds in all.
  const std::string later = ". The count runs over every fit on this object: integer_part_precision p holds "
                            "2^(p - 1) - 1 samples in all (11: 1023, 12: 2047), so choose it for the samples of "
                            "the fits still to come too";
  // 212 is the smallest batch refused after 300 samples, as 300 + 212 = 512; one sample fewer
  // gives 511 and is accepted below.
  const CrfData d212 = crfData(212, 9);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { crf.encodeEncryptInput(x, y, d212.x, d212.y); }),
            "Crf.encode_encrypt_input: 212 samples (with the 300 that earlier fits counted) can put 512 in one leaf's "
            "counter, which reaches " +
                room + later);
  // Encrypted elsewhere, fit refuses them alike, before any tree changes.
  CTileTensor x212(*he);
  CTileTensor y212(*he);
  const TTEncoder encoder(*he);
  // Encrypting by hand goes around the check in encodeEncryptInput, so that fit has to refuse by
  // itself. Chain index 1 is what a tree of depth 1 needs: ceil(log2 1) + 1 = 1 for the samples,
  // and 1 for the labels.
  encoder.encodeEncrypt(x212, TTShape({1024, 1}), d212.x, 1);
  encoder.encodeEncrypt(y212, TTShape({1024, 1}), d212.y, 1);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { crf.fit(x212, y212); }),
            "Crf.fit: 212 samples (with the 300 that earlier fits counted) can put 512 in one leaf's counter, which "
            "reaches " +
                room + later);
  // The refused batches must not be added to the total. Otherwise the next batch, which brings it
  // to exactly 511, would be turned away.
  EXPECT_EQ(crf.getNumTrainingSamples(), 300);
  const CrfData d211 = crfData(211, 9);
  crf.encodeEncryptInput(x, y, d211.x, d211.y);
  crf.fit(x, y);
  EXPECT_EQ(crf.getNumTrainingSamples(), 511);

  // Trees deeper than the context: depth d takes ceil(log2 d) + 1 levels, 3 up to depth 4.
  EXPECT_NO_THROW(crf.setHyperParams(2, 4, crfPredictors(), 5));
  // ceil(log2 11) is 4, and the multiplication by the labels adds one level, which makes 5 against
  // the 3 of this context.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { crf.setHyperParams(2, 11, crfPredictors(), 5); }),
            "Crf.set_hyper_params: trees of depth 11 need multiplication depth 5 (ceil(log2 11) + 1: the product of "
            "a leaf's conditions, then the labels), but the context has 3: create the context with "
            "multiplication_depth 5 or more, or grow trees of depth at most 4");
  // The refused call leaves the depth of the last accepted one in place, so hyperparameters are
  // checked before they are stored.
  EXPECT_EQ(crf.getDepth(), 4);

  // On "SEAL_CKKS", 511 samples that all reach one leaf of every tree decrypt to exactly 511.
  auto seal = HeContext::create("SEAL_CKKS", HeConfigRequirement::insecure(512, 2, 40, 10));
  Crf sealCrf(*seal);
  sealCrf.setHyperParams(2, 1, crfPredictors(), 5);
  CrfData same = crfData(1);
  DoubleTensor xs;
  DoubleTensor ys;
  const std::vector<double> row = same.x.getFlattened(false);
  std::vector<double> rows;
  // Repeating one sample 511 times sends every copy down the same path, so one leaf of each tree
  // must hold the full count, the largest that an integer part of 10 allows.
  for (int s = 0; s < 511; ++s)
    rows.insert(rows.end(), row.begin(), row.end());
  xs.init({511, 13}, rows, false);
  // All labels are 1, so the whole count lands in the counter of ones, the one examined below.
  ys.init({511, 1}, std::vector<double>(511, 1.0), false);
  CTileTensor sx(*seal);
  CTileTensor sy(*seal);
  sealCrf.encodeEncryptInput(sx, sy, xs, ys);
  sealCrf.fit(sx, sy);
  for (const auto& tree : crfCountsOf(sealCrf.decryptDecode())) {
    // A tree of depth 1 has two leaves, and which one the sample reaches depends on the drawn
    // condition. Taking the largest count avoids having to know it.
    int largest = 0;
    for (const auto& [zeros, ones] : tree)
      largest = std::max(largest, ones);
    EXPECT_EQ(largest, 511);
  }
}

// Pins the cost of fit in multiplications and rotations, and the chain indices at which inputs
// enter and counters leave. A change that keeps the results right but makes training dearer fails
// here.
TEST(CrfTrainingTest, EachLeafCostsDepthMultiplications)
{
  const CrfData d = crfData();
  for (int depth : {1, 3, 5}) {
    SCOPED_TRACE(depth);
    auto he = crfEmpty(64, 6);
    Crf crf(*he);
    crf.setHyperParams(2, depth, crfPredictors(), 1);
    CTileTensor x(*he);
    CTileTensor y(*he);
    crf.encodeEncryptInput(x, y, d.x, d.y);
    // Samples enter at the lowest chain index that suffices: 1 for depth 1, 3 for depth 3 and 4
    // for depth 5. Multiplying the conditions in a balanced tree is what makes the need grow with
    // the logarithm of the depth.
    EXPECT_EQ(x.getChainIndex(), static_cast<int>(std::ceil(std::log2(depth))) + 1);
    // Labels take part only in the last multiplication, from index 1 to 0, so a higher index would
    // be wasted on them.
    EXPECT_EQ(y.getChainIndex(), 1);
    // Tracking starts after the encryption so that the totals cover fit alone.
    he->startOperationCountTrack();
    crf.fit(x, y);
    he->stopOperationCountTrack();
    // 2 << depth is 2 * 2^depth: at depth 3, two trees of 8 leaves make 16.
    const int leaves = 2 << depth; // two trees
    // A product of depth conditions takes depth - 1 multiplications and the labels one more. At
    // depth 3 that is 3 per leaf, 48 in all, which leaves none for the second counter of the leaf.
    EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::MULTIPLY_RAW), leaves * depth);
    // Two sums over the 64 samples of one tile per leaf: 6 rotations each.
    EXPECT_EQ(he->getRunStats()->getOperationCount(RunStats::ROTATE), leaves * 2 * 6);
    for (const CrfTree& tree : crf.getTrees())
      for (const CrfLeaf& leaf : tree.getLeaves())
        EXPECT_EQ(leaf.getCounters()[0].getChainIndex(), 0);
  }
}

TEST(CrfTrainingTest, InputChecks)
{
  auto he = crfMockup();
  Crf crf(*he);
  const CrfData d = crfData();
  CTileTensor x(*he);
  CTileTensor y(*he);
  // These three refusals have to be tested before setHyperParams is called below, since they
  // depend on the object being still unconfigured.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { crf.fit(x, y); }), "hyperparameters are not set. Can not fit.");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { crf.initRandomWeights(); }), "hyperparameters are not set. Can not fit.");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { crf.decryptDecode(); }),
            "model is not fit yet. Can not decrypt and post process. Crf.decrypt_decode needs a fitted forest: call "
            "Crf.fit first (after set_hyper_params and encode_encrypt_input), or load a fitted model.");
  // Two predictors of three columns each: this is where the 6 columns in the expected messages
  // come from.
  crf.setHyperParams(2, 2, {PredictorDescription(0, {0, 1, 2}), PredictorDescription(1, {3, 4, 5})}, 1);

  struct Row
  {
    std::vector<int> xShape;
    std::vector<int> yShape;
    std::string message;
  };
  const std::vector<Row> rows = {
      {{10, 5},
       {10, 1},
       "x_train is expected to be of shape [n, 6]. The shape of the given array is [10,5]. Give x_train as rows of 6 "
       "one-hot columns, shape [samples, 6], the columns of the predictors given to set_hyper_params."},
      {{10, 6},
       {10, 2},
       "y_train is expected to be of shape [samples, 1] (one label a sample): its shape is [10,2]. Give one label, 0 "
       "or 1, per sample of x_train, in one column."},
      {{10, 6},
       {9, 1},
       "Mismatching number of samples and labels in x_train and y_train. x_train includes 10 samples, while y_train "
       "includes 9 labels. Give one label per sample, y_train of shape [10, 1]."},
      {{60},
       {10, 1},
       "2D x_train was expected. The given array has 1 dimensions. Give x_train as rows of 6 one-hot columns, shape "
       "[samples, 6] (x_train.reshape(1, -1) for one sample)."},
      {{10, 6, 1},
       {10, 1},
       "2D x_train was expected. The given array has 3 dimensions. Give x_train as rows of 6 one-hot columns, shape "
       "[samples, 6] (x_train.reshape(len(x_train), -1))."},
      {{10, 6},
       {2, 5, 1},
       "y_train has 3 dimensions where [samples, 1] is expected: give it as a column, y_train.reshape(-1, 1)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    // verifyValidShapes gives the bare message; the two calls below must give the same text with
    // their own name in front.
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { crf.verifyValidShapes(row.xShape, row.yShape); }), row.message);
    // encodeEncryptInput and fit check the same shapes.
    DoubleTensor xs(row.xShape);
    DoubleTensor ys(row.yShape);
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { crf.encodeEncryptInput(x, y, xs, ys); }),
              "Crf.encode_encrypt_input: " + row.message);
    const TTEncoder encoder(*he);
    CTileTensor cx(*he);
    CTileTensor cy(*he);
    // A tile shape needs as many dimensions as its tensor, so it is built from the row's shape: 64
    // along the samples and 1 elsewhere. For {10, 6, 1} that is {64, 1, 1}.
    std::vector<int> xTiles(row.xShape.size(), 1);
    std::vector<int> yTiles(row.yShape.size(), 1);
    xTiles[0] = yTiles[0] = 64;
    encoder.encodeEncrypt(cx, TTShape(xTiles), xs);
    encoder.encodeEncrypt(cy, TTShape(yTiles), ys);
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { crf.fit(cx, cy); }), "Crf.fit: " + row.message);
  }
  // The refused calls were given x as their output and must have left it empty.
  EXPECT_FALSE(x.getIsPacked());

  // One-hot and finite samples, finite labels. Values the context cannot encrypt (2^10 = 1024 and
  // beyond, or not finite) are refused as not one-hot, by encodeEncryptInput too: scaling them or a
  // larger integer part, the value check's fixes, would not make them columns of 0 and 1.
  const std::string valueWho = "Crf.encode_encrypt_input: ";
  struct OneHotRow
  {
    int sample;
    std::vector<double> values;
    std::string oneHot; // verifyInputTensor's refusal; empty when the sample passes
  };
  // The fixes that follow the value refusals of verifyInputTensor.
  const std::string fitFix =
      " One-hot encode every predictor, one column per category holding 1 for the sample's "
      "category and 0 otherwise: with scikit-learn, OneHotEncoder().fit_transform(raw).toarray().";
  const std::string nanFix = " Drop the samples with missing values or impute them (e.g. with the most frequent "
                             "category) before the one-hot encoding.";
  // Columns 0 to 2 belong to predictor 0 and columns 3 to 5 to predictor 1. Where several columns
  // are wrong the first is named: in {0, 1, 0, 2000, -1999, 0} it is column 3, although predictor
  // 1 adds up to 1.
  const std::vector<OneHotRow> oneHot = {
      {3,
       {1, 0, 1, 0, 1, 0},
       "The given input samples tensor is not a one-hot representation of the predictors. Sample 3, predictor 0: "
       "column 0 holds 1 and column 2 holds 1, while exactly one of the predictor's columns should hold 1 and the "
       "others 0." +
           fitFix},
      {1,
       {0, 1, 0, 0, 0, 0},
       "The given input samples tensor is not a one-hot representation of the predictors. Sample 1, predictor 1: "
       "none of its columns holds a value other than 0, while exactly one of the predictor's columns should hold 1 "
       "and the others 0." +
           fitFix},
      // Every column holds 0 or 1: other values used to be added with the running sum truncated,
      // so that a fraction, or a negative value beside two 1s, passed as one 1.
      {0,
       {0.5, 0.5, 0, 1, 0, 0},
       "The given input samples tensor is not a one-hot representation of the predictors. Sample 0, predictor 0: "
       "column 0 holds 0.5, while each column must hold 0 or 1 (one-hot)." +
           fitFix},
      {4,
       {1, 0.5, 0, 1, 0, 0},
       "The given input samples tensor is not a one-hot representation of the predictors. Sample 4, predictor 0: "
       "column 1 holds 0.5, while each column must hold 0 or 1 (one-hot)." +
           fitFix},
      {3,
       {1, 1e-6, 0, 0, 1, 0},
       "The given input samples tensor is not a one-hot representation of the predictors. Sample 3, predictor 0: "
       "column 1 holds 1e-06, while each column must hold 0 or 1 (one-hot)." +
           fitFix},
      {2,
       {0, 1, 0, 0, 4e9, 0}, // beyond the range of int
       "The given input samples tensor is not a one-hot representation of the predictors. Sample 2, predictor 1: "
       "column 4 holds 4e+09, while each column must hold 0 or 1 (one-hot)." +
           fitFix},
      {5,
       {0, 1, 0, 2000, -1999, 0},
       "The given input samples tensor is not a one-hot representation of the predictors. Sample 5, predictor 1: "
       "column 3 holds 2000, while each column must hold 0 or 1 (one-hot)." +
           fitFix},
      {5,
       {0, 1, 0, 1, -1, 1}, // adds up to one 1
       "The given input samples tensor is not a one-hot representation of the predictors. Sample 5, predictor 1: "
       "column 4 holds -1, while each column must hold 0 or 1 (one-hot)." +
           fitFix},
      {1,
       {0, 1, 0, 1023, 1, 0}, // a cell of 1023 is one column, not 1023 of them
       "The given input samples tensor is not a one-hot representation of the predictors. Sample 1, predictor 1: "
       "column 3 holds 1023, while each column must hold 0 or 1 (one-hot)." +
           fitFix},
      {1,
       {0, 1, 0, 1, 1, 0},
       "The given input samples tensor is not a one-hot representation of the predictors. Sample 1, predictor 1: "
       "column 3 holds 1 and column 4 holds 1, while exactly one of the predictor's columns should hold 1 and the "
       "others 0." +
           fitFix},
      {5, {0, 0, 1, 0, 0, 1}, ""},
      {2,
       {0, 1, 0, 0, std::nan(""), 0},
       "The given x_train tensor holds the non-finite value nan in row 2, column 4." + nanFix},
      {4,
       {0, 1, 0, -INFINITY, 1, 0},
       "The given x_train tensor holds the non-finite value -inf in row 4, column 3." + nanFix},
  };
  for (const OneHotRow& row : oneHot) {
    SCOPED_TRACE(testing::PrintToString(row.values));
    DoubleTensor xs({6, 6});
    // Every sample starts out valid, with a 1 in columns 0 and 3, so a refusal can only come from
    // the row overwritten next and must name its number.
    for (int s = 0; s < 6; ++s) {
      xs.at(s, 0) = 1;
      xs.at(s, 3) = 1;
    }
    for (int c = 0; c < 6; ++c)
      xs.at(row.sample, c) = row.values[c];
    // encodeEncryptInput puts its call first.
    const std::string encoded = row.oneHot.empty() ? "" : valueWho + row.oneHot;
    if (row.oneHot.empty())
      EXPECT_NO_THROW(crf.verifyInputTensor(xs));
    else
      EXPECT_EQ(errorOf<std::invalid_argument>([&] { crf.verifyInputTensor(xs); }), row.oneHot);
    if (encoded.empty()) {
      // Accepted samples are encrypted into tensors of their own, because x must still be empty at
      // the check after the refusals.
      CTileTensor ex(*he);
      CTileTensor ey(*he);
      crf.encodeEncryptInput(ex, ey, xs, DoubleTensor({6, 1}));
      // Column 3 held 1 before the row was overwritten and must now decrypt to 0, so this also
      // shows that the tested values were the ones encrypted.
      EXPECT_EQ(TTEncoder(*he).decryptDecodeDouble(ex).at(row.sample, 3), row.values[3]);
      continue;
    }
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { crf.encodeEncryptInput(x, y, xs, DoubleTensor({6, 1})); }), encoded);
  }
  DoubleTensor goodX({2, 6});
  // Sample 0 has its 1s in columns 0 and 4, sample 1 in columns 2 and 3. Valid samples are needed
  // here so that the refusals that follow can only concern the labels.
  goodX.init({1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0}, false);
  DoubleTensor badY({2, 1});
  badY.at(1, 0) = INFINITY;
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { crf.encodeEncryptInput(x, y, goodX, badY); }),
            valueWho + "The given y_train tensor holds the non-finite value inf in row 1, column 0." + nanFix);
  // Labels other than 0 and 1 would be counted as fractions or multiples of a sample.
  const struct
  {
    double label;
    std::string text;
  } badLabels[] = {{2, "2"}, {-1, "-1"}, {0.5, "0.5"}, {1e-9, "1e-09"}};
  for (const auto& row : badLabels) {
    SCOPED_TRACE(row.text);
    DoubleTensor labels({2, 1});
    // Row 0 keeps a valid label, so the message must find the bad one in row 1.
    labels.at(0, 0) = 1;
    labels.at(1, 0) = row.label;
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { crf.encodeEncryptInput(x, y, goodX, labels); }),
              "Crf.encode_encrypt_input: y_train holds the label " + row.text + " in row 1: labels must be 0 or 1.");
  }
  // The last dimension is 6, as expected, so it is the number of dimensions alone that gets this
  // tensor refused.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              crf.verifyInputTensor(DoubleTensor({2, 2, 6}));
            }),
            "Two dimensional input tensor is expected. The given input tensor has 3 dimensions. Give x_train as rows "
            "of 6 one-hot columns, shape [samples, 6] (x_train.reshape(len(x_train), -1)).");
  EXPECT_FALSE(x.getIsPacked());

  // Tensors of another context, and empty tensors.
  crf.encodeEncryptInput(x, y, goodX, DoubleTensor({2, 1}));
  auto other = crfMockup();
  Crf foreign(*other);
  // The other forest gets the same hyperparameters and data, so its tensors differ from x and y in
  // nothing but their context.
  foreign.setHyperParams(2, 2, {PredictorDescription(0, {0, 1, 2}), PredictorDescription(1, {3, 4, 5})}, 1);
  CTileTensor ox(*other);
  CTileTensor oy(*other);
  foreign.encodeEncryptInput(ox, oy, goodX, DoubleTensor({2, 1}));
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { crf.fit(ox, oy); }),
            "operand belongs to another context: make both with the same HeContext object (encrypt or encode the one "
            "with the context of the other)");
  // Here the samples match and only the labels are foreign, which a check of the samples alone
  // would let through.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { crf.fit(x, oy); }),
            "operand belongs to another context: make both with the same HeContext object (encrypt or encode the one "
            "with the context of the other)");
  // None of the refused calls may leave a drawn forest or a fitted state behind.
  EXPECT_FALSE(crf.getIsFit());
  EXPECT_TRUE(crf.getTrees().empty());
}

TEST(CrfTrainingTest, AFailedFitChangesNothing)
{
  const CrfData d = crfData();
  auto he = crfMockup();
  Crf crf(*he);
  crf.setHyperParams(3, 3, crfPredictors(), 21);
  // Two columns per tile along dimension 1: slices at odd columns are refused inside the loop.
  const TTEncoder encoder(*he);
  CTileTensor badX(*he);
  CTileTensor x(*he);
  CTileTensor y(*he);
  // Chain index 3 is what trees of depth 3 need, so it is the layout and not a lack of levels that
  // makes fit throw.
  encoder.encodeEncrypt(badX, TTShape({32, 2}), d.x, 3);
  crf.encodeEncryptInput(x, y, d.x, d.y);
  testing::internal::CaptureStderr(); // the layout refusals are reported there
  EXPECT_THROW(crf.fit(badX, y), std::invalid_argument);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(crf.getIsFit());
  EXPECT_TRUE(crf.getTrees().empty());
  EXPECT_EQ(crf.getNumTrainingSamples(), 0);
  // The generator was restored: the next fit draws the forest of the seed.
  crf.fit(x, y);
  // Had the failed fit used up random draws, this would be a later forest of seed 21 instead of
  // the first.
  EXPECT_EQ(crfConditionsOf(crf), CrfReferenceDrawing(21, crfPredictors()).forest(3, 3));
  const auto counts = crfCountsOf(crf.decryptDecode());
  // A failing second batch leaves the fitted forest as it was.
  testing::internal::CaptureStderr();
  // This time there are counters to damage. If fit added to the leaves one after another, those
  // handled before the exception would keep the extra samples and the counts compared below would
  // differ.
  EXPECT_THROW(crf.fit(badX, y), std::invalid_argument);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(crf.getNumTrainingSamples(), 64);
  EXPECT_EQ(crfCountsOf(crf.decryptDecode()), counts);
}

} // namespace orvane::crf_training_test
