#pragma once

#include "ai/logistic_regression/LogisticRegressionFitRange.h"
#include "ai/model/HeModel.h"
#include "ai/model/PlainModelHyperParams.h"
#include "math/tile/TTShape.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

class CTileTensor;
class LinearRegressionEstimator;
class LogisticRegressionPlain;
class TileTensor;
class TTFunctionEvaluator;

/// LogisticRegression is the encrypted two-class logistic-regression model (linear regression
/// with the activation NONE). Its weights and bias are packed into tile tensors, encrypted or
/// plaintext as the profile says; it predicts on encrypted samples by a packed inner product, a
/// bias addition and an approximation of the activation, and it trains on encrypted samples and
/// labels by mini-batch gradient descent, or, for a one-feature linear regression, in closed form
/// with the LinearRegressionEstimator. Built from a LogisticRegressionPlain by HeModel::encode or
/// encodeEncrypt (or loaded, saved class name "LogisticRegression").
///
/// Layouts (the profile's tile layout has tile sizes only):
///
/// | situation                    | features dim | batch dim | layout | samples   | labels | output      |
/// |------------------------------|--------------|-----------|--------|-----------|--------|-------------|
/// | predict (mode "DEFAULT")     | 0            | 2         | 3-D    | (1, 2, 0) | -      | (1, -, 0)   |
/// | fit by gradient descent      | 2            | 0         | 3-D    | (0, 2, 1) | (0, 1, 2) | -        |
/// | fit by the estimator         | 1            | 0         | 2-D    | (0, 1)    | (0, 1) | -           |
///
/// (a mapping lists, per tile dimension, the plain dimension it holds). Predict-mode samples
/// [batch, numFeatures] thus lie with the features along tile dimension 0 and the samples along
/// tile dimension 2, and the predictions come back as [batch, 1]. The weights are packed with the
/// batch dimension duplicated, the bias with both dimensions duplicated, one chain index below
/// the weights, so that the product and the addition meet at one chain index.
///
/// Activations, on z = x·w + b:
/// - SIGMOID_POLY_3, SIGMOID_POLY_7, SIGMOID_POLY_9: the sigmoid polynomials of the function
///   evaluator, as the plain twin; close to the sigmoid only for |z| < 8 (degree 3 on [-7, 7],
///   7 on [-7.7, 7.7], 9 on [-7.8, 7.8]); outside they diverge, unseen under encryption.
/// - SIGN: about (1 + sign z) / 2, near 0 for negative and near 1 for positive z (the plain twin
///   gives -1, 0 or 1), for |z| <= 2000; beyond, the sign approximation leaves its range.
/// - NONE: z.
///
/// Training: HeModel::fit calls one step per encrypted batch: p = prediction, w -= (lr / m)
/// Σ x (p - y), b -= (lr / m) Σ (p - y), without regularisation, all under encryption; only a
/// model with encrypted weights trains. The estimator fit collects the batches and fits y =
/// phi0 + phi1 x at fitEnd. A gradient-descent model may then switch to predict mode without
/// decrypting (switchToPredictMode, on a bootstrappable context only); decryptDecode returns the
/// trained plain model.
///
/// Saved body (after the HeModel body): numFeatures, the negate flag, the features and batch
/// dimensions, the activation, the tile layout, the estimator's settings (estimator fit only),
/// whether weights and bias follow, then each as a complete saved tile tensor. Loading reads into
/// temporaries, checks the fields against each other and takes them only when all are consistent.
///
/// The model keeps its context alive; it has no locks and is used by one thread at a time.
class LogisticRegression : public HeModel
{
public:
  /// An empty model on the context (predict-mode dimensions, activation NONE).
  explicit LogisticRegression(const HeContext& he);
  /// An empty model bound to no context (the one-call encode forms create one).
  LogisticRegression();
  ~LogisticRegression() override;

  /// Returns "LogisticRegression".
  std::string getClassNameImpl() const override { return "LogisticRegression"; }

  // ---------------------------------------------------------------- HeModel

