#pragma once

#include "ai/completely_random_forest/CrfTree.h"
#include "ai/completely_random_forest/PredictorDescription.h"
#include "hebase/CiphertextMemory.h"
#include "hebase/utils/Saveable.h"

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

class CTileTensor;
class CrfPlain;
class DoubleTensor;
class HeContext;
struct UsableMemory;

/// Crf trains a completely random forest on encrypted data. The shape of every tree is drawn at
/// random from the description of the predictors alone, before and independently of the data,
/// so training needs no comparison under encryption: it only counts, for every leaf of every tree
/// and for each of the two categories (labels 0 and 1), the training samples that reach the leaf.
/// The samples are one-hot: each predictor owns a set of columns of the samples tensor and every
/// sample has exactly one 1 among them. decryptDecode turns the forest into the plaintext
/// predictor CrfPlain. Saved and loaded under the class name "Crf".
///
/// Lifecycle: construct (the seed is drawn) -> setHyperParams (or load) -> fit, once or on
/// several batches whose counts accumulate (the first fit draws the forest) -> decryptDecode.
/// clearTrainingData returns to the state before the first fit; the generator continues.
///
/// The forest keeps its context alive when the context is owned by a shared pointer.
class Crf : public Saveable
{
public:
  /// Largest number of trees and of predictors: the most a saved forest may hold.
  static constexpr int MAX_NUM_TREES = 10000;
  static constexpr std::size_t MAX_NUM_PREDICTORS = 10000;
  /// The seed argument of setHyperParams that keeps the current seed.
  static constexpr uint32_t KEEP_SEED = 4294967295u;

  /// A trainer on the context; the seed comes from getRandomSeed. Hyper-parameters are not set.
  /// @throws the random device's exception when it cannot be used.
  explicit Crf(const HeContext& he);
  Crf(const Crf&) = delete;
  Crf& operator=(const Crf&) = delete;
  ~Crf() override;

  /// Returns the chain index at which trees of the depth take their samples: ceil(log2 depth) + 1,
  /// the levels of the product of a leaf's depth conditions and of the product with the labels.
  static int getSamplesChainIndex(int depth);

  /// Returns one 32-bit value drawn from the system random device "/dev/urandom".
  /// @throws the random device's exception when it cannot be used.
  static uint32_t getRandomSeed();

  /// Sets the number of trees, their depth and the predictors, and re-seeds the generator with
  /// seed unless it is KEEP_SEED. Every check runs before anything changes. On a fitted forest,
  /// settings other than those its trees were drawn with are taken, but encodeEncryptInput, fit,
  /// decryptDecode and save refuse them until they are set back (or clearTrainingData).
  /// @throws std::invalid_argument "Crf.set_hyper_params: " followed by one of: "invalid num_trees
  ///         <n>: give 1 to 10000 trees", "invalid depth <d>: give 1 to 11", "Invalid predictor
  ///         descriptions. At most 10000 predictors are supported, <n> were given. ...", the errors of
  ///         verifyPredictorDescriptions, "Invalid predictor descriptions. The predictor with index <p>
  ///         has <k> columns, while it should have between 2 and 100000. ..." (each naming the fix);
  ///         "Crf.set_hyper_params: trees of depth <d> need multiplication depth <m> ..." when the
  ///         context's depth is below getSamplesChainIndex(depth).
  void setHyperParams(int numTrees, int depth, const std::vector<PredictorDescription>& predictors, uint32_t seed);

  /// Checks that no column index is negative, that no column belongs to two predictors and that the
  /// columns are exactly 0 .. K - 1.
  /// @throws std::invalid_argument "Invalid predictor descriptions. The predictor with index <p>
  ///         includes column <c>, and a negative index names no column ..."; "Invalid predictor
  ///         descriptions. The predcitors with indexes <later> and <earlier> both include column <c>
  ///         in their representative columns set. ..." naming the fix; the errors of
  ///         verifyAllColsIncluded.
  static void verifyPredictorDescriptions(const std::vector<PredictorDescription>& predictors);
  /// Checks that the columns mapped (column to predictor index) are exactly 0 .. K - 1.
  /// @throws std::invalid_argument "Invalid predictor descriptions. Column 0 is not matched to any
  ///         predictor. ..." when column 0 is missing (or there is no column at all), else "Invalid
  ///         predictor descriptions. Column <c> Is not matched to any predictor. ..." at the first gap,
  ///         each followed by the columns given (as categorical_predictors and ordinal_predictors,
  ///         the sets the Python caller gives) and the fix.
  static void verifyAllColsIncluded(const std::map<int, int>& columnToPredictor);
  /// Returns the total of the predictors' column counts.
  static int computeNumCols(const std::vector<PredictorDescription>& predictors);

