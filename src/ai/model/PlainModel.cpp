/*
 * Holds the state checks and the input checks that a plain model runs before its own prediction or
 * training code. A model starts uninitialised, and markInit lets it pass to the initialised state
 * once; the hyper-parameters are read through getHyperParams, which refuses before that, or
 * directly after a check. The trainable flag in them decides between fit and predict mode. predict
 * and fit compare the inputs with the metadata that the concrete model reports, then hand over to
 * predictImpl or fitImpl. The batch-dimension checks work on the same metadata, where a size of -1
 * stands for a batch size left open.
 */
#include "ai/model/PlainModel.h"

#include "ai/io/InputShapeRefusal.h"
#include "ai/profile/HeRunRequirements.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/PrintUtils.h"
#include "math/tensor/DoubleTensor.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane {

PlainModel::~PlainModel() = default;

// ---------------------------------------------------------------- state

std::string PlainModel::kindSubject() const
{
  const std::string kind = getKindName();
  // The suffix is matched with its leading space, so a kind such as "Tree model" becomes "The Tree
  // model", while a kind without that ending starts the sentence as it is.
  return kind.ends_with(" model") ? "The " + kind : kind;
}

void PlainModel::validateInit() const
{
  if (!initialized)
    throw std::runtime_error(kindSubject() + " has not been initialized yet: create it with PlainModel.create, or call "
                                             "init or init_from_files first");
}

void PlainModel::validateNotInit() const
{
  if (initialized)
    throw std::runtime_error(
        kindSubject() + " has already been initialized: a plain model is initialised once (PlainModel.create, init, "
                        "init_from_files or a load); for other weights, make a new one with PlainModel.create");
}

void PlainModel::markInit()
{
  // Checked before the flag is set, so a second initialisation throws and leaves the model
  // initialised.
  validateNotInit();
  initialized = true;
}

const PlainModelHyperParams& PlainModel::getHyperParams() const
{
  // The mode and verbosity queries go through here, so on an uninitialised model they, and the two
  // mode checks built on them, throw the "not initialized" error instead of reporting a default
  // mode.
  validateInit();
  return hyperParams;
}

bool PlainModel::isFitMode() const { return getHyperParams().trainable; }

bool PlainModel::isVerbose() const { return getHyperParams().verbose; }

void PlainModel::setPredictMode()
{
  validateInit();
  // From here on fit is refused by validateFitMode; no method here sets the flag back to true.
  hyperParams.trainable = false;
}

void PlainModel::validateFitMode() const
{
  if (!isFitMode())
    throw std::runtime_error(
        kindSubject() + " cannot perform fit-related operations at it is in predict mode. To create a model in fit "
                        "mode, set the \"trainable\" flag to \"true\" in the PlainModelHyperParams object.");
}

void PlainModel::validatePredictMode() const
{
  if (isFitMode())
    throw std::runtime_error(
        kindSubject() + " cannot perform predict-related operations at it is in fit mode. To create a model in "
                        "predict mode, set the \"trainable\" flag to \"false\" in the PlainModelHyperParams object.");
}

// Default for a kind without weights to compare: it throws whatever the arguments are, so a kind
// that has weights must supply its own.
void PlainModel::compareWeights(const PlainModel& other, bool verbose, double eps) const
{
  throw std::runtime_error("PlainModel.compare_weights: this " + getKindName() +
                           " has no trained weights to compare; the anti-money-laundering and neural-network models "
                           "do. Compare the predictions of the two models instead.");
}

void PlainModel::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  // Comes before the initialisation check, so a silent call returns quietly even on an
  // uninitialised model.
  if (verbosity == VERBOSITY_NONE)
    return;
  // An uninitialised model has no mode to show: refused before anything is printed.
  validateInit();
  // The mode and the settings that set it, by the names the Python module gives them.
  const auto pythonBool = [](bool value) { return value ? "True" : "False"; };
  PrintUtils::printTitle(out, "Plain model", title);
  out << " in " << (isFitMode() ? "fit" : "predict") << " mode (trainable=" << pythonBool(isFitMode())
      << ", verbose=" << pythonBool(isVerbose()) << ")" << std::endl;
}

// ---------------------------------------------------------------- use

namespace {

// inputShapes returns the shapes of the inputs of a call.
std::vector<std::vector<int>> inputShapes(const PlainModel::Tensors& inputs)
{
  std::vector<std::vector<int>> res;
  res.reserve(inputs.size());
  // Each pointer is dereferenced, so the inputs must hold no null tensor.
  for (const auto& t : inputs)
    res.push_back(t->getShape());
  return res;
}

} // namespace

void PlainModel::validateInputs(const Tensors& inputs) const
{
  validateInit();
  const std::vector<PlainTensorMetadata> metadata = getInputsPlainTensorMetadata();
  // A trainable model describes its samples and their labels, and predict takes both.
  if (isFitMode() && metadata.size() == 2 && inputs.size() != 2)
    throw std::runtime_error("PlainModel.predict: the model requires 2 input(s), " + std::to_string(inputs.size()) +
                             " input(s) given: a model created with trainable True takes [x, y], the samples and "
                             "their labels, as fit does" +
                             getPredictAfterFitAdvice());
  // The count is checked before the shapes, which are matched against the metadata of the inputs.
  InputShapeRefusal::requireNumInputs("PlainModel.predict", inputs.size(), metadata.size());
  if (inputs.empty())
    return;
  InputShapeRefusal::checkInputShapes("PlainModel.predict", inputShapes(inputs), metadata, isFitMode());
}

