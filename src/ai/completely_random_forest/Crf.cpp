/*
 * Trains a forest of randomly drawn decision trees on encrypted one-hot samples with 0/1 labels
 * and decrypts the leaf counters into a plain forest. The hyper-parameters come first, then the
 * samples are checked and encrypted, then one or more fits add to the counters, and decryption or
 * saving follows. The first fit draws the trees and later ones count on with them, so the settings
 * the trees were drawn with are kept beside the current ones and compared before further use.
 * Inputs, depth, rotation keys, counter range and memory are checked before the costly encrypted
 * work, and results are stored only once they are complete.
 */
#include "ai/completely_random_forest/Crf.h"

#include "ai/completely_random_forest/CrfPlain.h"
#include "ai/completely_random_forest/CrfSampleUtils.h"
#include "ai/io/IntegerRange.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/OmpParallelFor.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tensor/TensorUtils.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/InputValueCheck.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TTShape.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace orvane {

namespace {

// How the refusals that name a predictor by its index count them.
const std::string PREDICTOR_ORDER =
    "(predictors count from 0 in the order given: the categorical ones, then the ordinal ones)";

// The loader of "Crf": a trainer on the context, then its body.
const bool crfLoaderRegistered = Saveable::internalRegisterSaveable(
    "Crf", [](const HeContext& he, const SaveableHeader& header, std::istream& stream) {
      // The header has been read by the time this runs, so only the body is left in the stream;
      // loadImpl fills in the hyper-parameters, the seed and the trees.
      auto obj = std::make_shared<Crf>(he);
      obj->loadAfterLoadingHeader(stream, header);
      return std::static_pointer_cast<Saveable>(obj);
    });

// crfCeilLog2 returns the smallest k with 2^k >= v (0 for v <= 1).
int crfCeilLog2(int v)
{
  // For v = 5 the powers 1, 2 and 4 fall short and 8 does not, so the result is 3. The bound of 31
  // is tested first, which keeps the shift within the range of int.
  int k = 0;
  while (k < 31 && (1 << k) < v)
    ++k;
  return k;
}

// crfShapeText returns a shape as TensorUtils writes it.
std::string crfShapeText(const std::vector<int>& shape) { return TensorUtils::shapeToString(shape, INT_MIN); }

// crfColumnsRefusal returns the refusal of a samples tensor without numCols columns.
std::invalid_argument crfColumnsRefusal(int numCols, const std::vector<int>& shape)
{
  return std::invalid_argument("x_train is expected to be of shape [n, " + std::to_string(numCols) +
                               "]. The shape of the given array is " + crfShapeText(shape) + "." +
                               CrfSampleUtils::describeSamplesShapeFix(shape, numCols, "x_train") +
                               ", the columns of the predictors given to set_hyper_params.");
}

// crfPredictorText returns a predictor's kind and columns: "categorical {0, 1, 2}", the first 8
// columns shown.
std::string crfPredictorText(const PredictorDescription& predictor)
{
  constexpr std::size_t shown = 8;
  std::string res = predictor.isOrdinal != 0 ? "ordinal {" : "categorical {";
  std::size_t i = 0;
  for (int c : predictor.columns) {
    // Reached at the ninth column: a predictor of columns 0 to 9 ends in "7, ... (10 columns)}",
    // while one of exactly 8 is written out in full.
    if (i == shown) {
      res += ", ... (" + std::to_string(predictor.columns.size()) + " columns)";
      break;
    }
    res += (i++ == 0 ? "" : ", ") + std::to_string(c);
  }
  return res + "}";
}

// crfJoin returns the parts separated by sep, the last two by last.
std::string crfJoin(const std::vector<std::string>& parts, const std::string& sep, const std::string& last)
{
  // Parts a, b, c with separators ", " and " and " give "a, b and c". A single part stands alone
  // and no parts give an empty text, which callers read as no change.
  std::string res;
  for (std::size_t i = 0; i < parts.size(); ++i)
    res += (i == 0 ? "" : i + 1 == parts.size() ? last : sep) + parts[i];
  return res;
}

// crfLoadError returns the refusal of a saved forest.
std::runtime_error crfLoadError(const std::string& what)
{
  return std::runtime_error("The saved random forest cannot be loaded: " + what);
}

} // namespace

// The generator is seeded at once, so a forest whose seed is never set still draws random trees.
// The seed itself is kept because it is saved with the forest and compared with the one the trees
// were drawn with.
Crf::Crf(const HeContext& heVal) : he(&heVal), heOwner(heVal.getSharedOwner()), seed(getRandomSeed())
{
  randomGenerator.seed(seed);
}

Crf::~Crf() = default;

// Draws 32 bits from the system's random source. In this class they only start the generator that
// draws the trees.
uint32_t Crf::getRandomSeed()
{
  std::random_device device("/dev/urandom");
  return static_cast<uint32_t>(device());
}

int Crf::getContextId() const { return he->getContextId(); }

