/*
 * Holds a decrypted forest with its prediction settings, checks samples and counters against it,
 * prints it, and saves and loads it. The constructor and loadImpl both pass their data through
 * findForestError before they store it, and other methods rely on the shape it guarantees, such as
 * equal numbers of leaves in the trees. The category weights and the training data ratio are
 * linked: the ratio is computed from the weighted counters of the first tree, so those settings
 * need trees. Sample checks first flatten the tensor into rows and then go through them predictor
 * by predictor.
 */
#include "ai/completely_random_forest/CrfPlain.h"

#include "ai/completely_random_forest/Crf.h"
#include "ai/completely_random_forest/CrfSampleUtils.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/MathUtils.h"
#include "math/tensor/DoubleTensor.h"

#include <cmath>
#include <iostream>
#include <limits>
#include <set>
#include <stdexcept>
#include <utility>

namespace orvane {

namespace {

// The loader of "CrfPlain": the forest is bound to no context, so the context is ignored.
const bool crfPlainLoaderRegistered = Saveable::internalRegisterSaveable(
    "CrfPlain", [](const HeContext&, const SaveableHeader& header, std::istream& stream) {
      // The object starts as an empty forest and is filled from the stream; the header has already
      // been read by the caller and is only passed on.
      auto obj = std::make_shared<CrfPlain>();
      obj->loadAfterLoadingHeader(stream, header);
      return std::static_pointer_cast<Saveable>(obj);
    });

// crfPlainLevels returns log2 of a number of leaves that is a power of two.
int crfPlainLevels(std::size_t numLeaves)
{
  // Counts the doublings from 1 up to the number of leaves: 8 leaves take 1, 2, 4, 8 and give 3
  // levels. For 0 or 1 leaves the loop does not run and the result is 0.
  int levels = 0;
  while ((std::size_t(1) << levels) < numLeaves)
    ++levels;
  return levels;
}

} // namespace

CrfPlain::CrfPlain() = default;

CrfPlain::CrfPlain(std::vector<std::vector<CrfLeafPlain>> treesVal,
                   std::vector<PredictorDescription> predictorDescriptionsVal, int numColsVal)
{
  // The check must run before the moves below, which empty the arguments.
  const std::string error = findForestError(treesVal, predictorDescriptionsVal, numColsVal);
  if (!error.empty())
    throw std::invalid_argument("CrfPlain: the trees and predictor descriptions given do not make a forest: " + error);
  numCols = numColsVal;
  predictorDescriptions = std::move(predictorDescriptionsVal);
  trees = std::move(treesVal);
}

CrfPlain::CrfPlain(const CrfPlain& src) = default;
CrfPlain::CrfPlain(CrfPlain&& src) noexcept = default;
CrfPlain& CrfPlain::operator=(const CrfPlain& src) = default;
CrfPlain& CrfPlain::operator=(CrfPlain&& src) noexcept = default;
CrfPlain::~CrfPlain() = default;

// ---- Settings ----

void CrfPlain::requireTrees() const
{
  // Callers that index trees[0] rely on this check, because a default-constructed forest has no
  // trees.
  if (trees.empty())
    throw std::runtime_error("CrfPlain has no trees. Get one from Crf.decrypt_decode or load a saved one.");
}

void CrfPlain::setCategoryWeights(double weight0, double weight1)
{
  // The ratio is computed before anything is stored, so a forest without trees throws with both
  // settings unchanged. nanProba is replaced whatever method was chosen before, so
  // setNanHandlingMethod has to be called after this method for its choice to last.
  const Pair weights = {weight0, weight1};
  const Pair ratio = computeTrainingDataRatio(weights);
  categoryWeights = weights;
  nanProba = ratio;
}

void CrfPlain::setPredictionMethod(const std::string& name)
{
  // The comparison is exact, so "Sum" is refused, and a refused name leaves the current method in
  // place.
  if (name == "sum")
    predictionMethod = PREDICTION_METHOD_SUM;
  else if (name == "voting")
    predictionMethod = PREDICTION_METHOD_VOTING;
  else
    throw std::invalid_argument(
        "Unsupported prediction method: CrfPlain.set_prediction_method takes \"sum\" or \"voting\" (in lower case)");
}

void CrfPlain::setNanHandlingMethod(const std::string& name, const Pair& nanProbaVal)
{
  // nanProbaVal is used for "value" only. For "data_ratio" the ratio is computed now, from the
  // current category weights, and stored as two plain numbers.
  if (name == "nan")
    nanProba.fill(std::numeric_limits<double>::quiet_NaN());
  else if (name == "data_ratio")
    nanProba = computeTrainingDataRatio();
  else if (name == "value")
    nanProba = nanProbaVal;
  else
    throw std::invalid_argument("Unsupported nan handling method: CrfPlain.set_nan_handling_method takes \"nan\", "
                                "\"data_ratio\" or \"value\" (in lower case)");
}

CrfPlain::Pair CrfPlain::computeTrainingDataRatio() const { return computeTrainingDataRatio(categoryWeights); }

CrfPlain::Pair CrfPlain::computeTrainingDataRatio(const Pair& weights) const
{
  requireTrees();
  double r0 = 0;
  double r1 = 0;
  // One tree is enough, since verifyCounters holds every tree to the same total of samples. Leaves
  // with counters (3, 1) and (1, 5) and weights (1, 2) give r0 = 4 and r1 = 2 + 10 = 12, so the
  // result is (0.25, 0.75).
  for (const CrfLeafPlain& leaf : trees[0]) {
    r0 += leaf.counters[0] * weights[0];
    r1 += leaf.counters[1] * weights[1];
  }
  return {r0 / (r0 + r1), r1 / (r0 + r1)};
}

// ---- Input checks ----

std::vector<double> CrfPlain::getCheckedRows(const DoubleTensor& samples, const std::string& who) const
{
  // The shape is checked first, because findSamplesWithZeroPredictors cuts the flat values into
  // rows of numCols and relies on that width.
  CrfSampleUtils::requireSamplesShape(samples.getShape(), numCols, who);
  return CrfSampleUtils::getFiniteRows(samples, "samples", who);
}

void CrfPlain::verifyInputTensor(const DoubleTensor& samples) const
{
  // A predictor with several ones ends in an exception, while a predictor without a one leads only
  // to a warning.
  reportSamplesWithZeroPredictors(findSamplesWithZeroPredictors(getCheckedRows(samples, ""), ""));
}

std::map<int, std::vector<int>> CrfPlain::getSamplesWithZeroPredictors(const DoubleTensor& samples) const
{
  return findSamplesWithZeroPredictors(getCheckedRows(samples, ""), "");
}

std::map<int, std::vector<int>> CrfPlain::findSamplesWithZeroPredictors(const std::vector<double>& rows,
                                                                        const std::string& who) const
{
  const std::string head = (who.empty() ? std::string() : who + ": ") +
                           "The given input samples tensor is not a one-hot representation of the predictors. ";
  std::map<int, std::vector<int>> res;
  // A forest without columns has no rows to cut, and the test also avoids a division by zero.
  const std::size_t numSamples = numCols == 0 ? 0 : rows.size() / numCols;
  for (std::size_t s = 0; s < numSamples; ++s) {
    const double* row = rows.data() + s * numCols;
    // Every column holds 0 or 1, and every predictor at most one 1; none is a missing value.
    for (std::size_t p = 0; p < predictorDescriptions.size(); ++p) {
      const std::set<int>& columns = predictorDescriptions[p].columns;
      const int sample = static_cast<int>(s);
      const int predictor = static_cast<int>(p);
      // For a predictor with columns 0, 1 and 2, the values 0, 1, 0 count as 1 and pass, 1, 1, 0
      // count as 2 and throw, and 0, 0, 0 count as 0 and are recorded.
      const int ones =
          CrfSampleUtils::countOnes(row, columns, head, sample, predictor, CrfSampleUtils::ONE_HOT_PREDICT_FIX);
      if (ones > 1)
        throw std::invalid_argument(CrfSampleUtils::describeOneHotRefusal(head, row, columns, sample, predictor,
                                                                          CrfSampleUtils::ONE_HOT_PREDICT_FIX));
      // Samples get an entry only here, so an empty map means that every predictor of every sample
      // has its one. The loops run upwards, which keeps each list of predictors ascending.
      if (ones == 0)
        res[sample].push_back(predictor);
    }
  }
  return res;
}

void CrfPlain::reportSamplesWithZeroPredictors(const std::map<int, std::vector<int>>& samples)
{
  if (samples.empty())
    return;
  std::cerr << "WARNING: " << samples.size()
            << " samples have predictors with zero value for all possible categories. The following list reports all "
               "such cases in the format of (sample: predictors):"
            << std::endl;
  // At most five samples are listed, the ones with the lowest indexes because the map is ordered.
  // With 7 samples the fifth entry is followed by " ..." and the other two are left out, though
  // the count in the heading is still 7.
  int shown = 0;
  for (const auto& [sample, predictors] : samples) {
    reportPredictorsList(sample, predictors);
    ++shown;
    if (shown < 5) {
      std::cerr << std::endl;
    } else {
      if (samples.size() > 5)
        std::cerr << " ..." << std::endl;
      break;
    }
  }
}

void CrfPlain::reportPredictorsList(int sample, const std::vector<int>& predictors)
{
  // Writes for example "(4: 0, 2)" and no line end, so that the caller can still put " ..." after
  // it.
  std::cerr << "(" << sample << ": ";
  for (std::size_t i = 0; i < predictors.size(); ++i)
    std::cerr << (i > 0 ? ", " : "") << predictors[i];
  std::cerr << ")";
}

// ---- Checks of the counters and of results ----

void CrfPlain::verifyCounters(int expected) const
{
  requireTrees();
  // The size of the first tree serves for all trees, as findForestError accepts only trees of
  // equal size.
  const std::size_t numLeaves = trees[0].size();
  for (std::size_t t = 0; t < trees.size(); ++t) {
    // The sum is kept in 64 bits, because two 32-bit counters can already exceed the 32-bit range
    // when added.
    long long sum = 0;
    for (std::size_t l = 0; l < numLeaves; ++l) {
      const std::vector<int32_t>& c = trees[t][l].counters;
      // Signs are checked before the sum, since a negative counter could be balanced by others and
      // still give the expected total.
      if (c[0] < 0 || c[1] < 0)
        throw std::runtime_error("CrfPlain is invalid. Leaf #" + std::to_string(l) + " of tree #" + std::to_string(t) +
                                 " has at least one negative counter. The counters are (" + std::to_string(c[0]) +
                                 ", " + std::to_string(c[1]) +
                                 "). Values might have been wrapped around due to small values range supported by "
                                 "the HeContext. Consider using a context which supports a larger range of values.");
      sum += static_cast<long long>(c[0]) + c[1];
    }
    if (sum != expected)
      throw std::runtime_error("CrfPlain is invalid. the sum of counters of tree #" + std::to_string(t) + " is " +
                               std::to_string(sum) + ", while it should be " + std::to_string(expected));
  }
}

void CrfPlain::assessResults(const DoubleTensor& a, const DoubleTensor& b, int& truePositives, int& falsePositives,
                             int& trueNegatives, int& falseNegatives)
{
  // Equal shapes give equal element counts, which the shared index below depends on.
  a.assertSameShape(b, "");
  const std::vector<double> av = a.getFlattened();
  const std::vector<double> bv = b.getFlattened();
  std::array<double, 4> counts = {0, 0, 0, 0};
  for (std::size_t i = 0; i < av.size(); ++i) {
    // When both elements are not finite, the message names the predictions.
    if (!std::isfinite(av[i]) || !std::isfinite(bv[i]))
      throw std::invalid_argument("CrfPlain.assess_results: element " + std::to_string(i) + " of the " +
                                  (std::isfinite(av[i]) ? "labels" : "predictions") +
                                  " is not a finite value; give predictions and labels of 0 to 1");
    // The terms stand in the order of the output parameters, with a as the prediction and b as the
    // label. Prediction 1 with label 0 gives 0, 1, 0, 0, which is one false positive.
    const std::array<double, 4> terms = {av[i] * bv[i], av[i] * (1 - bv[i]), (1 - av[i]) * (1 - bv[i]),
                                         (1 - av[i]) * bv[i]};
    for (std::size_t k = 0; k < counts.size(); ++k) {
      // The running count is cut to an integer after every element, so fractions do not add up: a
      // count of 3 plus 0.6 stays 3, however often 0.6 follows. For 0 and 1 inputs the cut changes
      // nothing.
      counts[k] = std::trunc(counts[k] + terms[k]);
      // Checking at every step keeps each count within int, which makes the casts at the end well
      // defined.
      if (!MathUtils::isInt(counts[k]))
        throw std::invalid_argument("CrfPlain.assess_results: a count exceeds the range of int (" +
                                    std::to_string(std::numeric_limits<int>::max()) +
                                    "); assess the elements in parts and add their counts");
    }
  }
  // The outputs are written only after all elements have passed, so an exception leaves the
  // caller's variables untouched.
  truePositives = static_cast<int>(counts[0]);
  falsePositives = static_cast<int>(counts[1]);
  trueNegatives = static_cast<int>(counts[2]);
  falseNegatives = static_cast<int>(counts[3]);
}

// ---- Printing ----

void CrfPlain::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  for (std::size_t t = 0; t < trees.size(); ++t) {
    out << "tree #" << t << ": " << std::endl;
    for (std::size_t l = 0; l < trees[t].size(); ++l) {
      const CrfLeafPlain& leaf = trees[t][l];
      out << "leaf #" << l << ": " << std::endl;
      out << "counters: (" << leaf.counters[0] << ", " << leaf.counters[1] << ")" << std::endl;
      out << "condition: " << std::endl;
      for (std::size_t c = 0; c < leaf.conditions.size(); ++c) {
        // Conditions {0, 2} and {5} are printed as "(0 OR 2) AND (5)": one matching column is
        // enough within a level, but every level must match.
        out << (c > 0 ? " AND " : "") << "(";
        bool firstColumn = true;
        for (int col : leaf.conditions[c]) {
          out << (firstColumn ? "" : " OR ") << col;
          firstColumn = false;
        }
        out << ")";
      }
      out << std::endl;
    }
  }
}

