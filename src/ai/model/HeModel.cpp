/*
 * Keeps the state that encrypted models share, guards access to it and supplies defaults for
 * operations a model family may lack. Two flags tell whether a model is ready for regular
 * execution or as a circuit; markInit and markCircuitInit raise one when both are clear, and the
 * accessors here pass a guard on them before they hand out the profile, mode or hyper-parameters.
 * Where a default cannot do the work, it throws a message that points to what to use instead. The
 * memory estimate runs in two steps, tile counts first and then their price on a simulated
 * context.
 */
#include "ai/model/HeModel.h"

#include "ai/io/ModelIoEncoder.h"
#include "ai/io/ModelIoEncoderImpl.h"
#include "ai/model/PlainModel.h"
#include "circuit/cache/CtxtCacheMem.h"
#include "circuit/schedule/Schedule.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/SaveableHeader.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/EncryptedData.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace orvane {
namespace {

// The encrypted models that train, and those that hand out their encrypted weights, as Python
// names them: the refusals of the other models point to them.
constexpr const char* TRAINING_HE_MODELS = "Aml, Arima, LogisticRegression and NeuralNet";
constexpr const char* INTERNALS_HE_MODELS = "Aml and LogisticRegression";

} // namespace

// he is the pointer the methods read through, while heOwner holds a share of the context so that
// it lives as long as the model. The schedule is created at once because getCircuit dereferences
// it without a null test.
HeModel::HeModel(const HeContext& heVal)
    : he(&heVal), heOwner(heVal.getSharedOwner()), schedule(std::make_unique<circuit::Schedule>()),
      ctxtCache(std::make_shared<circuit::CtxtCacheMem>(heVal))
{}

// ctxtCache stays null here, since a cache is built on a context; resetBaseState keeps to the same
// rule.
HeModel::HeModel() : he(nullptr), schedule(std::make_unique<circuit::Schedule>()) {}

// Defined here because the header only forward-declares Schedule, and unique_ptr needs the
// complete type to delete it.
HeModel::~HeModel() = default;

int HeModel::getContextId() const { return getHeContext().getContextId(); }

const HeContext& HeModel::getHeContext() const
{
  validateHeContext();
  return *he;
}

// Leaves he, heOwner and createdHeContext alone, so a later initialisation runs on the same
// context. The schedule and cache are replaced, not emptied, which drops whatever a failed attempt
// put in them. A new base field needs its default here too, or a failed attempt would leak into
// the next one.
void HeModel::resetBaseState()
{
  profile = HeProfile();
  mode = ModelMode();
  initialized = false;
  circuitInitialized = false;
  fitMode = false;
  hyperParams = PlainModelHyperParams();
  canSwitchBetweenPredictFitModes = false;
  requirementForFixedBatchSize.reset();
  schedule = std::make_unique<circuit::Schedule>();
  ctxtCache = he != nullptr ? std::make_shared<circuit::CtxtCacheMem>(*he) : nullptr;
  ioEncoder.reset();
  runner.reset();
  inputsHeTensorMetadata.clear();
  outputsHeTensorMetadata.clear();
  inputsPlainTensorMetadata.clear();
}

void HeModel::requireOwnContext(const HeContext& other) const { requireSameContext(getHeContext(), other); }

// ---------------------------------------------------------------- guards

void HeModel::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "HeModel", title);
  out << (title.empty() ? ": " : " ") << SaveableHeader::describeKind(getClassNameImpl());
  // isFitMode throws when neither flag is set, so it is reached only after this test.
  if (initialized)
    out << " in " << (isFitMode() ? "fit" : "predict") << " mode";
  else
    out << ", not encrypted yet (encode_encrypt fills it)";
  if (he != nullptr)
    out << ", on a " << he->getContextFileHeaderCode() << " context of " << he->slotCount() << " slots";
  out << std::endl;
}

void HeModel::validateHeContext() const
{
  if (he == nullptr)
    throw std::runtime_error(getClassNameImpl() +
                             " has no HE context: construct it on a context, or initialise it with a one-call encode "
                             "or encode_encrypt form, which creates one");
}

void HeModel::validateNotInit() const
{
  if (initialized || circuitInitialized)
    throw std::runtime_error(getClassNameImpl() +
                             " has already been initialized: a model is initialised once, by encode, encode_encrypt "
                             "or a load; to initialise another, use a new HeModel (PlainModel.get_empty_he_model)");
}

void HeModel::validateInit() const
{
  if (initialized)
    return;
  // A circuit model is initialised, just not for this operation, so it gets its own message
  // instead of advice to call encode.
  if (circuitInitialized)
    throw std::runtime_error(
        "An operation not yet supported when applying circuit optimization was invoked for " + getClassNameImpl() +
        ". Consider either avoiding the operation, or avoid setting a circuit optimization requirement in the HE run "
        "requirements.");
  throw std::runtime_error(getClassNameImpl() +
                           " has not been initialized yet. Initialization is done by calling encode or encode_encrypt "
                           "methods.");
}