// The d conditions on the way to a leaf are multiplied pairwise, which takes ceil(log2 d) levels,
// and one more level multiplies in the labels. Depth 1 needs index 1, depth 4 needs 3 and depth 5
// needs 4.
int Crf::getSamplesChainIndex(int depthVal) { return crfCeilLog2(depthVal) + 1; }

// ---- Hyper-parameters ----

void Crf::checkHyperParams(int numTreesVal, int depthVal, const std::vector<PredictorDescription>& predictors)
{
  // These refusals name no caller, as both setHyperParams and loadImpl run them and put their own
  // words in front.
  if (numTreesVal < 1 || numTreesVal > MAX_NUM_TREES)
    throw std::invalid_argument("invalid num_trees " + std::to_string(numTreesVal) + ": give 1 to " +
                                std::to_string(MAX_NUM_TREES) + " trees");
  if (depthVal < 1 || depthVal > CrfTree::MAX_DEPTH)
    throw std::invalid_argument("invalid depth " + std::to_string(depthVal) + ": give 1 to " +
                                std::to_string(CrfTree::MAX_DEPTH));
  if (predictors.size() > MAX_NUM_PREDICTORS)
    throw std::invalid_argument("Invalid predictor descriptions. At most " + std::to_string(MAX_NUM_PREDICTORS) +
                                " predictors are supported, " + std::to_string(predictors.size()) +
                                " were given. Give at most " + std::to_string(MAX_NUM_PREDICTORS) +
                                " predictors (train on fewer features)");
  // Comes before the column counts below, so overlaps, gaps and negative indexes are reported
  // first.
  verifyPredictorDescriptions(predictors);
  for (std::size_t p = 0; p < predictors.size(); ++p) {
    const std::size_t k = predictors[p].columns.size();
    // This also catches a predictor with an empty column set, which verifyPredictorDescriptions
    // passes over because it adds nothing to its map.
    if (k < 2 || k > PredictorDescription::MAX_LOADED_COLUMNS)
      throw std::invalid_argument(
          "Invalid predictor descriptions. The predictor with index " + std::to_string(p) + " has " +
          std::to_string(k) + " columns, while it should have between 2 and " +
          std::to_string(PredictorDescription::MAX_LOADED_COLUMNS) + ". " +
          (k < 2 ? "A predictor's columns are the one-hot columns of its values, and a tree splits a predictor "
                   "into two non-empty sets of them: give each predictor the columns of its 2 or more values (a "
                   "feature of one value tells the samples apart nowhere: leave it out of the samples)"
                 : "Give each predictor at most " + std::to_string(PredictorDescription::MAX_LOADED_COLUMNS) +
                       " columns (group the values of a feature with more into ranges)") +
          " " + PREDICTOR_ORDER);
  }
}

// All checks run before the first member changes, so a refused call leaves the forest as it was.
// Trees of an earlier fit are kept; if the new settings differ from theirs, the next encryption,
// fit, decryption or save refuses to go on.
void Crf::setHyperParams(int numTreesVal, int depthVal, const std::vector<PredictorDescription>& predictors,
                         uint32_t seedVal)
{
  try {
    checkHyperParams(numTreesVal, depthVal, predictors);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument("Crf.set_hyper_params: " + std::string(e.what()));
  }
  checkDepthFits(depthVal, "Crf.set_hyper_params");
  numTrees = numTreesVal;
  depth = depthVal;
  predictorDescriptions = predictors;
  numCols = computeNumCols(predictorDescriptions);
  // Giving a seed restarts the sequence of draws, even if it equals the current one. KEEP_SEED
  // leaves both the seed and the generator's position in its sequence alone.
  if (seedVal != KEEP_SEED) {
    seed = seedVal;
    randomGenerator.seed(seed);
  }
  hyperParamsSet = true;
}

// The predictors must split the columns among them: each column belongs to exactly one. Column
// sets are ordered, so the first element is the smallest and testing it alone finds a negative
// index.
void Crf::verifyPredictorDescriptions(const std::vector<PredictorDescription>& predictors)
{
  // A negative index is no column: the columns are the samples' 0, 1, 2, ...
  for (std::size_t p = 0; p < predictors.size(); ++p)
    if (!predictors[p].columns.empty() && *predictors[p].columns.begin() < 0)
      throw std::invalid_argument("Invalid predictor descriptions. The predictor with index " + std::to_string(p) +
                                  " includes column " + std::to_string(*predictors[p].columns.begin()) +
                                  ", and a negative index names no column: the columns are those of the samples, "
                                  "numbered from 0. Give each set of categorical_predictors and ordinal_predictors "
                                  "the indexes of its predictor's one-hot columns, 0 or more, so that together they "
                                  "cover columns 0, 1, 2, ... with no gap " +
                                  PREDICTOR_ORDER);
  // The map is ordered by column, which verifyAllColsIncluded relies on to find gaps in one pass.
  std::map<int, int> columnToPredictor;
  for (std::size_t p = 0; p < predictors.size(); ++p) {
    for (int col : predictors[p].columns) {
      // emplace keeps the existing entry when the column is taken, so it->second is the earlier
      // owner. Sets {0, 1} and {1, 2} are refused with predictors 1 and 0 and column 1.
      const auto [it, added] = columnToPredictor.emplace(col, static_cast<int>(p));
      if (!added)
        throw std::invalid_argument("Invalid predictor descriptions. The predcitors with indexes " + std::to_string(p) +
                                    " and " + std::to_string(it->second) + " both include column " +
                                    std::to_string(col) +
                                    " in their representative columns set. A column is one value of one predictor: "
                                    "give column " +
                                    std::to_string(col) + " to only one of them " + PREDICTOR_ORDER);
    }
  }
  verifyAllColsIncluded(columnToPredictor);
}