  /// Builds the packed model from a LogisticRegressionPlain (the inputs are not used).
  /// @throws assert_error "getProfile().getLazyMode() == NONE"; std::bad_cast for another plain
  ///         model; validateTileLayout's, initWeights' and initBias' errors. A failed init leaves
  ///         the model's own fields at their defaults.
  void init(const PlainModel& plain, const HeProfile& profile, const Tensors& inputs) override;
  /// Returns the one mode the profile optimiser searches: "FITMODE" (3 dimensions, inputs batch
  /// dimension 0; for the estimator fit 2 dimensions, dimension 1 degenerate) in fit mode,
  /// otherwise "DEFAULT" (3 dimensions, inputs and outputs batch dimension 2).
  /// @throws std::bad_cast for another plain model.
  std::vector<ModelMode> getModelModes(const PlainModel& plain) const override;
  /// Returns, per chain index, the tiles of the weights and the bias (none in an estimator fit
  /// before fitEnd).
  std::map<int32_t, int32_t> getUsedTiles() const override;
  /// Returns a new, empty LogisticRegressionPlain.
  std::shared_ptr<PlainModel> getPlainModel() const override;
  /// Returns a new LogisticRegressionIoEncoderImpl of this model: for an estimator fit it refuses
  /// samples outside the range the fit assumes; for a gradient-descent fit with a sigmoid
  /// polynomial it holds getFitRangeSettings and refuses a fit whose scores can leave the
  /// polynomial's range (LogisticRegressionFitRange).
  /// @throws the not-initialised error; the base encoder's construction errors.
  std::shared_ptr<ModelIoEncoderImpl> createIoEncoderImpl() const override;