  /// Checks the shapes of xTrain ([n, numCols]) and yTrain ([n, 1]).
  /// @throws std::invalid_argument "2D x_train was expected. ...", "x_train is expected
  ///         to be of shape [n, <numCols>]. ...", "y_train has <d> dimensions where [samples, 1] is expected: ...",
  ///         "y_train is expected to be of shape [samples, 1] (one label a sample): ...", "Mismatching number of
  ///         samples and labels in x_train and y_train. ..." (checked in this order), each followed by the fix.
  ///         encodeEncryptInput and fit put their call first.
  void verifyValidShapes(const std::vector<int>& xShape, const std::vector<int>& yShape) const;
  /// Checks that every column of every predictor holds 0 or 1 and that every sample has exactly one
  /// 1 among each predictor's columns.
  /// @throws std::invalid_argument "Two dimensional input tensor is expected. ...", the column
  ///         count refusal of verifyValidShapes, the non-finite refusal of CrfSampleUtils, "The
  ///         given input samples tensor is not a one-hot representation of the predictors. Sample
  ///         <s>, predictor <p>: column <c> holds <v>, while each column must hold 0 or 1
  ///         (one-hot)." (CrfSampleUtils::countOnes) for the first other value, then "... Sample <s>,
  ///         predictor <p>: column <c> holds 1 and ..., while exactly one of the predictor's columns
  ///         should hold 1 and the others 0." (CrfSampleUtils::describeOneHotRefusal) for no 1 or
  ///         more than one, each followed by the fix (CrfSampleUtils::ONE_HOT_FIT_FIX);
  ///         encodeEncryptInput puts its call first.
  void verifyInputTensor(const DoubleTensor& xTrain) const;
  /// Checks the plain training data (verifyValidShapes, then the values of both tensors against
  /// the context's bound (InputValueCheck), verifyInputTensor, labels 0 or 1) and encrypts it with
  /// the tile sizes [slot count, 1]: xTrain at chain index ceil(log2(depth)) + 1, yTrain at chain
  /// index 1. The outputs change only on success.
  /// @throws std::runtime_error "Crf.encode_encrypt_input: the forest's hyperparameters are not
  ///         set, ...: call set_hyper_params first" before setHyperParams or a load;
  ///         "Crf.encode_encrypt_input: the forest was trained with other hyper-parameters than
  ///         those set since (<setting> <trained> when trained, <set> set since; ...): make a new Crf
  ///         to train with them, or set <setting> back to <trained> ..." after setHyperParams changed
  ///         the number of trees, the depth, the seed or the predictors of a fitted forest; the refusals of the
  ///         checks; std::invalid_argument "Crf.encode_encrypt_input: x_train,
  ///         sample <s>, feature <c> holds <v>..." (or "y_train, sample <s>") for a value that is not
  ///         finite or whose magnitude reaches 2^integer_part_precision; "Crf.encode_encrypt_input:
  ///         y_train holds the label <v> in row <r>: labels must be 0 or 1." for the first other label;
  ///         "Crf.encode_encrypt_input: trees of depth <d> need multiplication depth <m> ...";
  ///         "Crf.encode_encrypt_input: the forest sums each leaf's counts over the samples by
  ///         rotations of every power of two below the context's <n> slots, while the context has
  ///         no rotation keys for them (or: for the rotation by <k>). Create the context with
  ///         rotation keys: ..." for a context without them;
  ///         "Crf.encode_encrypt_input: <n> samples ... can put <total> in one leaf's counter, which
  ///         reaches <the room> ..." when the samples with those counted before reach what the
  ///         context holds at chain index 0, where the counters are computed; checkFitMemory's
  ///         refusal of a fit of these samples that this process cannot hold (the outputs unchanged).
  void encodeEncryptInput(CTileTensor& xTrainOut, CTileTensor& yTrainOut, const DoubleTensor& xTrain,
                          const DoubleTensor& yTrain) const;

