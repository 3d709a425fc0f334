// The saved body of the encrypted logistic-regression model and its loader.

#include "ai/logistic_regression/LogisticRegression.h"

#include "ai/model/ModelLoaders.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/algorithms/LinearRegressionEstimator.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TileTensor.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// Registration is a side effect of initialising this constant, so no function has to be called for
// it. The registered function creates an object on the given context and hands it the rest of the
// stream, the header having been read already.
const bool logisticRegressionLoaderRegistered = Saveable::internalRegisterSaveable(
    "LogisticRegression", [](const HeContext& he, const SaveableHeader& header, std::istream& stream) {
      auto obj = std::make_shared<LogisticRegression>(he);
      obj->loadAfterLoadingHeader(stream, header);
      return std::static_pointer_cast<Saveable>(obj);
    });

// lrLoadError is the refusal of a saved body whose fields contradict each other. It names the
// model by its activation once that is read (a linear regression has none), else as either.
[[noreturn]] void lrLoadError(const std::string& detail, std::optional<LRActivationType> activation = std::nullopt)
{
  const std::string kind = !activation.has_value() ? "logistic-regression model (linear regression when its "
                                                     "activation is NONE)"
                           : *activation == LRActivationType::NONE ? "linear-regression model"
                                                                   : "logistic-regression model";
  throw std::runtime_error("The saved " + kind + " cannot be loaded: " + detail);
}

// lrCheckLoadedTensor refuses a saved weights or bias tensor that is not packed, has another
// order than the layout, or holds another number of elements along a dimension than expected.
void lrCheckLoadedTensor(const TileTensor& t, const std::string& name, const std::vector<int>& expectedSizes,
                         LRActivationType activation)
{
  // Tested before the shape, so that a tensor without data is reported as such and not as a size
  // mismatch.
  if (!t.getIsPacked())
    lrLoadError("the saved " + name + " hold no data", activation);
  const TTShape& shape = t.getShape();
  // The order is compared first because the loop below indexes expectedSizes by the tensor's own
  // dimensions and would otherwise run past its end.
  if (shape.getNumDims() != static_cast<int>(expectedSizes.size()))
    lrLoadError("the saved " + name + " have " + std::to_string(shape.getNumDims()) + " dimensions, expecting " +
                    std::to_string(expectedSizes.size()),
                activation);
  for (int d = 0; d < shape.getNumDims(); ++d)
    if (shape.getDim(d).getOriginalSize() != expectedSizes[d])
      lrLoadError("the saved " + name + " hold " + std::to_string(shape.getDim(d).getOriginalSize()) +
                      " elements along dimension " + std::to_string(d) + ", expecting " +
                      std::to_string(expectedSizes[d]),
                  activation);
}

} // namespace

// Writes the fields in exactly the order loadImpl reads them. They carry no tags, so adding,
// removing or moving one has to be done in both methods, or every later field is read from the
// wrong place.
void LogisticRegression::saveImpl(std::ostream& stream) const
{
  validateInitInternal();
  HeModel::saveImpl(stream);
  BinIoUtils::writeDimInt(stream, numFeatures);
  BinIoUtils::writeBool(stream, negateSigmoid);
  BinIoUtils::writeInt32(stream, featuresDim);
  BinIoUtils::writeInt32(stream, batchDim);
  // The activation is stored as its enumerator's number, so renumbering LRActivationType would
  // change the meaning of models already saved.
  BinIoUtils::writeInt32(stream, static_cast<int32_t>(activation));
  tileLayout.save(stream);
  const bool byEstimator = isLinearRegressionFitByEstimator();
  // No flag announces these settings in the stream: loadImpl works out that they follow from the
  // activation, the fit mode and the useLinearRegressionEstimator hyper-parameter.
  if (byEstimator)
    linearRegressionEstimator->saveSettings(stream);
  // An estimator fit gets its weights only in fitEnd, so a model saved before that writes false
  // here and no tensors after it. The other models write true and both tensors.
  const bool packed = byEstimator ? isWeightsAndBiasPacked() : true;
  BinIoUtils::writeBool(stream, packed);
  if (packed) {
    weights->save(stream);
    bias->save(stream);
  }
}

