#pragma once

#include "ai/completely_random_forest/CrfLeafPlain.h"
#include "ai/completely_random_forest/PredictorDescription.h"
#include "hebase/utils/Saveable.h"

#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace orvane {

class DoubleTensor;

/// CrfPlain is the plaintext completely random forest that Crf::decryptDecode produces: per tree
/// the list of its leaves, each with its conditions and the decrypted numbers of training samples
/// of category 0 and of category 1 that reached it. It classifies plain one-hot samples
/// ([samples, getNumInputCols()], as for training) by combining the counters of the leaves the
/// sample reaches. Saved and loaded under the class name "CrfPlain", bound to no context.
///
/// The probabilities given for a sample whose scores add up to 0 (nanProba) are not saved: a
/// loaded forest keeps the object's value ((0, 0) for a new object) until setNanHandlingMethod
/// or setCategoryWeights sets them.
///
/// The operations that read the forest's trees (the predictions, computeTrainingDataRatio,
/// setCategoryWeights, setNanHandlingMethod with "data_ratio" and verifyCounters) refuse a forest
/// without trees with std::runtime_error "CrfPlain has no trees. Get one from Crf::decryptDecode
/// or load a saved one." before anything changes.
class CrfPlain : public Saveable
{
public:
  /// Prediction methods: the weighted counters of the reached leaves are summed (SUM), or each
  /// reached leaf's weighted counters are normalised first (VOTING).
  static constexpr int PREDICTION_METHOD_SUM = 0;
  static constexpr int PREDICTION_METHOD_VOTING = 1;
  /// Largest counts that load accepts.
  static constexpr std::size_t MAX_LOADED_TREES = 10000;
  static constexpr std::size_t MAX_LOADED_LEAVES = 2048;
  static constexpr std::size_t MAX_LOADED_CONDITIONS = 100000;
  static constexpr std::size_t MAX_LOADED_CONDITION_COLUMNS = 100000;
  static constexpr std::size_t MAX_LOADED_PREDICTORS = 10000;

  using Pair = std::array<double, CRF_NUM_CATEGORIES>;

  /// A forest without trees: numCols 0, category weights (1, 1), method "sum", nanProba (0, 0).
  CrfPlain();
  /// A forest of the trees (every tree with the same number L of leaves, L a power of two from 2
  /// to 2048, each leaf with log2(L) non-empty conditions of columns below numCols), the predictor
  /// descriptions and the number of columns of the samples (the total of the predictors' columns),
  /// with the default settings.
  /// @throws std::invalid_argument for trees, predictors or numCols that do not fit together.
  CrfPlain(std::vector<std::vector<CrfLeafPlain>> trees, std::vector<PredictorDescription> predictorDescriptions,
           int numCols);
  CrfPlain(const CrfPlain& src);
  CrfPlain(CrfPlain&& src) noexcept;
  CrfPlain& operator=(const CrfPlain& src);
  CrfPlain& operator=(CrfPlain&& src) noexcept;
  ~CrfPlain() override;

  // ---- Settings ----

  /// Stores the weights of category 0 and category 1, then sets nanProba to the training-data
  /// ratio computed with them, whatever it held before.
  void setCategoryWeights(double weight0, double weight1);
  /// "sum" or "voting".
  /// @throws std::invalid_argument "Unsupported prediction method: ..." for any other name.
  void setPredictionMethod(const std::string& name);
  /// "nan": nanProba becomes two quiet NaNs; "data_ratio": computeTrainingDataRatio(); "value":
  /// the given pair.
  /// @throws std::invalid_argument "Unsupported nan handling method: ..." for any other name.
  void setNanHandlingMethod(const std::string& name, const Pair& nanProbaVal = {0.0, 0.0});

