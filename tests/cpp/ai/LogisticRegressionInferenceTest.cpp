// The encrypted logistic-regression model in predict mode: the layouts and mappings of every
// mode, the chain indexes of weights and bias, and prediction on the mockup (exact against the
// plain twin) and on a small insecure "SEAL_CKKS" context (within tolerance).

#include "LogisticRegressionTestUtils.h"
#include "TestModels.h"
#include "common/ErrorText.h"
#include "hebase/HeConfigRequirement.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TileTensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace orvane::test {
namespace {

// lrPackedToPlain returns a mapping's packed-to-plain list (-1 for none).
std::vector<int> lrPackedToPlain(const TensorDimensionMapping& m)
{
  std::vector<int> res;
  // Position in the result is the packed dimension and the value is the plain dimension it holds,
  // so {1, 2, 0} reads as packed 0 holding plain 1. Plain dimensions start at 0, which leaves -1
  // free to mark a packed dimension that holds none.
  for (const std::optional<int>& p : m.getPackedToOrigMapping())
    res.push_back(p.value_or(-1));
  return res;
}

// lrScaledFixture returns the fixture's logistic regression with weights and bias times factor.
std::shared_ptr<LogisticRegressionPlain> lrScaledFixture(LRActivationType activation, double factor)
{
  // Weights and bias take the same factor, so the linear score w*x + b is multiplied by exactly
  // that factor and keeps its sign. A factor of 1 gives the fixture's own scores.
  const auto read = lrPlainFromFixture("logistic_regression.json", lrHyperParams(activation));
  std::vector<double> w = read->getWeights().getFlattened();
  for (double& v : w)
    v *= factor;
  return lrPlainFromWeights(w, read->getBias().at(0) * factor, lrHyperParams(activation));
}

// One context serves the predict model, both kinds of fit model and the plaintext-weights model.
// Each is asked for its modes before encoding, then encoded and checked for layout; no prediction
// runs here.
TEST(LogisticRegressionInferenceTest, ModeTableLayoutsAndMappings)
{
  const auto he = testBootstrappableMockup(128, 12, 10, 2);
  // The chain index expected for the weights, equal to the third argument of the context above.
  // The two must change together, since the bias and used-tile checks are derived from it.
  const int base = 10;

  // Predict mode.
  const auto plain = lrPlainFromFixture("logistic_regression.json", lrHyperParams(LRActivationType::SIGMOID_POLY_3));
  const std::vector<ModelMode> modes = LogisticRegression(*he).getModelModes(*plain);
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_EQ(modes[0].name, "DEFAULT");
  EXPECT_EQ(modes[0].tileDims, 3);
  EXPECT_EQ(modes[0].inputsBatchDim, 2);
  EXPECT_EQ(modes[0].outputsBatchDim, 2);
  EXPECT_TRUE(modes[0].degenerateDims.empty());
  EXPECT_EQ(modes[0].minNumSlotsInTile, -1);
  const auto model = lrPredictModel(*he, *plain, 8, 16);
  EXPECT_EQ(model->getFeaturesDim(), 0);
  EXPECT_EQ(model->getBatchDim(), 2);
  EXPECT_EQ(model->getNumFeatures(), 5);
  EXPECT_EQ(model->getActivation(), LRActivationType::SIGMOID_POLY_3);
  EXPECT_FALSE(model->getNegateSigmoid());
  EXPECT_TRUE(model->getCanSwitchBetweenPredictFitModes());
  ASSERT_EQ(model->getInputsHeTensorMetadata().size(), 1u);
  const HeTensorMetadata& in = model->getInputsHeTensorMetadata()[0];
  // Packed dimension 0 holds plain dimension 1 (the 5 features), 1 holds the trailing plain
  // dimension of size 1, and 2 holds plain dimension 0 (the samples). This agrees with the
  // features dimension 0 and batch dimension 2 checked above.
  EXPECT_EQ(lrPackedToPlain(in.tensorDimensionMapping), (std::vector<int>{1, 2, 0}));
  // The sample count stays open as -1, because the batch size is not fixed by the model.
  EXPECT_EQ(in.plainTensorMetadata.getShape(), (std::vector<int>{-1, 5, 1}));
  EXPECT_EQ(in.plainTensorMetadata.getBatchDim(), 0);
  ASSERT_EQ(model->getOutputsHeTensorMetadata().size(), 1u);
  const HeTensorMetadata& out = model->getOutputsHeTensorMetadata()[0];
  // The features have been summed away, so the middle packed dimension maps to no plain one, while
  // the samples stay in packed dimension 2 as in the input.
  EXPECT_EQ(lrPackedToPlain(out.tensorDimensionMapping), (std::vector<int>{1, -1, 0}));
  EXPECT_EQ(out.getPackedBatchDim(), 2);
  // The weights duplicated over the samples at the base chain index, the bias over both
  // dimensions one below.
  const TileTensor& w = *model->getWeights();
  const TileTensor& b = *model->getBias();
  EXPECT_TRUE(w.isEncrypted());
  EXPECT_EQ(w.getShape().getOriginalSizes(), (std::vector<int>{5, 1, 1}));
  EXPECT_TRUE(w.getShape().getDim(2).isFullyDuplicated());
  EXPECT_FALSE(w.getShape().getDim(0).isFullyDuplicated());
  EXPECT_TRUE(b.getShape().getDim(0).isFullyDuplicated());
  EXPECT_TRUE(b.getShape().getDim(2).isFullyDuplicated());
  EXPECT_EQ(w.getChainIndex(), base);
  // In CKKS a product followed by a rescale ends one chain index lower, so a bias at 9 lines up
  // with the product of inputs and weights taken at 10.
  EXPECT_EQ(b.getChainIndex(), base - 1);
  // Chain index maps to tile count: 5 features fit in a single tile, so the weights take one tile
  // at 10 and the bias one at 9.
  EXPECT_EQ(model->getUsedTiles(), (std::map<int32_t, int32_t>{{base - 1, 1}, {base, 1}}));

  // Fit mode by gradient descent.
  PlainModelHyperParams fitHp = lrHyperParams(LRActivationType::SIGMOID_POLY_3);
  fitHp.trainable = true;
  // No weights are passed to init, so the feature count has to come from the hyperparameters; it
  // reappears below as the 5 in the weights' sizes.
  fitHp.numberOfFeatures = 5;
  LogisticRegressionPlain fitPlain;
  fitPlain.init(fitHp, {}, {});
  const std::vector<ModelMode> fitModes = LogisticRegression(*he).getModelModes(fitPlain);
  ASSERT_EQ(fitModes.size(), 1u);
  EXPECT_EQ(fitModes[0].name, "FITMODE");
  EXPECT_EQ(fitModes[0].tileDims, 3);
  EXPECT_EQ(fitModes[0].inputsBatchDim, 0);
  EXPECT_FALSE(fitModes[0].outputsBatchDim.has_value());
  EXPECT_TRUE(fitModes[0].degenerateDims.empty());
  LogisticRegression fit(*he);
  // The tile shape multiplies to the context's 128 slots (16 * 1 * 8), with samples along
  // dimension 0 and features along dimension 2, the reverse of predict mode.
  fit.encodeEncrypt(fitPlain, lrProfile(*he, {16, 1, 8}, "FITMODE", 0, true));
  EXPECT_EQ(fit.getFeaturesDim(), 2);
  EXPECT_EQ(fit.getBatchDim(), 0);
  ASSERT_EQ(fit.getInputsHeTensorMetadata().size(), 2u);
  // The first input moves its features, plain dimension 1, to packed dimension 2; the second input
  // keeps its plain order.
  EXPECT_EQ(lrPackedToPlain(fit.getInputsHeTensorMetadata()[0].tensorDimensionMapping), (std::vector<int>{0, 2, 1}));
  EXPECT_EQ(lrPackedToPlain(fit.getInputsHeTensorMetadata()[1].tensorDimensionMapping), (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(fit.getOutputsHeTensorMetadata().empty());
  EXPECT_EQ(fit.getWeights()->getShape().getOriginalSizes(), (std::vector<int>{1, 1, 5}));
  EXPECT_TRUE(fit.getWeights()->getShape().getDim(0).isFullyDuplicated());
  EXPECT_TRUE(fit.getBias()->getShape().getDim(0).isFullyDuplicated());
  EXPECT_TRUE(fit.getBias()->getShape().getDim(2).isFullyDuplicated());
  EXPECT_EQ(fit.getBias()->getChainIndex(), fit.getWeights()->getChainIndex() - 1);

  // Fit mode by the estimator: 2 dimensions, dimension 1 degenerate, nothing packed yet.
  PlainModelHyperParams estHp = lrHyperParams(LRActivationType::NONE);
  // A trainable model with no activation and a single feature is the combination that selects the
  // estimator, confirmed below by isLinearRegressionFitByEstimator.
  estHp.trainable = true;
  estHp.numberOfFeatures = 1;
  LogisticRegressionPlain estPlain;
  estPlain.init(estHp, {}, {});
  const std::vector<ModelMode> estModes = LogisticRegression(*he).getModelModes(estPlain);
  ASSERT_EQ(estModes.size(), 1u);
  EXPECT_EQ(estModes[0].name, "FITMODE");
  EXPECT_EQ(estModes[0].tileDims, 2);
  EXPECT_EQ(estModes[0].degenerateDims, (std::vector<int>{1}));
  LogisticRegression est(*he);
  // With one feature, all 128 slots of a tile can go to samples.
  est.encodeEncrypt(estPlain, lrProfile(*he, {128, 1}, "FITMODE", 0, true));
  EXPECT_EQ(est.getFeaturesDim(), 1);
  EXPECT_EQ(est.getBatchDim(), 0);
  EXPECT_EQ(est.getNumFeatures(), 1);
  EXPECT_TRUE(est.isLinearRegressionFitByEstimator());
  EXPECT_NE(est.getLinearRegressionEstimator(), nullptr);
  EXPECT_FALSE(est.isWeightsAndBiasPacked());
  EXPECT_TRUE(est.getUsedTiles().empty());
  for (const HeTensorMetadata& m : est.getInputsHeTensorMetadata()) {
    EXPECT_EQ(lrPackedToPlain(m.tensorDimensionMapping), (std::vector<int>{0, 1}));
    EXPECT_EQ(m.plainTensorMetadata.getShape(), (std::vector<int>{-1, 1}));
  }

  // Plaintext weights in a model encoded without encryption.
  const auto plainWeights = lrPredictModel(*he, *plain, 8, 16, false);
  EXPECT_FALSE(plainWeights->getWeights()->isEncrypted());
  EXPECT_FALSE(plainWeights->getBias()->isEncrypted());
  EXPECT_EQ(plainWeights->getBias()->getChainIndex(), base - 1);
}

TEST(LogisticRegressionInferenceTest, MockupEqualsTheTwin)
{
  const LrReference& ref = lrReference();
  // One context is shared by all activations, so its depth must cover the deepest of them,
  // including SIGN further down.
  const auto he = testMockup(128, 24);
  for (LRActivationType activation : {LRActivationType::NONE, LRActivationType::SIGMOID_POLY_3,
                                      LRActivationType::SIGMOID_POLY_7, LRActivationType::SIGMOID_POLY_9}) {
    for (bool encrypted : {true, false}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(activation)) + (encrypted ? " encrypted" : " plaintext weights"));
      const auto plain = lrPlainFromFixture("logistic_regression.h5", lrHyperParams(activation));
      const auto model = lrPredictModel(*he, *plain, 8, 16, encrypted);
      // The 40 samples exceed both tile sizes, 8 and 16, so the prediction spans several tiles and
      // the result must be joined back in sample order.
      const DoubleTensor got = lrEncryptedPredict(*model, ref.x);
      ASSERT_EQ(got.getShape(), (std::vector<int>{40, 1}));
      EXPECT_LT(lrMaxDiff(got, lrPlainPredict(*plain, ref.x)), 1e-9);
    }
  }
  // SIGN: near (1 + s) / 2 where |z| >= 20 (the fixture's scores times 40).
  const auto scaled = lrScaledFixture(LRActivationType::SIGN, 40);
  // The same scaled model without activation yields the raw score z, which decides the samples to
  // compare. A bound of 20 here is 0.5 on the unscaled fixture.
  const DoubleTensor z = lrPlainPredict(*lrScaledFixture(LRActivationType::NONE, 40), ref.x);
  const DoubleTensor s = lrPlainPredict(*scaled, ref.x);
  const DoubleTensor got = lrEncryptedPredict(*lrPredictModel(*he, *scaled, 8, 16), ref.x);
  int compared = 0;
  for (int i = 0; i < 40; ++i)
    if (std::abs(z.at(i, 0)) >= 20) {
      ++compared;
      // The plain twin's s is on a -1 to 1 scale and the encrypted result on 0 to 1, so s = -1 is
      // compared with 0 and s = 1 with 1.
      EXPECT_NEAR(got.at(i, 0), (1 + s.at(i, 0)) / 2, 0.01) << "z=" << z.at(i, 0);
    }
  // Guards against the loop passing because it skipped nearly everything: at least 25 of the 40
  // samples must have been compared.
  EXPECT_GE(compared, 25);
  // +1000 gives about 1, -1000 about 0.
  DoubleTensor far({2, 1});
  // With weight 3 and bias 0 the scores come out at +1000 and -1000. The literals are doubles
  // because integer division would truncate.
  far.init({1000.0 / 3, -1000.0 / 3});
  const auto farModel = lrPredictModel(*he, *lrPlainFromWeights({3}, 0, lrHyperParams(LRActivationType::SIGN)), 8, 16);
  const DoubleTensor farGot = lrEncryptedPredict(*farModel, far);
  EXPECT_NEAR(farGot.at(0, 0), 1, 0.01);
  EXPECT_NEAR(farGot.at(1, 0), 0, 0.01);
}

TEST(LogisticRegressionInferenceTest, SmallSealContext)
{
  const LrReference& ref = lrReference();
  const DoubleTensor x = lrRows(ref.x, 0, 16);
  const struct
  {
    LRActivationType activation;
    int depth;
    double tolerance;
  } rows[] = {{LRActivationType::NONE, 2, 1e-3},
              {LRActivationType::SIGMOID_POLY_3, 4, 1e-3},
              {LRActivationType::SIGMOID_POLY_7, 5, 1e-3},
              {LRActivationType::SIGMOID_POLY_9, 6, 1e-3},
              {LRActivationType::SIGN, 18, 1e-2}};
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.activation));
    // Each activation gets its own context with just the depth listed in its row, since
    // higher-degree polynomials and above all SIGN use up more levels.
    const auto he = testSeal(64, row.depth);
    const bool sign = row.activation == LRActivationType::SIGN;
    const auto plain = sign ? lrScaledFixture(row.activation, 40)
                            : lrPlainFromFixture("logistic_regression.json", lrHyperParams(row.activation));
    // Tiles of 8 by 8 fill the 64 slots, and the 16 samples therefore need more than one tile.
    const DoubleTensor got = lrEncryptedPredict(*lrPredictModel(*he, *plain, 8, 8), x);
    const DoubleTensor expected = lrPlainPredict(*plain, x);
    // The factor must match the one used for the model above; z is consulted only for SIGN.
    const DoubleTensor z = lrPlainPredict(*lrScaledFixture(LRActivationType::NONE, sign ? 40 : 1), x);
    for (int i = 0; i < x.getDimSize(0); ++i) {
      // The sign is compared through (1 + s) / 2, where its approximation has converged.
      if (sign && std::abs(z.at(i, 0)) < 20)
        continue;
      EXPECT_NEAR(got.at(i, 0), sign ? (1 + expected.at(i, 0)) / 2 : expected.at(i, 0), row.tolerance) << i;
    }
  }
}

} // namespace
} // namespace orvane::test