void HeModel::validateCircuitInit() const
{
  if (!circuitInitialized)
    throw std::runtime_error(getClassNameImpl() +
                             " with circuit optimization has not been initialized yet. Initialization is done by "
                             "calling encode or encode_encrypt methods.");
}

void HeModel::validateAnyInit() const
{
  if (!initialized && !circuitInitialized)
    throw std::runtime_error(
        getClassNameImpl() +
        " has not been initialized yet. Initialization is done by calling encode or encode_encrypt "
        "methods.");
}

void HeModel::validateFitMode() const
{
  // Must come first: fitMode starts as false, so an uninitialised model would otherwise be told it
  // is in predict mode.
  validateAnyInit();
  if (!fitMode)
    throw std::runtime_error(
        getClassNameImpl() +
        " cannot perform fit-related operations at it is in predict mode. To initialize a model in "
        "fit mode, when creating a plain model, set the \"trainable\" flag to \"true\" in the "
        "PlainModelHyperParams object.");
}

void HeModel::validatePredictMode() const
{
  // Without this guard an uninitialised model would pass, because its fitMode is false.
  validateAnyInit();
  if (fitMode)
    throw std::runtime_error(
        getClassNameImpl() +
        " cannot perform predict-related operations at it is in fit mode. To initialize a model in "
        "predict mode, when creating a plain model, set the \"trainable\" flag to \"false\" in the "
        "PlainModelHyperParams object." +
        getPredictAfterFitAdvice());
}

std::string HeModel::getPredictAfterFitAdvice() const { return ""; }

// The flag goes up at the start of the common initialisation, not at its end, so the guarded
// accessors already work while the model is being built. A failure after that point has to clear
// it again.
void HeModel::markInit()
{
  validateNotInit();
  initialized = true;
}

void HeModel::markCircuitInit()
{
  validateNotInit();
  circuitInitialized = true;
}

// Clears the flags alone; the profile, metadata and cache stay until resetBaseState replaces them.
void HeModel::markNotInit()
{
  initialized = false;
  circuitInitialized = false;
}

// ---------------------------------------------------------------- accessors

const HeProfile& HeModel::getProfile() const
{
  validateAnyInit();
  return profile;
}

const ModelMode& HeModel::getMode() const
{
  validateAnyInit();
  return mode;
}

int HeModel::getBaseChainIndex() const { return getProfile().getBaseChainIndex(); }

bool HeModel::isFitMode() const
{
  validateAnyInit();
  return fitMode;
}

bool HeModel::isVerbose() const
{
  validateAnyInit();
  return hyperParams.verbose;
}

const FitHyperParams& HeModel::getFitHyperParams() const
{
  validateAnyInit();
  return hyperParams.fitHyperParams;
}

bool HeModel::getIsEncryptedMode() const { return getProfile().getIsModelEncrypted(); }

// Reports what the profile asks for, not the circuitInitialized flag; getIoEncoderImpl tests the
// flag as well when this setting is on.
bool HeModel::getIsCircuitOptimization() const { return getProfile().getCircuitOptimization(); }

const circuit::Circuit& HeModel::getCircuit() const
{
  // The reference returned below points into the schedule, so it dangles once resetBaseState puts
  // a new one in place.
  validateCircuitInit();
  return schedule->circuit;
}

// ---------------------------------------------------------------- defaults of the virtual operations

bool HeModel::supportsLazyMode() const { return false; }

void HeModel::validateLazyMode(LazyMode mode) const
{
  // No initialisation guard runs in this method, so a mode can be refused before any weights are
  // built.
  if (mode == NONE || supportsLazyMode())
    return;
  throw std::invalid_argument(getClassNameImpl() + " takes no lazy mode (" +
                              (mode == LAZY_LOADING ? "lazy loading" : "lazy encoding") +
                              " was asked): lazy encoding and lazy loading of the weights apply to neural networks "
                              "only; set the lazy mode to NONE in the run requirements (set_lazy_mode(LazyMode.NONE))");
}

int64_t HeModel::getEstimatedModelMemoryUsageBytes() const
{
  return getEstimatedTilesMemoryUsageBytes(getTileCounts());
}

ModelTileCounts HeModel::getTileCounts() const
{
  validateInit();
  validateAnyInit();
  if (profile.getLazyMode() != NONE)
    throw std::runtime_error("Internal error: " + getClassNameImpl() +
                             ".get_estimated_model_memory_usage_bytes was called in not-none lazy mode.");
  // An encrypted model's tiles are ciphertexts, none of them compact.
  return {getUsedTiles(), profile.getIsModelEncrypted() ? std::map<int32_t, int32_t>() : getUsedConstantTiles()};
}