// Finds the first missing column. It cannot tell whether columns are missing at the end, since the
// samples are not known here; the comparison of their width with numCols covers that.
void Crf::verifyAllColsIncluded(const std::map<int, int>& columnToPredictor)
{
  // Every column of the samples is one value of one predictor: a column that no set names would
  // be one the forest never reads.
  const std::string everyColumn = ". Every column of the samples, 0, 1, 2, ... with no gap, is a one-hot value of "
                                  "one predictor: add column ";
  if (columnToPredictor.empty() || columnToPredictor.begin()->first != 0)
    throw std::invalid_argument(
        "Invalid predictor descriptions. Column 0 is not matched to any predictor. No set of categorical_predictors "
        "or ordinal_predictors includes it" +
        (columnToPredictor.empty()
             ? std::string(", as none is given")
             : ", where their first column is " + std::to_string(columnToPredictor.begin()->first)) +
        everyColumn + "0 to the set of the predictor whose value it is, or give a predictor for it");
  // Starting at 0 lets the entry of column 0 pass. For columns 0, 1, 3 the entry 3 exceeds 1 + 1,
  // so column 2 is reported.
  int previous = 0;
  for (const auto& entry : columnToPredictor) {
    if (entry.first > previous + 1)
      throw std::invalid_argument("Invalid predictor descriptions. Column " + std::to_string(previous + 1) +
                                  " Is not matched to any predictor. No set of categorical_predictors or "
                                  "ordinal_predictors includes it, where they include column " +
                                  std::to_string(previous) + " and then column " + std::to_string(entry.first) +
                                  everyColumn + std::to_string(previous + 1) +
                                  " to the set of the predictor whose value it is, or give a predictor for it (or "
                                  "number the columns after it down to close the gap)");
    previous = entry.first;
  }
}

// The sum of the set sizes is the width of the samples only because the sets are disjoint and
// without gaps, so this belongs after verifyPredictorDescriptions.
int Crf::computeNumCols(const std::vector<PredictorDescription>& predictors)
{
  std::size_t total = 0;
  for (const PredictorDescription& p : predictors)
    total += p.columns.size();
  return static_cast<int>(total);
}

void Crf::checkDepthFits(int depthVal, const std::string& who) const
{
  // A context with top chain index 3 takes depths up to 4; depth 5 needs index 4 and is refused
  // with 4 as the deepest possible.
  const int needed = getSamplesChainIndex(depthVal);
  const int top = he->getTopChainIndex();
  if (needed <= top)
    return;
  // ceil(log2 d) + 1 <= top holds for d up to 2^(top - 1).
  const std::string deepest = top >= 1 ? "grow trees of depth at most " + std::to_string(1 << std::min(top - 1, 30))
                                       : "no tree fits a context without multiplications";
  throw std::invalid_argument(who + ": trees of depth " + std::to_string(depthVal) + " need multiplication depth " +
                              std::to_string(needed) + " (ceil(log2 " + std::to_string(depthVal) +
                              ") + 1: the product of a leaf's conditions, then the labels), but the context has " +
                              std::to_string(top) + ": create the context with multiplication_depth " +
                              std::to_string(needed) + " or more, or " + deepest);
}

// Finding missing keys here gives a refusal up front instead of a failure in the middle of a fit.
// It runs both when the samples are encrypted and again in fit, whose tensors may come from
// elsewhere.
void Crf::checkRotations(const std::string& who) const
{
  // The samples lie along the tile's first dimension of slotCount() slots: a leaf's sum over them
  // rotates by every power of two below it, as the context's rotate composes each one.
  const PublicFunctions& pf = he->getPublicFunctions();
  std::string missing;
  if (pf.rotate == NO_ROTATIONS) {
    missing = "them";
  } else if (pf.rotate == CUSTOM_ROTATIONS) {
    // With 8 slots the steps are 1, 2 and 4. The loop ends at the first step that cannot be
    // composed, as the message names just one.
    for (int step = 1; step < he->slotCount() && missing.empty(); step *= 2)
      if (!he->canComposeRotate(step))
        missing = "the rotation by " + std::to_string(step);
  }
  if (missing.empty())
    return;
  throw std::invalid_argument(
      who +
      ": the forest sums each leaf's counts over the samples by rotations of every power of two below the "
      "context's " +
      std::to_string(he->slotCount()) + " slots, while the context has no rotation keys for " + missing +
      ". Create the context with rotation keys: keep its HeConfigRequirement's public_functions.rotate at "
      "RotationSetType.DEFAULT_ROTATIONS (the default), or give CUSTOM_ROTATIONS those steps with "
      "set_rotation_steps; a context saved with save_to_buffer(public_functions) or save_to_file(file_name, "
      "public_functions) keeps only the keys named there");
}

