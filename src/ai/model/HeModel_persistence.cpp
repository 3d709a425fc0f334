// The saved body that every HE model writes ahead of its own fields.

#include "ai/model/HeModel.h"

#include "ai/io/ModelIoEncoder.h"
#include "ai/metadata/MetadataListIo.h"
#include "ai/model/ModelLoaders.h"
#include "circuit/cache/CtxtCacheMem.h"
#include "circuit/schedule/Schedule.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"

#include <stdexcept>
#include <utility>

namespace orvane {

// The order of these writes is the format: loadImpl reads the same fields in the same order, so a
// change here needs the same change there.
void HeModel::saveImpl(std::ostream& stream) const
{
  validateHeContext();
  validateAnyInit();
  // Refused before the first byte is written, so the stream stays untouched.
  if (hyperParams.debugMode)
    throw std::runtime_error("HeModel.save: cannot save a model in debug mode.");
  profile.save(stream);
  mode.save(stream);
  BinIoUtils::writeBool(stream, fitMode);
  BinIoUtils::writeBool(stream, canSwitchBetweenPredictFitModes);
  hyperParams.saveBin(stream);
  saveMetadataList(stream, inputsHeTensorMetadata);
  saveMetadataList(stream, outputsHeTensorMetadata);
  saveMetadataList(stream, inputsPlainTensorMetadata);
  schedule->save(stream);
  ctxtCache->save(stream);
  // The flag tells loadImpl whether an encoder follows in the stream.
  BinIoUtils::writeBool(stream, ioEncoder != nullptr);
  if (ioEncoder)
    ioEncoder->save(stream);
}

// Reads what saveImpl wrote. The context must be there first, because the cache and the encoder
// are rebuilt on it.
void HeModel::loadImpl(std::istream& stream)
{
  validateHeContext();
  HeProfile loadedProfile;
  loadedProfile.load(stream);
  // Outside the try block, so refusing an already initialised model does not reset it.
  validateNotInit();

  // Everything is read into temporaries and taken together; a failure leaves the model
  // uninitialised.
  try {
    ModelMode loadedMode;
    loadedMode.load(stream);
    const bool loadedFitMode = BinIoUtils::readBool(stream);
    const bool loadedCanSwitch = BinIoUtils::readBool(stream);
    PlainModelHyperParams loadedHyperParams;
    loadedHyperParams.loadBin(stream);
    // MAX_LOADED_METADATA is passed as a limit for each list, whose length comes from the stream.
    std::vector<HeTensorMetadata> loadedInputs = loadMetadataList<HeTensorMetadata>(stream, MAX_LOADED_METADATA);
    std::vector<HeTensorMetadata> loadedOutputs = loadMetadataList<HeTensorMetadata>(stream, MAX_LOADED_METADATA);
    std::vector<PlainTensorMetadata> loadedPlain = loadMetadataList<PlainTensorMetadata>(stream, MAX_LOADED_METADATA);
    auto loadedSchedule = std::make_unique<circuit::Schedule>();
    loadedSchedule->load(stream);
    // The cache is read through the general Saveable loader, then cast to the type the model
    // needs.
    std::shared_ptr<circuit::CtxtCacheMem> loadedCache =
        castLoadedObject<circuit::CtxtCacheMem>(Saveable::load(*he, stream), "CtxtCacheMem");
    std::shared_ptr<ModelIoEncoder> loadedEncoder;
    if (BinIoUtils::readBool(stream)) {
      loadedEncoder = std::make_shared<ModelIoEncoder>(*he);
      loadedEncoder->load(stream);
    }
    // Only a circuit model carries an encoder, and it always does.
    if ((loadedEncoder != nullptr) != loadedProfile.getCircuitOptimization())
      throw std::runtime_error(
          "The saved model cannot be loaded: the saved model's input/output encoder does not match its "
          "profile's circuit optimization setting");

    profile = std::move(loadedProfile);
    mode = std::move(loadedMode);
    fitMode = loadedFitMode;
    canSwitchBetweenPredictFitModes = loadedCanSwitch;
    hyperParams = std::move(loadedHyperParams);
    inputsHeTensorMetadata = std::move(loadedInputs);
    outputsHeTensorMetadata = std::move(loadedOutputs);
    inputsPlainTensorMetadata = std::move(loadedPlain);
    schedule = std::move(loadedSchedule);
    ctxtCache = std::move(loadedCache);
    ioEncoder = std::move(loadedEncoder);
    // This value is not part of the saved body, so a loaded model has none.
    requirementForFixedBatchSize.reset();
    // The mark must precede validateContext, which requires an initialised model.
    if (profile.getCircuitOptimization())
      markCircuitInit();
    else
      markInit();
    // The encoder and the other members are in place before the runner is set up.
    if (ioEncoder)
      initCircuitRunner();
    // Neither public functions nor the device are compared on load. A mismatch in the rest still
    // reaches the catch block, which undoes the assignments' initialised state.
    validateContext(false, false);
  } catch (...) {
    resetBaseState();
    throw;
  }
}

std::streamoff HeModel::load(std::istream& stream)
{
  validateHeContext();
  // Taken before loading, since a load that fails later may already have marked the model. A model
  // that was initialised beforehand is refused by loadImpl and keeps its state.
  const bool wasInitialized = initialized || circuitInitialized;
  try {
    return Saveable::load(stream);
  } catch (...) {
    // A subclass body that failed after the base body leaves nothing initialised either.
    if (!wasInitialized)
      resetBaseState();
    throw;
  }
}

} // namespace orvane