// ---- Persistence ----

std::string CrfPlain::findForestError(const std::vector<std::vector<CrfLeafPlain>>& trees,
                                      const std::vector<PredictorDescription>& predictors, int numCols)
{
  // An empty list skips this check, so that a forest without predictors is not refused here. The
  // exception is turned into text because callers put their own prefix before the message and
  // choose the exception type.
  if (!predictors.empty()) {
    try {
      Crf::verifyPredictorDescriptions(predictors);
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
  }
  if (predictors.size() > MAX_LOADED_PREDICTORS)
    return "a forest has at most " + std::to_string(MAX_LOADED_PREDICTORS) + " predictors";
  if (numCols != Crf::computeNumCols(predictors))
    return "the number of columns " + std::to_string(numCols) + " differs from the " +
           std::to_string(Crf::computeNumCols(predictors)) + " columns of the predictors";
  if (trees.size() > MAX_LOADED_TREES)
    return "a forest has at most " + std::to_string(MAX_LOADED_TREES) + " trees";
  // A forest without trees is valid, and returning here keeps trees[0] below from being read in an
  // empty vector.
  if (trees.empty())
    return "";
  const std::size_t numLeaves = trees[0].size();
  if (numLeaves < 2 || numLeaves > MAX_LOADED_LEAVES || !MathUtils::isPowerOf2(numLeaves))
    return "the number of leaves of a tree must be a power of two from 2 to " + std::to_string(MAX_LOADED_LEAVES) +
           ", not " + std::to_string(numLeaves);
  // Each level halves the leaves, so a tree of 8 leaves needs exactly 3 conditions in each leaf.
  const std::size_t levels = crfPlainLevels(numLeaves);
  for (const std::vector<CrfLeafPlain>& tree : trees) {
    if (tree.size() != numLeaves)
      return "every tree must have " + std::to_string(numLeaves) + " leaves";
    for (const CrfLeafPlain& leaf : tree) {
      if (leaf.counters.size() != CRF_NUM_CATEGORIES)
        return "every leaf must have two counters";
      if (leaf.conditions.size() != levels)
        return "every leaf of a tree of " + std::to_string(numLeaves) + " leaves must have " + std::to_string(levels) +
               " conditions";
      // The set is ordered, so its first and last columns bound all the others. The test for an
      // empty set must come first, because begin and rbegin may not be dereferenced without an
      // element.
      for (const std::set<int>& condition : leaf.conditions)
        if (condition.empty() || *condition.begin() < 0 || *condition.rbegin() >= numCols)
          return "every condition must hold columns in [0, " + std::to_string(numCols) + ")";
    }
  }
  return "";
}

void CrfPlain::saveImpl(std::ostream& stream) const
{
  // loadImpl reads these fields in the same order and with the same widths, so a change here needs
  // the matching change there. nanProba is not written.
  BinIoUtils::writeInt32(stream, numCols);
  BinIoUtils::writeDouble(stream, categoryWeights[0]);
  BinIoUtils::writeDouble(stream, categoryWeights[1]);
  BinIoUtils::writeInt32(stream, predictionMethod);
  BinIoUtils::writeSizeT(stream, trees.size());
  // The number of leaves is written once for all trees, which requires equal tree sizes. Without
  // trees it is 0, a value loadImpl accepts only in that case.
  BinIoUtils::writeSizeT(stream, trees.empty() ? 0 : trees[0].size());
  for (const std::vector<CrfLeafPlain>& tree : trees) {
    for (const CrfLeafPlain& leaf : tree) {
      BinIoUtils::writeSizeT(stream, leaf.conditions.size());
      for (const std::set<int>& condition : leaf.conditions) {
        BinIoUtils::writeSizeT(stream, condition.size());
        for (int col : condition)
          BinIoUtils::writeInt32(stream, col);
      }
      BinIoUtils::writeInt32(stream, leaf.counters[0]);
      BinIoUtils::writeInt32(stream, leaf.counters[1]);
    }
  }
  // The predictors come last, so loadImpl can compare them with the number of columns only after
  // the trees have been read.
  BinIoUtils::writeSizeT(stream, predictorDescriptions.size());
  for (const PredictorDescription& p : predictorDescriptions)
    p.save(stream);
}

void CrfPlain::loadImpl(std::istream& stream)
{
  const auto loadError = [](const std::string& what) {
    return std::runtime_error("The saved plain random forest cannot be loaded: " + what);
  };
  // Everything is read into locals, and the members are assigned only at the end, so a failed load
  // leaves the forest as it was.
  const int loadedNumCols = BinIoUtils::readInt32(stream);
  Pair loadedWeights;
  loadedWeights[0] = BinIoUtils::readDouble(stream);
  loadedWeights[1] = BinIoUtils::readDouble(stream);
  const int loadedMethod = BinIoUtils::readInt32(stream);
  if (loadedMethod != PREDICTION_METHOD_SUM && loadedMethod != PREDICTION_METHOD_VOTING)
    throw loadError("unknown prediction method " + std::to_string(loadedMethod));
  // Both counts are limited before they control the loops below, so a damaged stream cannot ask
  // for an unbounded number of trees or leaves.
  const std::size_t numTrees = BinIoUtils::readSizeTChecked(stream, MAX_LOADED_TREES);
  const std::size_t numLeaves = BinIoUtils::readSizeTChecked(stream, MAX_LOADED_LEAVES);
  if (numTrees > 0 && (numLeaves < 2 || !MathUtils::isPowerOf2(numLeaves)))
    throw loadError("the number of leaves of a tree must be a power of two from 2 to " +
                    std::to_string(MAX_LOADED_LEAVES) + ", not " + std::to_string(numLeaves));
  const std::size_t levels = crfPlainLevels(numLeaves);
  std::vector<std::vector<CrfLeafPlain>> loadedTrees;
  for (std::size_t t = 0; t < numTrees; ++t) {
    std::vector<CrfLeafPlain> tree;
    for (std::size_t l = 0; l < numLeaves; ++l) {
      CrfLeafPlain leaf;
      const std::size_t numConditions = BinIoUtils::readSizeTChecked(stream, MAX_LOADED_CONDITIONS);
      // The number of conditions follows from the number of leaves, so a different value shows a
      // damaged stream before any column is read.
      if (numConditions != levels)
        throw loadError("a leaf has " + std::to_string(numConditions) + " conditions, while its tree has " +
                        std::to_string(levels) + " levels");
      for (std::size_t c = 0; c < numConditions; ++c) {
        const std::size_t numColumns = BinIoUtils::readSizeTChecked(stream, MAX_LOADED_CONDITION_COLUMNS);
        if (numColumns == 0)
          throw loadError("a condition has no columns");
        std::set<int> condition;
        for (std::size_t k = 0; k < numColumns; ++k) {
          const int col = BinIoUtils::readInt32(stream);
          if (col < 0 || col >= loadedNumCols)
            throw loadError("column " + std::to_string(col) + " is outside [0, " + std::to_string(loadedNumCols) + ")");
          // A set would silently drop a repeated column and sort the others, so the order is
          // checked on the raw values. Columns 3, 7, 7 are refused at the second 7.
          if (!condition.empty() && col <= *condition.rbegin())
            throw loadError("the columns of a condition must be strictly ascending");
          condition.insert(condition.end(), col);
        }
        leaf.conditions.push_back(std::move(condition));
      }
      // A new leaf already has two counters set to 0, so both can be assigned by index.
      leaf.counters[0] = BinIoUtils::readInt32(stream);
      leaf.counters[1] = BinIoUtils::readInt32(stream);
      tree.push_back(std::move(leaf));
    }
    loadedTrees.push_back(std::move(tree));
  }
  const std::size_t numPredictors = BinIoUtils::readSizeTChecked(stream, MAX_LOADED_PREDICTORS);
  std::vector<PredictorDescription> loadedPredictors;
  for (std::size_t p = 0; p < numPredictors; ++p) {
    PredictorDescription description;
    description.load(stream);
    loadedPredictors.push_back(std::move(description));
  }
  // The loops above checked single values; this pass also compares the predictors with each
  // other's columns and with the loaded number of columns.
  const std::string error = findForestError(loadedTrees, loadedPredictors, loadedNumCols);
  if (!error.empty())
    throw loadError(error);
  // Only plain assignments and vector swaps remain from here, none of which throws, so the members
  // change together.
  numCols = loadedNumCols;
  categoryWeights = loadedWeights;
  predictionMethod = loadedMethod;
  trees.swap(loadedTrees);
  predictorDescriptions.swap(loadedPredictors);
}

} // namespace orvane