  int getNumInputCols() const { return numCols; }
  const Pair& getCategoryWeights() const { return categoryWeights; }
  int getPredictionMethod() const { return predictionMethod; }
  const Pair& getNanProba() const { return nanProba; }
  const std::vector<PredictorDescription>& getPredictorDescriptions() const { return predictorDescriptions; }
  const std::vector<std::vector<CrfLeafPlain>>& getTrees() const { return trees; }

  // ---- Prediction ----
  // Each runs verifyInputTensor first, and writes out only when it succeeded. predict, predictProba
  // and predictCountAllTrees put their call first in the refusals of the samples; the refusal of a
  // condition that adds up to neither 0 nor 1 is then followed by CrfSampleUtils::ONE_HOT_PREDICT_FIX.

  /// out becomes [samples, 1]: 1 when score 0 is below score 1, otherwise 0 (ties and NaN give
  /// 0); a sample whose scores add up to exactly 0 compares nanProba instead.
  void predict(DoubleTensor& out, const DoubleTensor& samples) const;
  /// out becomes [samples, 2]: the scores divided by their total; nanProba for a total of exactly
  /// 0 (a NaN total divides).
  void predictProba(DoubleTensor& out, const DoubleTensor& samples) const;
  /// out becomes [trees, samples, 2]: for tree t and sample s the two raw counters of the leaf of
  /// t that s reaches (0 and 0 when it reaches none).
  void predictCountAllTrees(DoubleTensor& out, const DoubleTensor& samples) const;
  /// out becomes [samples, 2], the scores: over the trees and the leaves each sample reaches, with
  /// w0 = counter 0 x weight 0 and w1 = counter 1 x weight 1, "sum" adds (w0, w1); "voting" adds
  /// (w0 / v, 1 - w0 / v) / (number of trees), v = w0 + w1, nothing when v is 0.
  /// @throws std::invalid_argument the refusals of verifyInputTensor and
  ///         CrfLeafPlain::isLeafCorrect.
  void predictAux(DoubleTensor& out, const DoubleTensor& samples) const;

  /// Returns the weighted share of each category in the training data: over the leaves of the
  /// first tree, r0 = sum of counter 0 x weight 0, r1 = sum of counter 1 x weight 1, and the
  /// result is (r0 / (r0 + r1), r1 / (r0 + r1)).
  Pair computeTrainingDataRatio() const;

  /// Checks a samples tensor and reports its samples with zero predictors.
  /// @throws std::invalid_argument "Two dimensional input tensor is expected. The given input
  ///         tensor has <k> dimensions.", "The given samples tensor has an invalid number of
  ///         columns. The Given samples has <c>, while <numCols> columns are expected.", each
  ///         followed by the fix (CrfSampleUtils::requireSamplesShape; predict, predictProba and
  ///         predictCountAllTrees put their call first), the
  ///         non-finite refusal of CrfSampleUtils, and the refusals of
  ///         getSamplesWithZeroPredictors.
  void verifyInputTensor(const DoubleTensor& samples) const;
  /// Returns, per sample with any, the ascending indexes of the predictors whose columns all hold 0
  /// (a missing value).
  /// @throws std::invalid_argument "The given input samples tensor is not a one-hot
  ///         representation of the predictors. Sample <s>, predictor <p>: column <c> holds <v>,
  ///         while each column must hold 0 or 1 (one-hot)." for the first value other than 0 and 1
  ///         (CrfSampleUtils::countOnes), "... Sample <s>, predictor <p>: column <c> holds 1 and
  ///         ..., while exactly one of the predictor's columns should hold 1 and the others 0." for
  ///         more than one 1 (CrfSampleUtils::describeOneHotRefusal), each followed by the fix
  ///         (CrfSampleUtils::ONE_HOT_PREDICT_FIX);
  ///         the shape and non-finite refusals of verifyInputTensor.
  std::map<int, std::vector<int>> getSamplesWithZeroPredictors(const DoubleTensor& samples) const;
  /// Writes the warning on samples with zero predictors to standard error: nothing for an empty
  /// map, otherwise the count and the first five entries, " ..." after the fifth when there are
  /// more.
  static void reportSamplesWithZeroPredictors(const std::map<int, std::vector<int>>& samples);
  /// Writes "(<sample>: <p1>, <p2>, ...)" to standard error.
  static void reportPredictorsList(int sample, const std::vector<int>& predictors);

