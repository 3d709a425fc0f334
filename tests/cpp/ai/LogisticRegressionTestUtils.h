#pragma once

// Shared helpers of the logistic-regression tests: the fixtures of
// tests/fixtures/classical/logistic_regression (scikit-learn's models, the samples and the
// reference results), plain models, contexts, profiles and the encrypted prediction and training
// flows.

#include "ai/logistic_regression/LogisticRegression.h"
#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "ai/profile/HeProfile.h"
#include "hebase/HeContext.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/EncryptedData.h"

#include <memory>
#include <string>
#include <vector>

namespace orvane::test {

/// Returns the path of a file of the logistic-regression fixtures (ctest passes the repository root).
std::string lrFixturePath(const std::string& file);

/// The reference results that the fixture maker computed with scikit-learn and numpy.
struct LrReference
{
  /// The samples [40, 5] and their classes (0 or 1).
  DoubleTensor x;
  std::vector<double> y;
  /// scikit-learn's logistic regression: decision function, probability of class 1, class.
  std::vector<double> decisionFunction;
  std::vector<double> probabilities;
  std::vector<double> labels;
  /// scikit-learn's linear regression on the same samples.
  std::vector<double> linearPrediction;
  /// Mini-batch gradient descent from zero weights (degree-3 sigmoid): rate, batch size and the
  /// weights and bias after each step.
  double learningRate = 0;
  int batchSize = 0;
  std::vector<std::vector<double>> stepWeights;
  std::vector<double> stepBias;
};

/// Returns the reference results (read once).
const LrReference& lrReference();

/// Returns hyper-parameters with the activation given.
PlainModelHyperParams lrHyperParams(LRActivationType activation);

/// Returns a plain model initialised from a fixture file.
std::shared_ptr<LogisticRegressionPlain> lrPlainFromFixture(const std::string& file, const PlainModelHyperParams& hp);

/// Returns a plain model with the weights and bias given.
std::shared_ptr<LogisticRegressionPlain> lrPlainFromWeights(const std::vector<double>& w, double b,
                                                            const PlainModelHyperParams& hp);

/// Returns the plain model's predictions [n, 1] of x.
DoubleTensor lrPlainPredict(const LogisticRegressionPlain& plain, const DoubleTensor& x);

/// Returns an initialised "Mockup_Mockup" context that bootstraps automatically from
/// minChainIndex up to targetChainIndex.
std::shared_ptr<HeContext> lrAutoBootstrapMockup(int slots, int depth, int targetChainIndex, int minChainIndex);

/// Returns a profile on the context's requirement with the tile layout, mode and batch dimension.
HeProfile lrProfile(const HeContext& he, const std::vector<int>& tileSizes, const std::string& modeName, int batchDim,
                    bool encrypted);

/// Returns a predict-mode model of the plain one on the context, layout [features, 1, samples].
std::shared_ptr<LogisticRegression> lrPredictModel(const HeContext& he, const LogisticRegressionPlain& plain,
                                                   int featureTile, int sampleTile, bool encrypted = true);

/// Returns the encrypted predictions [n, 1] of x, encrypted, predicted and decrypted.
DoubleTensor lrEncryptedPredict(const LogisticRegression& model, const DoubleTensor& x);

/// Encrypts samples x and labels y as one batch of the fit-mode model.
EncryptedData lrFitData(const LogisticRegression& model, const DoubleTensor& x, const DoubleTensor& y);

/// Returns the rows of x from start, count of them.
DoubleTensor lrRows(const DoubleTensor& x, int start, int count);

/// Returns the column vector [n, 1] of values.
DoubleTensor lrColumn(const std::vector<double>& values);

/// Returns the largest absolute difference of two tensors of equal size (in storage order).
double lrMaxDiff(const DoubleTensor& a, const DoubleTensor& b);

} // namespace orvane::test