  /// Returns what LogisticRegressionFitRange needs to bound a gradient-descent fit: the activation,
  /// the learning rate, the epochs and the weights and bias in the clear (kept from init until the
  /// first step; otherwise decrypted when the context holds the secret key), the number of features
  /// and the digest of the encrypted weights and bias (getWeightsDigest). Nothing outside a
  /// gradient-descent fit with a sigmoid polynomial, or when the weights are unknown.
  std::optional<LogisticRegressionFitRange::Settings> getFitRangeSettings() const;
  /// Returns what the encoder needs to bound the predictions x·w + b: the activation, the number of
  /// features and the weights and bias in the clear (kept from init; otherwise decoded when they are
  /// plain, as in a model loaded from its saved form, or decrypted when the context holds the secret
  /// key), the fit's settings left at their defaults. Nothing in fit mode, or when the weights are
  /// unknown.
  std::optional<LogisticRegressionFitRange::Settings> getPredictRangeSettings() const;
  /// The encrypted weights and bias of a predicting model, with the rest of what
  /// getPredictRangeSettings returns.
  struct EncryptedPredictRange
  {
    LogisticRegressionFitRange::Settings settings;
    std::shared_ptr<const CTileTensor> weights;
    std::shared_ptr<const CTileTensor> bias;
  };
  /// Returns the encrypted weights and bias of a predicting model whose weights getPredictRangeSettings
  /// cannot give because its context holds no secret key yet (loaded on a client before the key, for
  /// instance), so that its encoder can decrypt them once the key is loaded (decryptPredictRange);
  /// nothing otherwise.
  std::optional<EncryptedPredictRange> getEncryptedPredictRange() const;
  /// Returns the settings of encrypted with its weights and bias decrypted; nothing while he holds no
  /// secret key.
  static std::optional<LogisticRegressionFitRange::Settings>
  decryptPredictRange(const HeContext& he, const EncryptedPredictRange& encrypted);
  /// Returns the fit's settings that the model holds in any process: those of getFitRangeSettings
  /// but the weights and bias in the clear.
  LogisticRegressionFitRange::Settings getFitSettingsWithoutWeights() const;
  /// Returns a digest (Crc64) of the encrypted weights and bias as saved, which a process without the
  /// secret key can compare; 0 when they are not encrypted. The saved forms are checked as they
  /// are written, never held whole.
  /// @throws std::bad_alloc when memory runs out while they are written (no save was asked for).
  uint64_t getWeightsDigest() const;
  /// The text of runFitStep's refusal.
  static const std::string FIT_OUT_OF_MEMORY;
  /// Runs step, a part of HeModel.fit, so that running out of memory in it reaches the caller as
  /// the fit's own refusal: a std::bad_alloc, also one nested in the error of a save the fit makes
  /// for itself, becomes MemoryRefusal(FIT_OUT_OF_MEMORY), which names the call and the fix; a
  /// MemoryRefusal (a refusal with its own text) and every other error pass unchanged.
  static void runFitStep(const std::function<void()>& step);
  /// Applies the activation to the scores z in place, as prediction and every step of a fit do:
  /// a sigmoid polynomial, sign(z) mapped to [0, 1], or nothing for NONE.
  /// @throws std::runtime_error "Invalid activation function." for another value; the evaluator's.
  static void applyActivation(const TTFunctionEvaluator& evaluator, CTileTensor& z, LRActivationType activation);
  /// Returns the scores z within ±range of which applyActivation is what it stands for: a sigmoid
  /// polynomial's range (7, 7.7 or 7.8; wildly wrong beyond), 2000 for the sign (the input range of
  /// its approximation); nothing for NONE.
  static std::optional<double> getActivationScoreRange(LRActivationType activation);
  /// Returns the levels applyActivation consumes for activation (0 for NONE), or -1 when it fails.
  static int countActivationLevels(LRActivationType activation);
  /// Returns the levels one step of gradient descent uses with activation, or -1 when the
  /// activation's levels are unknown: x·w (1 level), the activation, then the gradient's inner
  /// product (1 level); NONE and the sign, whose scores leave the unused slots unknown, clear
  /// them too (1 level): 3 for NONE, the activation's levels + 2, or + 3 for the sign. NONE's 3
  /// is its most: the overload below counts a step on the shapes of its tensors.
  static int countFitStepLevels(LRActivationType activation);
  /// Returns the levels one step of gradient descent uses from weights, bias, samples and labels
  /// of the given shapes in the fit layout, or -1 when the step fails there. Without activation
  /// the step takes x·w (1 level) and the gradient's inner product (1 level), and clears the
  /// scores' unused slots (1 level) only where their shape leaves them unknown: 2 where the scores
  /// hold no unknown slot (the features one to a tile, a batch that fills its tiles), 3 otherwise.
  /// The count runs the step once on a fresh empty context, which tracks chain indexes only.
  static int countFitStepLevels(LRActivationType activation, const TTShape& weights, const TTShape& bias,
                                const TTShape& samples, const TTShape& labels, double learningRate);
  /// Decrypts (or decodes) the weights and the bias and returns the plain model they make.
  /// @throws the guards; the decryption's errors (an estimator fit before fitEnd holds nothing).
  std::shared_ptr<PlainModel> decryptDecode() const override;
  /// Returns one batch of two items, the weights and the bias, in fit mode.
  /// @throws the guards and the fit-mode error.
  std::shared_ptr<EncryptedData> getEncryptedInternals() const override;
  /// Returns a new initialised LogisticRegressionPlain of the decoded weights and bias.
  /// @throws the not-initialised error; std::out_of_range for fewer than two tensors or an empty
  ///         bias; std::invalid_argument "Weights should have dimensions of (n, 1, 1)" (the plain
  ///         model's).
  std::shared_ptr<PlainModel> getPlainModelFromDecodedInternals(const Tensors& internals) const override;
  /// Turns a model trained by gradient descent into a predict-mode model without decrypting it:
  /// the predict-mode layouts and metadata, the weights reordered to (numFeatures, 1, 1). All or
  /// nothing.
  /// @throws std::runtime_error "LogisticRegression.switch_to_predict_mode: unable to switch between fit and predict
  ///         mode " and how to set the model up when the context is not bootstrappable; the fit-mode error for a model
  ///         in predict mode (switched already); std::logic_error for a model fitted by the estimator; the guards.
  void switchToPredictMode() override;

  void saveImpl(std::ostream& stream) const override;
  /// @throws std::runtime_error "The saved linear-regression model cannot be loaded: ..." for a model whose saved
  ///         activation is NONE, "The saved logistic-regression model cannot be loaded: ..." for one with an
  ///         activation, and "The saved logistic-regression model (linear regression when its activation is NONE)
  ///         cannot be loaded: ..." before the activation is read: for an activation outside 0-4, dimensions outside
  ///         the layout table or contradicting the mode, a feature count below 1, missing weights outside an estimator
  ///         fit, weights or bias contradicting the layout or the feature count; "<Buffer|File> holds <the saved kind>
  ///         where <the TileTensor kind> belongs inside a saved object: ..." (SaveableHeader::describeUnexpectedPart);
  ///         the parts' errors. Nothing of the model changes.
  void loadImpl(std::istream& stream) override;

