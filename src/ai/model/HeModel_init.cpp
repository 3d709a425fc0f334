// Initialising an HE model: the two entry points, the common sequence and the check of the context
// against the profile.

#include "ai/model/HeModel.h"

#include "ai/model/PlainModel.h"
#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"

#include <iostream>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// heModelSecondInitError is validateNotInit's refusal with the call that met it.
std::runtime_error heModelSecondInitError(const std::string& cls, const char* call)
{
  // Returned rather than thrown, so each entry point writes its own throw and passes the call name
  // that appears in the message.
  return std::runtime_error(cls + " has already been initialized (" + call +
                            "): a model is initialised once, by encode, encode_encrypt or a load; to initialise "
                            "another, use a new HeModel (PlainModel.get_empty_he_model)");
}

} // namespace

// Builds the context from the profile's context name and config requirement, the same two parts of
// a profile that checkContextAgainst compares a context with.
std::shared_ptr<HeContext> HeModel::createContext(const HeProfile& profile)
{
  return HeContext::create(profile.getContextName(), profile.getHeConfigRequirement());
}

// Both entry points end in initRegularOrCircuit with the same arguments, so the profile's
// encrypted flag is all that tells the later steps whether the weights are to be encrypted.
// Checking the flag here keeps a caller who asked for plain weights from getting encrypted ones,
// or the reverse.
void HeModel::encode(const PlainModel& plain, const HeProfile& profile, const Tensors& inputs)
{
  if (profile.getIsModelEncrypted())
    throw std::runtime_error(getClassNameImpl() +
                             ".encode was called with a profile that indicates an encrypted model. Either call "
                             "\"encode_encrypt\", or set non-encrypted model when defining the HE run requirements.");
  // This must come before initRegularOrCircuit: its catch block resets the base state, so a second
  // call that failed in there would wipe a model that already works.
  if (initialized || circuitInitialized)
    throw heModelSecondInitError(getClassNameImpl(), "HeModel.encode");
  initRegularOrCircuit(plain, profile, inputs);
}

// The mirror of encode: it accepts only a profile whose encrypted flag is set, then runs the same
// sequence.
void HeModel::encodeEncrypt(const PlainModel& plain, const HeProfile& profile, const Tensors& inputs)
{
  if (!profile.getIsModelEncrypted())
    throw std::runtime_error(getClassNameImpl() +
                             ".encode_encrypt was called with a profile that indicates a non-encrypted model. Either "
                             "call \"encode\", or set encrypted model when defining the HE run requirements.");
  if (initialized || circuitInitialized)
    throw heModelSecondInitError(getClassNameImpl(), "HeModel.encode_encrypt");
  initRegularOrCircuit(plain, profile, inputs);
}

// The order of steps matters. The model is marked first because initModelMode and validateContext
// require a marked model; the profile is stored before the input metadata and mode are derived
// from it; and the settings are checked before init or initCircuit starts the model's own work.
void HeModel::initRegularOrCircuit(const PlainModel& plain, const HeProfile& newProfile, const Tensors& inputs)
{
  // Outside the try block, so a model without a usable context is refused before any of its state
  // changes.
  validateHeContext();
  // Read from the argument, since the profile member is not assigned until later in the sequence.
  const bool circuit = newProfile.getCircuitOptimization();
  if (circuit)
    markCircuitInit();
  else
    markInit();

  // From here on a failure returns the model to uninitialised: no guard may pass on a model
  // whose initialisation stopped half-way.
  try {
    plain.validateInit();
    fitMode = plain.isFitMode();
    hyperParams = plain.getHyperParams();
    profile = newProfile;
    initInputsHeTensorMetadata(plain);
    // A predicting model starts with one output whose batch dimension is 0. In fit mode the output
    // list is not set at this point.
    if (!fitMode) {
      HeTensorMetadata output;
      output.plainTensorMetadata.setBatchDim(0);
      outputsHeTensorMetadata = {output};
    }
    initModelMode(plain);
    requirementForFixedBatchSize = plain.getRequirementForFixedBatchSize();
    // Needs the mode that initModelMode has just chosen.
    validateBatchDimInfo(plain);
    // Public functions are checked but the device is not, so initialising on another device than
    // the profile's prints no warning here.
    validateContext(true, false);
    // Fitting is accepted only with encrypted weights, so a fit-mode plain model given to encode
    // always ends here or at an earlier check.
    if (fitMode && !profile.getIsModelEncrypted())
      throw std::runtime_error("Trainable mode is supported only if the model is in encrypted mode. Set encrypted "
                               "model when defining the HE run requirements.");
    // First the model says whether it takes this lazy mode at all; the two checks after it cover
    // combinations of the mode with other profile settings.
    validateLazyMode(profile.getLazyMode());
    if (profile.getLazyMode() == LAZY_ENCODING && profile.getIsModelEncrypted())
      throw std::runtime_error("Lazy encoding of the model weights is only supported for a model with non-encrypted "
                               "weights. When defining the HE run requirements, either turn off lazy encoding, or set "
                               "a non-encrypted model.");
    // Only an empty path is refused here; whether the directory exists or can be written is not
    // tested.
    if (profile.getLazyMode() == LAZY_LOADING && profile.getLazyLoadDir().empty())
      throw std::runtime_error(
          "Lazy loading of the model weights requires specifying a path in disk to write the objects in.");
    // The circuit path wraps initCircuit in runCircuitStep, while the regular path calls init
    // directly and also hands it the stored profile.
    if (circuit)
      runCircuitStep("Initializing ", [&] { initCircuit(plain, inputs); });
    else
      init(plain, profile, inputs);
    // Runs after init or initCircuit, so it works on the input metadata as those calls left it.
    for (HeTensorMetadata& m : inputsHeTensorMetadata)
      m.fillOrigSizesFromPlain();
  } catch (...) {
    resetBaseState();
    // The original exception goes on to the caller unchanged, after the reset.
    throw;
  }
}