  /// Checks the counters against the number of training samples: none negative, and every tree's
  /// counters adding up to expected.
  /// @throws std::runtime_error "CrfPlain is invalid. Leaf #<l> of tree #<t> has at least one
  ///         negative counter. ..." or "CrfPlain is invalid. the sum of counters of tree #<t> is
  ///         <sum>, while it should be <expected>".
  void verifyCounters(int expected) const;

  /// Counts over the element pairs of a (predictions) and b (labels): the sums of a x b, a x (1 -
  /// b), (1 - a) x (1 - b) and (1 - a) x b, each addition truncated to an integer: true positives,
  /// false positives, true negatives and false negatives.
  /// @throws std::invalid_argument (DoubleTensor::assertSameShape) for different shapes; for a
  ///         non-finite value or a count beyond the range of int. The outputs change only on
  ///         success.
  static void assessResults(const DoubleTensor& a, const DoubleTensor& b, int& truePositives, int& falsePositives,
                            int& trueNegatives, int& falseNegatives);

  // ---- Printing and persistence ----

  /// Writes every tree's leaves with their counters and conditions; nothing without trees. The
  /// title and verbosity are not used.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  int getContextId() const override { return 0; }
  /// Writes numCols, the category weights, the prediction method, the number of trees T, the
  /// number of leaves L of the first tree (0 without trees), the T x L leaves and the predictor
  /// descriptions. nanProba is not saved.
  void saveImpl(std::ostream& stream) const override;
  /// Reads the form written by saveImpl into a temporary, checks it as the constructor does, then
  /// takes it; nanProba keeps its value.
  /// @throws std::runtime_error for counts above the loader maxima, a prediction method other
  ///         than 0 or 1, trees, predictors or numCols that do not fit together, or a truncated
  ///         stream; the object is then unchanged.
  void loadImpl(std::istream& stream) override;
  std::string getClassNameImpl() const override { return "CrfPlain"; }

private:
  int numCols = 0;
  Pair categoryWeights = {1.0, 1.0};
  int predictionMethod = PREDICTION_METHOD_SUM;
  std::vector<PredictorDescription> predictorDescriptions;
  std::vector<std::vector<CrfLeafPlain>> trees;
  Pair nanProba = {0.0, 0.0};

  // requireTrees refuses a forest without trees.
  void requireTrees() const;
  // getCheckedRows checks the shape and values of a samples tensor and returns its rows; who, the
  // call, is put first in the refusals when not empty (as in the three below).
  std::vector<double> getCheckedRows(const DoubleTensor& samples, const std::string& who) const;
  // findSamplesWithZeroPredictors is getSamplesWithZeroPredictors on checked rows.
  std::map<int, std::vector<int>> findSamplesWithZeroPredictors(const std::vector<double>& rows,
                                                                const std::string& who) const;
  // computeScores returns the [samples, 2] scores (row-major) of verified rows.
  std::vector<double> computeScores(const std::vector<double>& rows, const std::string& who) const;
  // getScores checks the samples, reports those with zero predictors and returns their scores
  // (predictAux's).
  std::vector<double> getScores(const DoubleTensor& samples, const std::string& who) const;
  // computeTrainingDataRatio with the given weights.
  Pair computeTrainingDataRatio(const Pair& weights) const;
  // findForestError returns why the trees, predictors and numCols do not fit together ("" when
  // they do).
  static std::string findForestError(const std::vector<std::vector<CrfLeafPlain>>& trees,
                                     const std::vector<PredictorDescription>& predictors, int numCols);
};

} // namespace orvane