  // ---------------------------------------------------------------- parts

  /// Checks a profile's tile layout: 2 dimensions in an estimator fit, otherwise 3, each with a
  /// tile size only.
  /// @throws std::invalid_argument "A 2-dimensional shape is expected, while the received shape
  ///         has <n> dimensions." (or 3-dimensional), "Tile layout is expected to be incomplete".
  void validateTileLayout(const TTShape& layout) const;
  /// Packs the weights (n, 1, 1) at the base chain index, the batch dimension duplicated.
  /// @throws std::invalid_argument "Weights should have dimensions of (n, 1, 1)".
  void initWeights(const DoubleTensor& w);
  /// Packs the bias (1, 1, 1) one chain index below the weights, duplicated over both dimensions.
  /// @throws std::invalid_argument "Bias should have dimensions of (1, 1, 1)".
  void initBias(const DoubleTensor& b);
  /// Prepares the estimator fit from the plain model's linear-regression settings.
  /// @throws LinearRegressionEstimator::validateDistribution's refusal of a stated distribution of
  ///         x that states no values (minX not below maxX, stdX not positive).
  void initLinearRegressionFit(const LogisticRegressionPlain& plain);
  /// Fills the dimension mappings and batch dimensions of the input and output metadata.
  /// @throws assert_error "inputsHeTensorMetadata.size() > 0", "inputsHeTensorMetadata.size() ==
  ///         2" (fit mode), "outputsHeTensorMetadata.size() == 1" (predict mode).
  void fillHeTensorMetadata();
  void setActivation(LRActivationType value) { activation = value; }
  /// Returns whether the model is fitted by the estimator: activation NONE, fit mode and
  /// useLinearRegressionEstimator.
  bool isLinearRegressionFitByEstimator() const;
  /// Returns whether the weights (and the bias) hold data.
  /// @throws assert_error "weights->getIsPacked() == bias->getIsPacked()".
  bool isWeightsAndBiasPacked() const;
  /// The guards, then the invariants.
  /// @throws assert_error "!isLinearRegressionFitByEstimator() || linearRegressionEstimator !=
  ///         nullptr", "weights != nullptr && bias != nullptr".
  void validateInitInternal() const;

  /// Returns the weight step and the bias step of samples x, predictions p and labels y in the
  /// fit layout, already multiplied by learningRate / m (m the samples in the batch).
  std::pair<CTileTensor, CTileTensor> gradient(const CTileTensor& x, const CTileTensor& p, const CTileTensor& y,
                                               double learningRate) const;

  // ---------------------------------------------------------------- accessors