// Gives each plain input an HE counterpart with the profile's tile layout and one common chain
// index. It reads the profile member, which must therefore be set before the call.
void HeModel::initInputsHeTensorMetadata(const PlainModel& plain)
{
  inputsPlainTensorMetadata = plain.getInputsPlainTensorMetadata();
  // With a bootstrappable configuration the inputs start at the context's minimum chain index for
  // bootstrapping; otherwise they start at the base chain index stored in the profile.
  const int chainIndex = profile.getHeConfigRequirement().bootstrappable ? he->getMinChainIndexForBootstrapping()
                                                                         : profile.getBaseChainIndex();
  // Filled as a local list and moved in at the end, so the member never holds a partly filled
  // list.
  std::vector<HeTensorMetadata> metadata(inputsPlainTensorMetadata.size());
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    metadata[i].plainTensorMetadata = inputsPlainTensorMetadata[i];
    metadata[i].ttShape = profile.getTileLayout();
    metadata[i].chainIndex = chainIndex;
  }
  inputsHeTensorMetadata = std::move(metadata);
}

// Looks up the profile's mode name among the modes this model offers for the plain model. The
// first candidate with that name decides: it is either taken or refused for its number of tile
// dimensions, and later candidates are not tried.
void HeModel::initModelMode(const PlainModel& plain)
{
  validateAnyInit();
  const std::string fix =
      ": the profile was compiled for another model; give the profile that HeModel.compile returned for this plain "
      "model";
  for (const ModelMode& candidate : getModelModes(plain))
    if (candidate.name == profile.getModeName()) {
      // Several kinds share a mode name; a layout of another order than the mode's was compiled
      // for one of the others.
      const int order = profile.getTileLayout().getNumDims();
      // For example, a profile with a 3-dimensional tile layout and a mode whose tileDims is 4 is
      // refused, even though the names agree.
      if (order != candidate.tileDims)
        throw std::invalid_argument("A " + std::to_string(candidate.tileDims) +
                                    "-dimensional shape is expected, while the received shape has " +
                                    std::to_string(order) +
                                    " dimensions. The tile layout of the HE profile does not "
                                    "fit " +
                                    getClassNameImpl() + " in mode " + candidate.name + fix);
      mode = candidate;
      return;
    }
  // Reached when no candidate has the profile's mode name. The longer advice is added only when
  // the profile was compiled for fitting and the plain model is not in fit mode.
  throw std::runtime_error(
      getClassNameImpl() + " encountered an unknown mode " + profile.getModeName() + " in the HE profile" + fix +
      (plain.isFitMode() || !profile.getFitMode() ? std::string()
                                                  : std::string(". A profile compiled for fitting does not predict: "
                                                                "compile this plain model for predicting "
                                                                "(profile = HeModel.compile(plain, requirements)), "
                                                                "then encode_encrypt(plain, profile)")));
}

// Mode and plain model must agree on batching. A mode with a batch dimension needs one in the
// plain model too. A mode without one accepts a plain model that has none, or whose batch size is
// fixed at 1; a fixed size of 8 with a batch dimension fails the assertion.
void HeModel::validateBatchDimInfo(const PlainModel& plain) const
{
  if (mode.hasInputsBatchDim()) {
    always_assert(getMode().getInputsBatchDim().has_value());
    always_assert(plain.getInputsBatchDim().has_value());
  } else {
    always_assert(!plain.getInputsBatchDim().has_value() || (plain.getRequirementForFixedBatchSize().has_value() &&
                                                             *plain.getRequirementForFixedBatchSize() == 1));
  }
}

void HeModel::validateContext(bool checkPublicFunctions, bool checkDevice) const
{
  validateHeContext();
  validateAnyInit();
  checkContextAgainst(profile, checkPublicFunctions, checkDevice);
}