  /// Adds the counts of a batch of encrypted samples ([n, numCols]) and labels ([n, 1]) to every
  /// leaf; the first fit after setHyperParams, loading an unfitted forest or clearTrainingData
  /// draws the forest, and a loaded fitted forest counts on into its loaded counters. One
  /// parallel loop over the trees; a failure leaves the forest, the counts and the generator
  /// unchanged.
  /// @throws std::runtime_error "hyperparameters are not set. Can not fit."; "Crf.fit: the forest
  ///         was trained with other hyper-parameters than those set since ..." after
  ///         setHyperParams changed a fitted forest; the shape refusals of verifyValidShapes; std::invalid_argument
  ///         "operand belongs to another context" for tensors of another context; std::runtime_error "This tile tensor
  ///         has not been packed"; "Crf.fit: the number of training samples exceeds the range of int ..." over all
  ///         fits; std::invalid_argument for samples below the chain index the depth needs, or the depth counter and
  ///         rotation-key refusals of encodeEncryptInput (as "Crf.fit: ..."); the errors of the tile-tensor operations;
  ///         checkFitMemory's refusal, before any work.
  void fit(const CTileTensor& xTrain, const CTileTensor& yTrain);

  /// Returns what fit takes on numSamples samples: every leaf's two counters at chain index 0
  /// (twice while a forest that already counted keeps its own), and on top, on each thread that
  /// counts a tree, the column sums of the levels, the products and the counts of one leaf at the
  /// samples' chain index, a ciphertext per row tile each. Given a sample tile of the context, the
  /// counters' objects and kept capacity count too, at its price.
  CiphertextMemory estimateFitMemory(int numSamples, const CTile* sample = nullptr) const;
  /// Refuses a fit on xTrain whose estimate (estimateFitMemory) exceeds what this process may still
  /// take; passes when either is unknown. encodeEncryptInput and fit check it before they return
  /// or start, with MemoryUtils::getUsableMemory.
  /// @param action What the caller would do, for the message ("fit").
  /// @throws MemoryRefusal (a std::bad_alloc) "Can't <action>: training <t> trees of depth <d> (<l>
  ///         leaves) on <n> samples would take about <e> MiB (...), more than the <u> MiB of address
  ///         space this process may still map (<limit>). <advice>." (as CiphertextMemory::requireFits
  ///         words it). The advice works applied once: "Run with at most <k> threads
  ///         (OMP_NUM_THREADS=<k>), or give the process more memory" where the whole forest fits
  ///         with fewer OpenMP threads (each counts a tree of its own and maps its stack and arena),
  ///         then "Train at most <m> trees of depth <d> at a time ..." (a shallower depth where not
  ///         one tree of depth d fits) that fit with the run's threads; where not even one tree of
  ///         depth 1 fits with the run's threads, "Run with at most <k> threads (OMP_NUM_THREADS=<k>)
  ///         and train at most <m> trees ..." together; "give the process more memory" alone where
  ///         nothing fits with one thread.
  void checkFitMemory(const CTileTensor& xTrain, const UsableMemory& usable, const std::string& action) const;

  /// Replaces the trees by numTrees new trees drawn, tree after tree, from the generator.
  /// @throws std::runtime_error "hyperparameters are not set. Can not fit."
  void initRandomWeights();
  /// Empties every tree's counters; the next fit draws a new forest from the generator's current
  /// state.
  void clearTrainingData();
  /// Returns the plaintext predictor: the decrypted leaves of every tree (counters rounded),
  /// checked by CrfPlain::verifyCounters against the number of training samples, with the
  /// predictors and with nanProba set to the training-data ratio.
  /// @throws std::runtime_error "model is not fit yet. Can not decrypt and post process.
  ///         Crf.decrypt_decode needs a fitted forest: call Crf.fit first ..."; "Crf.decrypt_decode:
  ///         the forest was trained with other hyper-parameters than those set since ..."; the
  ///         errors of CrfPlain::verifyCounters (for example after counts wrapped around in a
  ///         context whose value range is too small).
  CrfPlain decryptDecode() const;

  bool areHyperParamsSet() const { return hyperParamsSet; }
  bool getIsFit() const { return isFit; }
  int getNumTrees() const { return numTrees; }
  int getDepth() const { return depth; }
  int getNumTrainingSamples() const { return numTrainingSamples; }
  int getNumCols() const { return numCols; }
  uint32_t getSeed() const { return seed; }
  const std::vector<PredictorDescription>& getPredictorDescriptions() const { return predictorDescriptions; }
  const std::vector<CrfTree>& getTrees() const { return trees; }
  const HeContext& getHeContext() const { return *he; }