// Refuses samples that could overflow a leaf's counter, taking the worst case in which all samples
// of all fits land in one leaf. The total is formed as a double, so adding the two counts cannot
// overflow int.
void Crf::checkCounterRoom(int newSamples, const std::string& who) const
{
  // A leaf's counters reach at most every sample counted; they are computed at chain index 0.
  const double total = static_cast<double>(numTrainingSamples) + newSamples;
  // The comparison is strict, so the largest count allowed is the largest whole number below the
  // room, which the message computes as ceil(room) - 1.
  const double room = IntegerRange::getRoom(*he, 0);
  if (total < room)
    return;
  const std::string earlier =
      numTrainingSamples > 0 ? " (with the " + std::to_string(numTrainingSamples) + " that earlier fits counted)" : "";
  const int precision = IntegerRange::getPrecisionHolding(*he, total);
  // Over several fits, a precision that holds the samples so far may not hold the next fit's.
  std::string later;
  // Advice for repeated fits: with a precision of 10 the text quotes 511 samples, and 1023 for a
  // precision of 11. On a first fit the general advice is enough.
  if (numTrainingSamples > 0 && precision < 62)
    later = ". The count runs over every fit on this object: integer_part_precision p holds 2^(p - 1) - 1 "
            "samples in all (" +
            std::to_string(precision) + ": " + IntegerRange::figure(std::ldexp(1.0, precision - 1) - 1) + ", " +
            std::to_string(precision + 1) + ": " + IntegerRange::figure(std::ldexp(1.0, precision) - 1) +
            "), so choose it for the samples of the fits still to come too";
  throw std::invalid_argument(
      who + ": " + std::to_string(newSamples) + " samples" + earlier + " can put " + IntegerRange::figure(total) +
      " in one leaf's counter, which reaches " + IntegerRange::describeRoom(*he, 0) +
      ", where the counters are computed: encrypted, the counts would wrap around. Count at most " +
      IntegerRange::figure(std::ceil(room) - 1) + " samples in all (a new Crf object starts the count again)" +
      IntegerRange::describePrecisionAdvice(*he, precision) + later);
}

// ---- Input ----

void Crf::verifyValidShapes(const std::vector<int>& xShape, const std::vector<int>& yShape) const
{
  // The number of dimensions is tested before any size is read, since the lines below index both
  // shapes.
  if (xShape.size() != 2)
    throw std::invalid_argument("2D x_train was expected. The given array has " + std::to_string(xShape.size()) +
                                " dimensions." + CrfSampleUtils::describeSamplesShapeFix(xShape, numCols, "x_train") +
                                ".");
  if (xShape[1] != numCols)
    throw crfColumnsRefusal(numCols, xShape);
  if (yShape.size() != 2)
    throw std::invalid_argument(
        "y_train has " + std::to_string(yShape.size()) +
        " dimensions where [samples, 1] is expected: give it as a column, y_train.reshape(-1, 1)");
  // Tested before the sample counts are compared, so that 100 labels given as one row, shape [1,
  // 100], get the advice to reshape rather than a message about 1 label for 100 samples.
  if (yShape[1] != 1)
    throw std::invalid_argument("y_train is expected to be of shape [samples, 1] (one label a sample): its shape is " +
                                crfShapeText(yShape) +
                                ". Give one label, 0 or 1, per sample of x_train, in one column" +
                                (yShape[0] == 1 ? " (y_train.reshape(-1, 1) for labels given as one row)." : "."));
  if (xShape[0] != yShape[0])
    throw std::invalid_argument("Mismatching number of samples and labels in x_train and y_train. x_train includes " +
                                std::to_string(xShape[0]) + " samples, while y_train includes " +
                                std::to_string(yShape[0]) + " labels. Give one label per sample, y_train of shape [" +
                                std::to_string(xShape[0]) + ", 1].");
}

// Adds the calling method's name to the refusal, so that encryption and fit share one set of shape
// checks.
void Crf::verifyValidShapesFor(const std::string& who, const std::vector<int>& xShape,
                               const std::vector<int>& yShape) const
{
  try {
    verifyValidShapes(xShape, yShape);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(who + ": " + e.what());
  }
}