// Compares the context with the given profile and throws at the first difference, so the message
// names one mismatch even when there are several. The device comparison at the end is the
// exception: it only prints a warning.
void HeModel::checkContextAgainst(const HeProfile& against, bool checkPublicFunctions, bool checkDevice) const
{
  if (!he->isInitialized())
    throw std::runtime_error("HE model was constructed with an uninitialized HE context");
  const HeTraits& traits = he->getTraits();
  // Such contexts are excused from the context name and security level comparisons only; chain
  // index, slot count and bootstrapping settings must still match.
  const bool simulation =
      traits.getIsMockup() || traits.getIsDebugEmpty() || traits.getIsDebug() || traits.getIsCircuit();
  const HeConfigRequirement& req = against.getHeConfigRequirement();
  const auto mismatch = [&](const std::string& detail) {
    throw std::runtime_error("When building " + getClassNameImpl() +
                             " model, received HE context that does not match the HE profile: " + detail +
                             ". Be sure to provide HE context that was either initialized using the HE profile, or "
                             "that was already initialized before calling \"compile\" with its HE config requirement "
                             "provided as an explicit HE config requirement in the HE run requirements. This "
                             "context was not made from this profile: make it with HeModel.create_context(profile), "
                             "and the model on it (plain.get_empty_he_model(he)).");
  };

  if (!simulation && he->getContextFileHeaderCode() != against.getContextName())
    mismatch("expecting " + against.getContextName() + ", given " + he->getContextFileHeaderCode());
  // Equality is required, not just enough depth: with a multiplication depth of 12, a context
  // whose top chain index is 13 is refused just as one with 11 is.
  if (he->getTopChainIndex() != req.multiplicationDepth)
    mismatch("expecting top chain index of " + std::to_string(req.multiplicationDepth) + ", given " +
             std::to_string(he->getTopChainIndex()));
  if (he->slotCount() != req.numSlots)
    mismatch("expecting " + std::to_string(req.numSlots) + " slots, given " + std::to_string(he->slotCount()));
  if (!simulation && he->getSecurityLevel() != req.securityLevel)
    mismatch("expecting security level of " + std::to_string(req.securityLevel) + ", given " +
             std::to_string(he->getSecurityLevel()));
  if (he->getBootstrappable() != req.bootstrappable)
    mismatch("bootstrappable flag mismatch");
  if (he->getAutomaticBootstrapping() != req.automaticBootstrapping)
    mismatch("automatic bootstrapping flag mismatch");
  // The two bootstrappable flags are already known to be equal here. The configs are compared only
  // when bootstrapping is on, and a requirement without a config then counts as a mismatch.
  if (he->getBootstrappable() && !(req.bootstrapConfig.has_value() && he->getBootstrapConfig() == *req.bootstrapConfig))
    mismatch("bootstrap config mismatch");
  if (checkPublicFunctions) {
    // A context saved with fewer keys than the profile asks for (save_to_file given a
    // PublicFunctions) loads; the model names the keys it lacks and how to save them.
    const std::string missing = req.publicFunctions.keysMissingFrom(he->getPublicFunctions(), he->slotCount());
    if (!missing.empty())
      throw std::runtime_error(
          "This " + getClassNameImpl() + " model needs " + missing +
          ", which the HE context does not hold: the context was saved (or created) without these keys. "
          "Save "
          "the client's context with the keys the model needs: he.save_to_file(path) saves all "
          "its keys, and a PublicFunctions given to save_to_file must ask for these too; then "
          "load that context here");
    // Reached when no key is reported missing, yet the two sets of public functions still differ.
    if (!(he->getPublicFunctions() == req.publicFunctions))
      mismatch("public functions mismatch");
  }

  // A different device or hybrid policy affects speed, according to the message, so the check lets
  // the model go on.
  if (checkDevice && (he->getDefaultDevice().first != against.getOptimizedDevice() ||
                      he->getHybridDeviceUtilization() != against.getHybridDeviceUtilization())) {
    const auto flag = [](bool v) { return v ? "true" : "false"; };
    std::cout << "WARNING: this " << getClassNameImpl() << " model was optimized to run with a device type ("
              << static_cast<int>(against.getOptimizedDevice())
              << ") and utilization policy (hybrid: " << flag(against.getHybridDeviceUtilization())
              << ") different than the device type (" << static_cast<int>(he->getDefaultDevice().first)
              << ") and utilization policy (hybrid: " << flag(he->getHybridDeviceUtilization())
              << ") currently used, which may result with non-optimized performance. Consider running with the device "
                 "type and utilization policy this model was optimized for, or build a new model that is optimized "
                 "for the currently-used device type and utilization policy, by specifying the desired optimized "
                 "device and utilization policy in the HE run requirements."
              << std::endl;
  }
}

} // namespace orvane