  int getContextId() const override;
  /// Writes numTrees, depth, numTrainingSamples, numCols, the seed, the predictor descriptions,
  /// isFit and, when fitted, the trees with their encrypted counters.
  /// @throws std::runtime_error "saving a Crf object is only supported after setting its
  ///         hyperparameters"; "saving a fitted Crf is only supported while its trees match its
  ///         hyperparameters (<setting> <trained> when trained, <set> set since; ...). Make a new
  ///         Crf after changing them, or set <setting> back to <trained>." when setHyperParams
  ///         changed the number of trees, the depth, the seed or the predictors since the forest
  ///         was drawn.
  void saveImpl(std::ostream& stream) const override;
  /// Reads the form written by saveImpl into temporaries, checks it (numTrees in [1, 10000],
  /// depth in [1, 11], the predictors as setHyperParams does, numCols their column count, and
  /// per tree 2^depth fitted leaves of depth conditions of columns below numCols), then takes it
  /// and re-seeds the generator with the loaded seed. Loaded trees are not initialised: a further
  /// fit needs clearTrainingData first.
  /// @throws std::runtime_error for a value outside those bounds, a count above the loader maxima,
  ///         a truncated stream, or counters that do not load; the object is then unchanged.
  void loadImpl(std::istream& stream) override;
  std::string getClassNameImpl() const override { return "Crf"; }

private:
  const HeContext* he;
  std::shared_ptr<const HeContext> heOwner;
  bool isFit = false;
  bool hyperParamsSet = false;
  int numTrees = 0;
  int depth = 0;
  int numTrainingSamples = 0;
  int numCols = 0;
  std::mt19937 randomGenerator;
  uint32_t seed;
  std::vector<PredictorDescription> predictorDescriptions;
  std::vector<CrfTree> trees;
  // The seed and the predictors set when the trees were drawn (or those of the loaded forest).
  uint32_t trainedSeed = 0;
  std::vector<PredictorDescription> trainedPredictors;

  // drawTrees returns numTrees trees drawn from the generator.
  std::vector<CrfTree> drawTrees();
  // checkFitMemory refuses a fit on numSamples samples as the public form does, priced by sample;
  // with inputColumns > 0 before the samples (that many columns) and labels are encrypted, which
  // then count too. Where fewer OpenMP threads fit, the advice names the most that do.
  void checkFitMemory(int numSamples, int inputColumns, const CTile& sample, const UsableMemory& usable,
                      const std::string& action) const;
  // checkDepthFits refuses a tree depth whose samples' chain index the context does not have.
  void checkDepthFits(int depthVal, const std::string& who) const;
  // checkCounterRoom refuses newSamples more samples when a leaf's counter could then reach what
  // the context holds at chain index 0.
  void checkCounterRoom(int newSamples, const std::string& who) const;
  // checkRotations refuses, as who, a context without the keys of the rotations by every power of
  // two below its slot count, which the leaves' sums over the samples take.
  void checkRotations(const std::string& who) const;
  // checkFitInputs runs every check of fit before any work.
  void checkFitInputs(const CTileTensor& xTrain, const CTileTensor& yTrain) const;
  // checkTreesMatchHyperParams refuses, as who, a fitted forest whose hyper-parameters were set
  // again to describe other trees, naming each setting that changed.
  void checkTreesMatchHyperParams(const std::string& who) const;
  // verifyValidShapesFor is verifyValidShapes with the call put first in its refusals.
  void verifyValidShapesFor(const std::string& who, const std::vector<int>& xShape,
                            const std::vector<int>& yShape) const;
  // describeHyperParamsChange returns, for a forest with trees, each setting that differs between
  // the trees (their number and depth, the seed and the predictors they were drawn with) and the
  // hyper-parameters set since ("depth 1 when trained, 3 set since"), then the settings to set back
  // ("depth back to 1"); two empty texts when none differs.
  std::pair<std::string, std::string> describeHyperParamsChange() const;
  // checkHyperParams runs the checks of setHyperParams.
  static void checkHyperParams(int numTrees, int depth, const std::vector<PredictorDescription>& predictors);
};

} // namespace orvane