// Reads this class's fields into locals and checks them against each other, and assigns the
// members only at the end. A body refused halfway therefore leaves those members as they were,
// though the base fields have been replaced by then.
void LogisticRegression::loadImpl(std::istream& stream)
{
  // The base body first: it restores the mode, fit mode and hyper-parameters that the fields
  // below are checked against (HeModel::load returns the base to uninitialised on a failure).
  HeModel::loadImpl(stream);

  const int loadedNumFeatures = BinIoUtils::readDimInt(stream);
  const bool loadedNegate = BinIoUtils::readBool(stream);
  const int loadedFeaturesDim = BinIoUtils::readInt32(stream);
  const int loadedBatchDim = BinIoUtils::readInt32(stream);
  const int32_t activationValue = BinIoUtils::readInt32(stream);
  // The range is tested on the raw integer, before the cast. An enumerator added below
  // SIGMOID_POLY_3 or above NONE would be refused here until these bounds are changed.
  if (activationValue < static_cast<int32_t>(LRActivationType::SIGMOID_POLY_3) ||
      activationValue > static_cast<int32_t>(LRActivationType::NONE))
    lrLoadError("unknown activation " + std::to_string(activationValue));
  const auto loadedActivation = static_cast<LRActivationType>(activationValue);
  TTShape loadedLayout;
  loadedLayout.load(stream);

  // The dimensions must be a row of the layout table, the one of the saved mode.
  const bool byEstimator =
      loadedActivation == LRActivationType::NONE && fitMode && hyperParams.useLinearRegressionEstimator;
  // The initial values are the predict-mode row: features in dimension 0, batch in 2, three
  // dimensions. An ordinary fit swaps the two, and an estimator fit uses two dimensions with the
  // batch in 0 and the features in 1.
  int expectedFeaturesDim = 0;
  int expectedBatchDim = 2;
  int expectedLayoutDims = 3;
  if (byEstimator) {
    expectedFeaturesDim = 1;
    expectedBatchDim = 0;
    expectedLayoutDims = 2;
  } else if (fitMode) {
    expectedFeaturesDim = 2;
    expectedBatchDim = 0;
  }
  // Passing this check also makes loadedFeaturesDim a valid index into weightSizes further down.
  if (loadedFeaturesDim != expectedFeaturesDim || loadedBatchDim != expectedBatchDim)
    lrLoadError("features dimension " + std::to_string(loadedFeaturesDim) + " and batch dimension " +
                    std::to_string(loadedBatchDim) + " do not match the saved mode (expecting " +
                    std::to_string(expectedFeaturesDim) + " and " + std::to_string(expectedBatchDim) + ")",
                loadedActivation);
  if (loadedLayout.getNumDims() != expectedLayoutDims || !loadedLayout.areAllDimsIncomplete())
    lrLoadError("the saved tile layout is not an incomplete " + std::to_string(expectedLayoutDims) +
                    "-dimensional layout",
                loadedActivation);
  // The estimator takes a single feature: fitStep hands it x and y joined as columns 0 and 1.
  if (loadedNumFeatures < 1 || (byEstimator && loadedNumFeatures != 1))
    lrLoadError("invalid number of features " + std::to_string(loadedNumFeatures), loadedActivation);
  // A fit takes samples and labels, a prediction only samples. The count is compared first in the
  // condition, so input 0 exists when its order and its dimension 1, the features, are read.
  const std::size_t expectedInputs = fitMode ? 2 : 1;
  if (inputsPlainTensorMetadata.size() != expectedInputs || inputsPlainTensorMetadata[0].getOrder() != 2 ||
      inputsPlainTensorMetadata[0].getDimSize(1) != loadedNumFeatures)
    lrLoadError("the saved input metadata do not describe " + std::to_string(expectedInputs) + " input(s) of " +
                    std::to_string(loadedNumFeatures) + " features",
                loadedActivation);

  // Stays null for a model not fitted by the estimator, and the assignment at the end then drops
  // an estimator the object held before.
  std::shared_ptr<LinearRegressionEstimator> loadedEstimator;
  if (byEstimator) {
    loadedEstimator = std::make_shared<LinearRegressionEstimator>(*he);
    loadedEstimator->loadSettings(stream);
  }
  const bool packed = BinIoUtils::readBool(stream);
  std::shared_ptr<TileTensor> loadedWeights;
  std::shared_ptr<TileTensor> loadedBias;
  if (packed) {
    // Loaded through the base type because the tensors may be encrypted or plaintext. The weights
    // come first, as saveImpl wrote them.
    loadedWeights = castLoadedObject<TileTensor>(Saveable::load(*he, stream), "TileTensor");
    loadedBias = castLoadedObject<TileTensor>(Saveable::load(*he, stream), "TileTensor");
    // Weights have size 1 everywhere except along the features. With 5 features that is (5, 1, 1)
    // in predict mode and (1, 1, 5) in an ordinary fit, while the bias is (1, 1, 1) in both.
    std::vector<int> weightSizes(static_cast<std::size_t>(expectedLayoutDims), 1);
    weightSizes[loadedFeaturesDim] = loadedNumFeatures;
    lrCheckLoadedTensor(*loadedWeights, "weights", weightSizes, loadedActivation);
    lrCheckLoadedTensor(*loadedBias, "bias", std::vector<int>(static_cast<std::size_t>(expectedLayoutDims), 1),
                        loadedActivation);
    if (loadedWeights->isEncrypted() != loadedBias->isEncrypted())
      lrLoadError("one of the saved weights and bias is encrypted, the other is not", loadedActivation);
    // Estimator models are exempt: fitEnd sets their weights from the estimator's results as
    // encrypted tile tensors, whatever the profile says about encrypting the model.
    if (!byEstimator && loadedWeights->isEncrypted() != profile.getIsModelEncrypted())
      lrLoadError(std::string("the saved weights are ") + (loadedWeights->isEncrypted() ? "" : "not ") +
                      "encrypted, contradicting the profile",
                  loadedActivation);
  } else {
    // Only an estimator fit that has not ended holds no weights.
    if (!byEstimator)
      lrLoadError("the saved model holds no weights", loadedActivation);
    // Empty tensors instead of null pointers, so that the members point to objects until fitEnd
    // replaces them.
    loadedWeights = std::make_shared<CTileTensor>(*he);
    loadedBias = std::make_shared<CTileTensor>(*he);
  }

  numFeatures = loadedNumFeatures;
  negateSigmoid = loadedNegate;
  featuresDim = loadedFeaturesDim;
  batchDim = loadedBatchDim;
  activation = loadedActivation;
  tileLayout = loadedLayout;
  linearRegressionEstimator = std::move(loadedEstimator);
  weights = std::move(loadedWeights);
  bias = std::move(loadedBias);
  // Start weights kept from before the load do not belong to the loaded model, and a later encoder
  // must work from the loaded ones.
  startWeights.reset();
}

} // namespace orvane