// Prices each chain index apart. With an offset of 2, 10 plaintext tiles at index 7, of which 4
// are constant, are looked up as index 5: 6 at the PTILE rate plus 4 at the PTILE_CONSTANT rate.
// If the measures have no constant size there, all 10 are charged at the PTILE rate.
int64_t HeModel::getEstimatedTilesMemoryUsageBytes(const ModelTileCounts& tiles) const
{
  const std::map<std::string, long long> measures = he->getEstimatedMeasures();
  const int offset = dynamic_cast<const EmptyContext&>(*he).getChainIndexOffset();
  const RunStats::ObjectType kind = profile.getIsModelEncrypted() ? RunStats::CTILE : RunStats::PTILE;
  int64_t total = 0;
  for (const auto& [chainIndex, count] : tiles.used) {
    const int ci = chainIndex - offset;
    const auto found = tiles.constant.find(chainIndex);
    // Stays 0 unless the measures have a constant size, so those tiles fall back to the full rate;
    // the min below keeps count - compact from going negative.
    int32_t compact = 0;
    if (found != tiles.constant.end() &&
        measures.count(RunStats::getSizeKey(RunStats::PTILE_CONSTANT, ci, he->slotCount())) != 0)
      compact = std::min(found->second, count);
    total += RunStats::getObjectMemory(measures, kind, ci, he->slotCount()) * (count - compact);
    if (compact > 0)
      total += RunStats::getObjectSize(measures, RunStats::PTILE_CONSTANT, ci, he->slotCount()) * compact;
  }
  return total;
}

std::map<int32_t, int32_t> HeModel::getUsedConstantTiles() const { return {}; }

std::shared_ptr<ModelIoEncoderImpl> HeModel::createIoEncoderImpl() const
{
  return std::make_shared<ModelIoEncoderImpl>(*this);
}

std::shared_ptr<PlainModel> HeModel::decryptDecode() const
{
  throw std::runtime_error(getClassNameImpl() +
                           ".decrypt_decode: this model only predicts and holds no trained weights to decrypt: read "
                           "its predictions with ModelIoEncoder.decrypt_decode_output. The models that train (" +
                           TRAINING_HE_MODELS + ") decrypt into a plain model with decrypt_decode.");
}

std::shared_ptr<EncryptedData> HeModel::getEncryptedInternals() const
{
  throw std::runtime_error(getClassNameImpl() +
                           ".get_encrypted_internals: this model holds no encrypted weights to "
                           "hand out; " +
                           INTERNALS_HE_MODELS +
                           " do. Decrypt a trained model with decrypt_decode, or read predictions with "
                           "ModelIoEncoder.decrypt_decode_output.");
}

std::shared_ptr<PlainModel> HeModel::getPlainModelFromDecodedInternals(const Tensors& internals) const
{
  throw std::runtime_error(getClassNameImpl() +
                           ".get_plain_model_from_decoded_internals: this model has no encrypted weights to rebuild "
                           "a plain model from; " +
                           INTERNALS_HE_MODELS +
                           " do, from what their get_encrypted_internals gives. Decrypt a trained model with "
                           "decrypt_decode instead.");
}

void HeModel::switchToPredictMode()
{
  throw std::runtime_error("switch_to_predict_mode: this model has no training mode to leave; it already predicts, "
                           "so no switch is needed.");
}

// The list form of fit checks no mode, so this throw is what stops a training step on a model that
// only predicts.
void HeModel::fitImpl(const CTensors& inputs)
{
  throw std::runtime_error(getClassNameImpl() + ".fit: this model does not train; " + TRAINING_HE_MODELS +
                           " do. Train it elsewhere and create its plain model with trainable False to predict.");
}

void HeModel::fitBatchEnd() {}

void HeModel::fitEnd() {}

// Returning accepts the data; an override refuses by throwing, which comes before the first step,
// while the weights are still unchanged.
void HeModel::validateFitData(const EncryptedData& /*inputs*/) const {}

void HeModel::validatePredictData(const EncryptedData& /*inputs*/) const {}

// ---------------------------------------------------------------- encoders and data

std::shared_ptr<ModelIoEncoderImpl> HeModel::getIoEncoderImpl() const
{
  validateHeContext();
  validateAnyInit();
  // In circuit mode the encoder prepared with the circuit is reused; otherwise each call builds a
  // new one.
  if (profile.getCircuitOptimization()) {
    validateCircuitInit();
    // The encoder is dereferenced next, and it is null after construction or a reset.
    always_assert(ioEncoder != nullptr);
    return ioEncoder->getImpl();
  }
  return createIoEncoderImpl();
}

ModelIoEncoder HeModel::createModelIoEncoder() const { return ModelIoEncoder(*this); }

std::shared_ptr<EncryptedData> HeModel::loadEncryptedData(std::istream& in) const
{
  // The qualified name is needed: inside the class, the plain name finds this one-argument member
  // and hides the free function that takes a context. A model without a context is refused by
  // getHeContext first.
  return orvane::loadEncryptedData(getHeContext(), in);
}

std::shared_ptr<EncryptedData> HeModel::loadEncryptedDataFromFile(const std::string& path) const
{
  return orvane::loadEncryptedDataFromFile(getHeContext(), path);
}

} // namespace orvane