// Requires each sample to pick exactly one column of each predictor. This is possible only before
// encryption: fit sees ciphertexts and can check no more than their shapes.
void Crf::verifyInputTensor(const DoubleTensor& xTrain) const
{
  if (xTrain.order() != 2)
    throw std::invalid_argument("Two dimensional input tensor is expected. The given input tensor has " +
                                std::to_string(xTrain.order()) + " dimensions." +
                                CrfSampleUtils::describeSamplesShapeFix(xTrain.getShape(), numCols, "x_train") + ".");
  if (xTrain.getDimSize(1) != numCols)
    throw crfColumnsRefusal(numCols, xTrain.getShape());
  const std::vector<double> rows = CrfSampleUtils::getFiniteRows(xTrain, "x_train");
  const int numSamples = xTrain.getDimSize(0);
  const std::string head = "The given input samples tensor is not a one-hot representation of the predictors. ";
  // Every column holds 0 or 1, and every predictor exactly one 1: a fraction or a negative value
  // would add a share of a sample to the counters of a leaf (or take one away).
  for (int s = 0; s < numSamples; ++s) {
    // The samples lie row after row in one flat vector. The cast comes before the product because
    // 3 million samples of 1000 columns would pass the range of int.
    const double* row = rows.data() + static_cast<std::size_t>(s) * numCols;
    for (std::size_t p = 0; p < predictorDescriptions.size(); ++p) {
      const std::set<int>& columns = predictorDescriptions[p].columns;
      const int predictor = static_cast<int>(p);
      // With predictors {0, 1, 2} and {3, 4}, the row 0 1 0 1 1 counts 1 for the first and 2 for
      // the second, so it is refused. A row with no 1 for a predictor is refused as well.
      if (CrfSampleUtils::countOnes(row, columns, head, s, predictor, CrfSampleUtils::ONE_HOT_FIT_FIX) != 1)
        throw std::invalid_argument(
            CrfSampleUtils::describeOneHotRefusal(head, row, columns, s, predictor, CrfSampleUtils::ONE_HOT_FIT_FIX));
    }
  }
}

// Checks everything that can be checked in the clear, then encrypts samples and labels. The output
// tensors are assigned last, so a refusal or a failed encryption leaves the caller's objects
// untouched.
void Crf::encodeEncryptInput(CTileTensor& xTrainOut, CTileTensor& yTrainOut, const DoubleTensor& xTrain,
                             const DoubleTensor& yTrain) const
{
  if (!hyperParamsSet)
    throw std::runtime_error("Crf.encode_encrypt_input: the forest's hyperparameters are not set, so the columns "
                             "of x_train are not known yet: call set_hyper_params first");
  checkTreesMatchHyperParams("Crf.encode_encrypt_input");
  verifyValidShapesFor("Crf.encode_encrypt_input", xTrain.getShape(), yTrain.getShape());
  checkDepthFits(depth, "Crf.encode_encrypt_input");
  checkRotations("Crf.encode_encrypt_input");
  checkCounterRoom(xTrain.getDimSize(0), "Crf.encode_encrypt_input");
  // The samples' form first: every column and label holds 0 or 1, so a value beyond what the context
  // encrypts is refused as not one-hot, with the fix that works (one-hot encoding), rather than with
  // scaling or a larger integer part, which the forest's columns cannot take.
  std::vector<double> labels;
  try {
    verifyInputTensor(xTrain);
    labels = CrfSampleUtils::getFiniteRows(yTrain, "y_train");
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string("Crf.encode_encrypt_input: ") + e.what());
  }
  for (std::size_t r = 0; r < labels.size(); ++r)
    if (labels[r] != 0 && labels[r] != 1) {
      // A stream writes the label in short form, 0.5 rather than the 0.500000 of std::to_string.
      std::ostringstream text;
      text << "Crf.encode_encrypt_input: y_train holds the label " << labels[r] << " in row " << r
           << ": labels must be 0 or 1.";
      throw std::invalid_argument(text.str());
    }
  InputValueCheck::validate(xTrain, *he, "Crf.encode_encrypt_input", "x_train, ");
  InputValueCheck::validate(yTrain, *he, "Crf.encode_encrypt_input", "y_train, ");
  // The memory of the encrypted samples and of the fit is checked before the encryption starts its
  // threads: one ciphertext at the samples' chain index prices it.
  CTile sample(*he);
  // The value does not matter, only the chain index: the memory estimate needs a ciphertext of the
  // kind that the samples will use.
  Encoder(*he).encodeEncrypt(sample, 0.0, getSamplesChainIndex(depth));
  checkFitMemory(xTrain.getDimSize(0), xTrain.getDimSize(1), sample, MemoryUtils::getUsableMemory(),
                 "encrypt the training data");
  const TTEncoder encoder(*he);
  // Samples run along the slots and each column has tiles of its own. With 8192 slots, 10000
  // samples of 6 columns take 2 x 6 = 12 ciphertexts and their labels 2.
  const TTShape shape({he->slotCount(), 1});
  CTileTensor x(*he);
  CTileTensor y(*he);
  encoder.encodeEncrypt(x, shape, xTrain, getSamplesChainIndex(depth));
  // The labels are multiplied in only after a leaf's conditions have been combined, so they need
  // one level and not the depth of the samples.
  encoder.encodeEncrypt(y, shape, yTrain, 1);
  xTrainOut = std::move(x);
  yTrainOut = std::move(y);
}