  LRActivationType getActivation() const { return activation; }
  /// Returns whether the linear combination is negated before the activation (set by loading
  /// only).
  bool getNegateSigmoid() const { return negateSigmoid; }
  int getNumFeatures() const { return numFeatures; }
  int getFeaturesDim() const { return featuresDim; }
  int getBatchDim() const { return batchDim; }
  const TTShape& getTileLayout() const { return tileLayout; }
  /// The packed weights and bias (null before init).
  std::shared_ptr<const TileTensor> getWeights() const { return weights; }
  std::shared_ptr<const TileTensor> getBias() const { return bias; }
  /// The estimator of an estimator fit (null otherwise).
  std::shared_ptr<const LinearRegressionEstimator> getLinearRegressionEstimator() const
  {
    return linearRegressionEstimator;
  }

protected:
  /// Returns the predictions of one input: x·w + b, negated when the flag says so, then the
  /// activation.
  /// @throws assert_error "inputs.size() == 1"; the invariants.
  std::vector<std::shared_ptr<CTileTensor>> predictImpl(const CTensors& inputs) const override;
  /// One training step on samples and labels: a gradient step, or one batch for the estimator.
  /// @throws assert_error "inputs.size() == 2"; std::runtime_error "HeModel.fit: the model's weights are
  ///         not encrypted ..." for plaintext weights, before any change; std::invalid_argument
  ///         "HeModel.fit: this model was fit already ..." at the first step of a fit whose weights a
  ///         completed fit left below the profile's base chain index, on a context that cannot
  ///         bootstrap (encode_encrypt again first); runFitStep's MemoryRefusal when memory runs out.
  void fitImpl(const CTensors& inputs) override;
  /// For a gradient-descent fit with a sigmoid polynomial, refuses training data whose values
  /// record does not cover this model's settings (LogisticRegressionFitRange::validateRecord).
  /// @throws runFitStep's MemoryRefusal when memory runs out.
  void validateFitData(const EncryptedData& inputs) const override;
  /// Finishes an estimator fit: weights = phi1, bias = phi0.
  void fitEnd() override;
  /// The route from the trained weights to predictions: decrypt_decode gives the trained plain
  /// model, in predict mode; on a bootstrappable context, switch_to_predict_mode too.
  std::string getPredictAfterFitAdvice() const override;

private:
  // fitStep and validateFitRecord are fitImpl and validateFitData, run by runFitStep.
  void fitStep(const CTensors& inputs);
  void validateFitRecord(const EncryptedData& inputs) const;
  // refuseFitAgain refuses the first step of a fit whose weights w a completed fit left below the
  // base chain index, on a context that cannot bootstrap.
  void refuseFitAgain(const CTileTensor& w) const;
  // refuseFitBeyondLevels refuses, on a context that cannot bootstrap, a fit whose steps (epochs
  // times batches) need more levels than the weights w and the inputs have: each step takes the
  // lower of their chain indexes down by the activation's levels and two inner products, and the
  // clearing of the scores' unknown slots where a step needs it.
  void refuseFitBeyondLevels(const CTileTensor& w, const EncryptedData& inputs) const;
  // The levels a fit from weights w has on a context that cannot bootstrap: the levels a step
  // uses, the chain index the fit starts at, and the steps they last for (nothing where the
  // context bootstraps, or where the inputs or the activation's depth are not known); the sign
  // counts as every sigmoid polynomial does (countFitStepLevels). A fit without activation counts
  // each batch's step on the shapes of the training data (inputs; nothing without them), as a
  // last batch that fills its tiles only partly may take a level more: perStep is the costliest
  // step, steps those that the levels last for, walked in the fit's order (at most the fit's).
  struct FitLevels
  {
    int perStep = 0;
    int start = 0;
    long long steps = 0;
  };
  std::optional<FitLevels> getFitLevels(const CTileTensor& w, const EncryptedData* inputs = nullptr) const;
  // gradientOf is gradient for the features and samples in dimensions featuresDim and batchDim.
  static std::pair<CTileTensor, CTileTensor> gradientOf(const CTileTensor& x, const CTileTensor& p,
                                                        const CTileTensor& y, double learningRate, int featuresDim,
                                                        int batchDim);
  int numFeatures = 0;
  bool negateSigmoid = false;
  TTShape tileLayout;
  std::shared_ptr<TileTensor> weights;
  std::shared_ptr<TileTensor> bias;
  LRActivationType activation = LRActivationType::NONE;
  int featuresDim = 0;
  int batchDim = 2;
  std::shared_ptr<LinearRegressionEstimator> linearRegressionEstimator;
  /// The weights and bias in the clear, from init until the first fit step (not saved).
  std::optional<std::pair<std::vector<double>, double>> startWeights;
  /// Returns res with the weights and bias in the clear (startWeights, else decoded when they are
  /// plain, or decrypted when the context holds the secret key); nothing when they are unknown.
  std::optional<LogisticRegressionFitRange::Settings> withClearWeights(LogisticRegressionFitRange::Settings res) const;
  /// Whether a gradient-descent fit is under way: set by its first step, cleared by fitEnd or a
  /// failed step (not saved).
  bool fitRunning = false;

  // resetOwnState returns the model's own fields to their values after construction.
  void resetOwnState();
  // encryptedWeights returns the weights and bias as encrypted tile tensors for training.
  std::pair<std::shared_ptr<CTileTensor>, std::shared_ptr<CTileTensor>> encryptedWeightsAndBias() const;
  // packTensor encodes (and encrypts in encrypted mode) t by shape at chainIndex.
  std::shared_ptr<TileTensor> packTensor(const TTShape& shape, const DoubleTensor& t, int chainIndex) const;
};

} // namespace orvane