std::optional<int> PlainModel::getInputsBatchDim() const
{
  validateInit();
  const std::vector<PlainTensorMetadata> metadata = getInputsPlainTensorMetadata();
  // The inputs must agree on one batch dimension, since the first one's answer stands for the
  // whole model. A model that reports no inputs fails in at(0) below.
  for (std::size_t i = 1; i < metadata.size(); ++i)
    always_assert(metadata.at(i).getBatchDim() == metadata.at(0).getBatchDim());
  return metadata.at(0).getBatchDim();
}

PlainModel::Tensors PlainModel::predict(const Tensors& inputs) const
{
  // The mode is not refused here: a trainable model may predict too, with the inputs it takes in
  // fit.
  validateInputs(inputs);
  return predictImpl(inputs);
}

void PlainModel::fit(const Tensors& inputs)
{
  validateFitMode();
  // Zero epochs is accepted: the inputs are still checked, but fitImpl is never called.
  const int epochs = hyperParams.fitHyperParams.numberOfEpochs;
  if (epochs < 0)
    throw std::invalid_argument("PlainModel.fit: the number of epochs must not be negative, " + std::to_string(epochs) +
                                " given");
  // The shape refusals name the call and the input: fit takes several inputs (samples and labels).
  validateInit();
  const std::vector<PlainTensorMetadata> metadata = getInputsPlainTensorMetadata();
  if (metadata.size() == 2)
    InputShapeRefusal::requireSamplesAndLabels("PlainModel.fit", inputs.size());
  InputShapeRefusal::requireNumInputs("PlainModel.fit", inputs.size(), metadata.size());
  InputShapeRefusal::checkInputShapes("PlainModel.fit", inputShapes(inputs), metadata, true);
  // Every epoch passes the same complete tensors to fitImpl, so 3 epochs mean 3 calls; any split
  // into batches is left to fitImpl.
  for (int epoch = 0; epoch < epochs; ++epoch)
    fitImpl(inputs);
}

// Default for a kind that does not train. It is reached from fit only after the mode, count and
// shape checks have passed, so their errors come first.
void PlainModel::fitImpl(const Tensors& inputs)
{
  throw std::runtime_error("PlainModel.fit: this " + getKindName() +
                           " does not train; the anti-money-laundering, logistic- and linear-regression and "
                           "neural-network models do. Train it elsewhere and create it with trainable False to "
                           "predict.");
}

void PlainModel::validateBatchDim() const
{
  validateInit();
  const std::optional<int> batchDim = getInputsBatchDim();
  const PlainModelHyperParams& hp = hyperParams;
  // Both a fixed batch size and a fit batch size need a batch dimension to apply to. Without
  // either, the loop below only validates each input's metadata.
  if (!batchDim.has_value()) {
    if (hp.modelSpecifiedFixedBatchSize)
      throw std::runtime_error(kindSubject() +
                               " cannot be set with a fixed batch size, no batch dimension exists for the model");
    if (hp.fitHyperParams.fitBatchSize.has_value())
      throw std::runtime_error(kindSubject() +
                               " cannot be set with a fit batch size, no batch dimension exists for the model");
  }
  for (const PlainTensorMetadata& m : getInputsPlainTensorMetadata()) {
    m.validate();
    if (m.getBatchDim() != batchDim)
      throw std::runtime_error(kindSubject() + ": its inputs disagree on the batch dimension");
    if (!batchDim.has_value())
      continue;
    const std::vector<int>& shape = m.getShape();
    const int n = shape.at(*batchDim);
    const std::string shapeText = vectorToString(shape, false, true);
    // The flag and the shape must tell the same story. With batch dimension 0, [-1, 4] passes only
    // when the fixed-size flag is off, and [32, 4] only when it is on.
    if (hp.modelSpecifiedFixedBatchSize && n == -1)
      throw std::runtime_error(kindSubject() + " defines input shape of " + shapeText +
                               " with dimension of size -1 marking a dynamic batch dimension, cannot set "
                               "model-specified fixed batch size");
    if (!hp.modelSpecifiedFixedBatchSize && n != -1)
      throw std::runtime_error(kindSubject() + " defines a dynamic batch dimension " + std::to_string(*batchDim) +
                               " but the input shape " + shapeText +
                               " specifies a specific size for this dimension. Should be -1");
  }
}

std::optional<int> PlainModel::getRequirementForFixedBatchSize() const
{
  validateInit();
  // Must run before the size is read: with the fixed-size flag on, it rules out a missing batch
  // dimension and a size of -1, so the value returned is a real size, such as 32 for [32, 4].
  validateBatchDim();
  if (!hyperParams.modelSpecifiedFixedBatchSize)
    return std::nullopt;
  const std::optional<int> batchDim = getInputsBatchDim();
  always_assert(batchDim.has_value());
  return getInputsPlainTensorMetadata().at(0).getShape().at(*batchDim);
}

// The default answers from the run requirements alone and ignores the context.
std::string PlainModel::getUnofferedPrecisionsText(const HeRunRequirements& runReq, const HeContext& /*option*/) const
{
  return runReq.getUnofferedPrecisionsText();
}

} // namespace orvane