// ---- Training ----

std::vector<CrfTree> Crf::drawTrees()
{
  // The list starts as copies of one undrawn tree; each copy then draws its own conditions, one
  // tree after another. The trees are returned rather than stored, so that fit can discard them if
  // it fails.
  std::vector<CrfTree> res(numTrees, CrfTree(*he, depth, predictorDescriptions, randomGenerator));
  for (CrfTree& tree : res)
    tree.initRandomWeights();
  return res;
}

// Draws trees without training them and records the settings they belong to. It does not set
// isFit, and fit draws trees of its own as long as that is false.
void Crf::initRandomWeights()
{
  if (!hyperParamsSet)
    throw std::runtime_error("hyperparameters are not set. Can not fit.");
  std::vector<PredictorDescription> drawnWith = predictorDescriptions;
  trees = drawTrees();
  trainedPredictors = std::move(drawnWith);
  trainedSeed = seed;
}

void Crf::checkTreesMatchHyperParams(const std::string& who) const
{
  // Hyper-parameters set again after a fit describe other trees than those trained: counting on,
  // or decoding, would silently keep the old forest.
  if (!isFit)
    return;
  // The first text lists what changed, the second how to undo it; an empty first text means the
  // settings still match.
  const auto [changes, back] = describeHyperParamsChange();
  if (!changes.empty())
    throw std::runtime_error(who + ": the forest was trained with other hyper-parameters than those set since (" +
                             changes + "): make a new Crf to train with them, or set " + back +
                             " (set_hyper_params) to go on with the trained forest");
}

void Crf::checkFitInputs(const CTileTensor& xTrain, const CTileTensor& yTrain) const
{
  if (!hyperParamsSet)
    throw std::runtime_error("hyperparameters are not set. Can not fit.");
  checkTreesMatchHyperParams("Crf.fit");
  verifyValidShapesFor("Crf.fit", xTrain.getShape().getOriginalSizes(), yTrain.getShape().getOriginalSizes());
  // Contexts are compared by address, so a tensor made with another context object is refused even
  // if both have equal parameters.
  if (&xTrain.getHeContext() != he || &yTrain.getHeContext() != he)
    throw std::invalid_argument("operand belongs to another context: make both with the same HeContext object (encrypt "
                                "or encode the one with the context of the other)");
  xTrain.validatePacked();
  yTrain.validatePacked();
  // The limit is written as a subtraction because the sum itself could overflow: with 2147483000
  // samples counted, 1000 more are refused since 2147483647 - 1000 is below that count.
  if (numTrainingSamples > INT_MAX - xTrain.getShape().getDim(0).getOriginalSize())
    throw std::runtime_error("Crf.fit: the number of training samples exceeds the range of int: count at most " +
                             std::to_string(INT_MAX) + " samples in all (a new Crf object starts the count again)");
  checkDepthFits(depth, "Crf.fit");
  checkRotations("Crf.fit");
  checkCounterRoom(xTrain.getShape().getDim(0).getOriginalSize(), "Crf.fit");
  // Higher chain indexes are accepted. For depth 4 the samples need index 3 or more and the labels
  // 1 or more; below that the levels would run out before the counters are done.
  if (xTrain.getChainIndex() < getSamplesChainIndex(depth) || yTrain.getChainIndex() < 1)
    throw std::invalid_argument("Crf.fit: the samples lie at chain index " + std::to_string(xTrain.getChainIndex()) +
                                " and the labels at " + std::to_string(yTrain.getChainIndex()) + ", below the " +
                                std::to_string(getSamplesChainIndex(depth)) + " and 1 that trees of depth " +
                                std::to_string(depth) + " need: encrypt them with encode_encrypt_input");
}

// Works in two phases: all trees compute their new counters aside, and only then are these added
// to the trees. If any computation throws, the counters of earlier fits and the sample count stay
// as they were.
void Crf::fit(const CTileTensor& xTrain, const CTileTensor& yTrain)
{
  checkFitInputs(xTrain, yTrain);
  checkFitMemory(xTrain, MemoryUtils::getUsableMemory(), "fit");
  // Only a forest without a fit draws trees. Later fits must reuse the same conditions, since
  // counters can be added up only over the same leaves.
  const bool drawing = !isFit;
  const std::mt19937 savedGenerator = randomGenerator;
  try {
    std::vector<CrfTree> fresh;
    std::vector<PredictorDescription> drawnWith;
    if (drawing) {
      drawnWith = predictorDescriptions;
      fresh = drawTrees();
    }
    std::vector<CrfTree>& work = drawing ? fresh : trees;
    const int n = static_cast<int>(work.size());
    std::vector<std::vector<std::vector<CTileTensor>>> counters(n);
    if (n == 1) {
      // Outside any parallel region: the tree's own parallel loops use the thread pool.
      counters[0] = work[0].computeFit(xTrain, yTrain);
    } else {
      MemoryUtils::requireRunThreads();
      // Each turn writes only its own tree's entry of counters, which has its full size
      // beforehand, so the threads need no lock.
      parallelFor(n, [&](int t) { counters[t] = work[t].computeFit(xTrain, yTrain); });
    }
    for (int t = 0; t < n; ++t)
      work[t].commitFit(std::move(counters[t]));
    if (drawing) {
      // work refers to fresh, so the new trees are moved into the member only after the counters
      // have been committed to them.
      trees = std::move(fresh);
      trainedPredictors = std::move(drawnWith);
      trainedSeed = seed;
    }
  } catch (...) {
    // Puts the generator back to where it stood, so that a second attempt draws the same trees as
    // the failed one; otherwise the same seed would lead to a different forest.
    randomGenerator = savedGenerator;
    throw;
  }
  isFit = true;
  numTrainingSamples += xTrain.getShape().getDim(0).getOriginalSize();
}

// Starts the count again. As isFit becomes false, the next fit draws new trees, and since the
// generator is not seeded again they continue the sequence instead of repeating it. Changed
// hyper-parameters are accepted again from here on.
void Crf::clearTrainingData()
{
  for (CrfTree& tree : trees)
    tree.clearTrainingData();
  numTrainingSamples = 0;
  isFit = false;
}

CrfPlain Crf::decryptDecode() const
{
  if (!isFit)
    throw std::runtime_error("model is not fit yet. Can not decrypt and post process. Crf.decrypt_decode needs a "
                             "fitted forest: call Crf.fit first (after set_hyper_params and encode_encrypt_input), "
                             "or load a fitted model.");
  // The current predictor descriptions are handed to the plain forest below, so they must be the
  // ones the trees were trained with.
  checkTreesMatchHyperParams("Crf.decrypt_decode");
  std::vector<std::vector<CrfLeafPlain>> plainTrees;
  plainTrees.reserve(trees.size());
  for (const CrfTree& tree : trees)
    plainTrees.push_back(tree.decryptDecode());
  CrfPlain res(std::move(plainTrees), predictorDescriptions, numCols);
  // The number of samples is known in the clear, which gives the decrypted counters something to
  // be checked against.
  res.verifyCounters(numTrainingSamples);
  res.setNanHandlingMethod("data_ratio");
  return res;
}

// ---- Persistence ----

std::pair<std::string, std::string> Crf::describeHyperParamsChange() const
{
  // Without trees there is nothing to compare, and trees.front() below would have no element.
  if (trees.empty())
    return {};
  std::vector<std::string> changes;
  std::vector<std::string> back;
  const auto differs = [&](const std::string& name, const std::string& trained, const std::string& set) {
    changes.push_back(name + " " + trained + " when trained, " + set + " set since");
    back.push_back(name + " back to " + trained);
  };
  if (static_cast<int>(trees.size()) != numTrees)
    differs("num_trees", std::to_string(trees.size()), std::to_string(numTrees));
  // Number and depth are read from the trees themselves, the first tree standing for all since
  // they are drawn with one depth. Seed and predictors come from the copies stored when the trees
  // were drawn.
  if (trees.front().getDepth() != depth)
    differs("depth", std::to_string(trees.front().getDepth()), std::to_string(depth));
  if (trainedSeed != seed)
    differs("seed", std::to_string(trainedSeed), std::to_string(seed));
  if (trainedPredictors != predictorDescriptions) {
    if (trainedPredictors.size() != predictorDescriptions.size()) {
      changes.push_back(std::to_string(trainedPredictors.size()) + " predictors when trained, " +
                        std::to_string(predictorDescriptions.size()) + " set since");
    } else {
      std::size_t p = 0;
      // The loop needs no bound: the lists differ and have equal length, so some index must
      // differ. Only the first difference is described.
      while (trainedPredictors[p] == predictorDescriptions[p])
        ++p;
      changes.push_back("predictor " + std::to_string(p) + " " + crfPredictorText(trainedPredictors[p]) +
                        " when trained, " + crfPredictorText(predictorDescriptions[p]) + " set since " +
                        PREDICTOR_ORDER);
    }
    back.push_back("the predictors back to those trained with");
  }
  // If 10 trees of depth 4 were trained and 20 of depth 5 are set now, the second text reads
  // "num_trees back to 10 and depth back to 4".
  return {crfJoin(changes, "; ", "; "), crfJoin(back, ", ", " and ")};
}

// Writes the fields in the order in which loadImpl reads them, so the two must change together.
void Crf::saveImpl(std::ostream& stream) const
{
  if (!hyperParamsSet)
    throw std::runtime_error("saving a Crf object is only supported after setting its hyperparameters");
  // The trees are read back with the saved count, depth and predictors, and the saved seed is
  // taken as the one they were drawn with. A forest whose settings have moved on would therefore
  // not load as what it is.
  if (isFit) {
    const auto [changes, back] = describeHyperParamsChange();
    if (!changes.empty())
      throw std::runtime_error("saving a fitted Crf is only supported while its trees match its hyperparameters (" +
                               changes + "). Make a new Crf after changing them, or set " + back + ".");
  }
  BinIoUtils::writeInt32(stream, numTrees);
  BinIoUtils::writeInt32(stream, depth);
  BinIoUtils::writeInt32(stream, numTrainingSamples);
  BinIoUtils::writeInt32(stream, numCols);
  BinIoUtils::writeUint32(stream, seed);
  BinIoUtils::writeSizeT(stream, predictorDescriptions.size());
  for (const PredictorDescription& p : predictorDescriptions)
    p.save(stream);
  BinIoUtils::writeBool(stream, isFit);
  if (isFit)
    for (const CrfTree& tree : trees)
      tree.save(stream);
}

// Reads and checks everything into local variables and assigns the members at the end, so a
// damaged stream leaves this forest unchanged. The context's depth, rotation keys and counter
// range are not tested here; encryption and fit do that.
void Crf::loadImpl(std::istream& stream)
{
  const int loadedNumTrees = BinIoUtils::readInt32(stream);
  if (loadedNumTrees < 1 || loadedNumTrees > MAX_NUM_TREES)
    throw crfLoadError("the number of trees " + std::to_string(loadedNumTrees) + " is outside [1, " +
                       std::to_string(MAX_NUM_TREES) + "]");
  const int loadedDepth = BinIoUtils::readInt32(stream);
  if (loadedDepth < 1 || loadedDepth > CrfTree::MAX_DEPTH)
    throw crfLoadError("the depth " + std::to_string(loadedDepth) + " is outside [1, " +
                       std::to_string(CrfTree::MAX_DEPTH) + "]");
  const int loadedNumTrainingSamples = BinIoUtils::readInt32(stream);
  if (loadedNumTrainingSamples < 0)
    throw crfLoadError("the number of training samples " + std::to_string(loadedNumTrainingSamples) + " is negative");
  const int loadedNumCols = BinIoUtils::readInt32(stream);
  const uint32_t loadedSeed = BinIoUtils::readUint32(stream);
  // The limit is applied while reading, before the count drives the loop below.
  const std::size_t numPredictors = BinIoUtils::readSizeTChecked(stream, MAX_NUM_PREDICTORS);
  std::vector<PredictorDescription> loadedPredictors;
  for (std::size_t p = 0; p < numPredictors; ++p) {
    PredictorDescription description;
    description.load(stream);
    loadedPredictors.push_back(std::move(description));
  }
  try {
    // Applies the rules of setHyperParams to the stored values, so a loaded forest meets the same
    // conditions as one set up by hand.
    checkHyperParams(loadedNumTrees, loadedDepth, loadedPredictors);
  } catch (const std::invalid_argument& e) {
    throw crfLoadError(e.what());
  }
  if (loadedNumCols != computeNumCols(loadedPredictors))
    throw crfLoadError("the number of columns " + std::to_string(loadedNumCols) + " differs from the " +
                       std::to_string(computeNumCols(loadedPredictors)) + " columns of the predictors");
  const bool loadedIsFit = BinIoUtils::readBool(stream);
  std::vector<PredictorDescription> drawnWith;
  if (loadedIsFit)
    drawnWith = loadedPredictors;
  std::vector<CrfTree> loadedTrees;
  if (loadedIsFit) {
    // The constructor asks for a generator, but the conditions come from the stream, so no draws
    // are needed here.
    std::mt19937 unusedGenerator;
    for (int t = 0; t < loadedNumTrees; ++t) {
      CrfTree tree(*he, loadedDepth, loadedPredictors, unusedGenerator);
      tree.load(stream, loadedNumCols);
      if (!tree.getIsFitted())
        throw crfLoadError("tree #" + std::to_string(t) + " of a fitted forest is not fitted");
      // The saved trees hold their drawn conditions and counters: a further fit counts on.
      tree.resumeLoadedTraining();
      loadedTrees.push_back(std::move(tree));
    }
  }
  numTrees = loadedNumTrees;
  depth = loadedDepth;
  numTrainingSamples = loadedNumTrainingSamples;
  numCols = loadedNumCols;
  seed = loadedSeed;
  // The generator starts from the seed and not from its position at saving. An unfitted forest
  // thus draws the trees a new object with this seed would draw.
  randomGenerator.seed(seed);
  predictorDescriptions.swap(loadedPredictors);
  isFit = loadedIsFit;
  trees.swap(loadedTrees);
  trainedPredictors.swap(drawnWith);
  // Holds for fitted forests because saveImpl refuses one whose seed has changed since training.
  trainedSeed = loadedSeed;
  // The trees were built with the local predictor list and the local generator, which end with
  // this method; they are now given the members instead. This must follow the swaps above, which
  // put the loaded predictors in place.
  for (CrfTree& tree : trees)
    tree.bind(predictorDescriptions, randomGenerator);
  hyperParamsSet = true;
}

} // namespace orvane
