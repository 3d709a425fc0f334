// The encrypted anti-money-laundering model: construction, layouts, initialisation, the fit input
// sum and decryption. The propagation is in Aml_fit.cpp, persistence in Aml_persistence.cpp.

#include "ai/aml/Aml.h"

#include "ai/aml/AmlLayouts.h"
#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/CallName.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/EncryptedData.h"
#include "math/tile/TTEncoder.h"

#include <bit>
#include <iostream>
#include <stdexcept>
#include <utility>

namespace orvane {

namespace {

// The loader of "Aml": a model on the context, then its body.
const bool amlLoaderRegistered = Saveable::internalRegisterSaveable(
    "Aml", [](const HeContext& he, const SaveableHeader& header, std::istream& stream) {
      // The model starts with only its context. The header has already been read when this loader
      // runs, so the body is loaded from the stream's current position.
      auto obj = std::make_shared<Aml>(he);
      obj->loadAfterLoadingHeader(stream, header);
      return std::static_pointer_cast<Saveable>(obj);
    });

} // namespace

Aml::Aml() = default;

Aml::Aml(const HeContext& heVal) : HeModel(heVal) {}

Aml::~Aml() = default;

// Guards the methods that dereference risks, turning a call on an unfitted model into an exception
// that names the operation.
void Aml::requireFitted(const std::string& operation) const
{
  if (!isFitted())
    throw std::runtime_error(CallName::of("Aml::" + operation) +
                             ": the model has not been fitted: no fit input was received; call fit first");
}

// ---------------------------------------------------------------- layouts

int32_t Aml::squareRootNumSlotsFloor(int32_t numSlots)
{
  // Zero or a negative count has no usable logarithm: cast to unsigned, -1 would become a huge
  // value and yield 32768.
  if (numSlots < 1)
    throw std::invalid_argument("Aml.square_root_num_slots_floor: the number of slots must be positive, " +
                                std::to_string(numSlots) + " given");
  // floor(log2(numSlots) / 2) equals floor(floor(log2(numSlots)) / 2).
  const int floorLog2 = std::bit_width(static_cast<uint32_t>(numSlots)) - 1;
  // For 8192 slots floorLog2 is 13, halved to 6, giving 64; for 16384 it is 14, giving 128.
  return int32_t(1) << (floorLog2 / 2);
}

// The cofactor of the floor value: 8192 / 64 = 128. The two multiply back to numSlots when it is a
// power of two; otherwise the division truncates, as in 1000 / 16 = 62.
int32_t Aml::squareRootNumSlotsCeil(int32_t numSlots) { return numSlots / squareRootNumSlotsFloor(numSlots); }

int32_t Aml::profileNumSlots() const
{
  // A negative count in the requirement means unspecified, so the context's own slot count is
  // used.
  const int numSlots = profile.getHeConfigRequirement().numSlots;
  return numSlots < 0 ? he->slotCount() : numSlots;
}

// ---------------------------------------------------------------- initialisation

void Aml::init(const PlainModel& plain, const HeProfile& /*profile*/, const Tensors& /*inputs*/)
{
  const int32_t numSlots = profileNumSlots();
  always_assert(getProfile().getLazyMode() == NONE);
  always_assert(isFitMode());
  // The reference cast throws std::bad_cast if the plain model is of another type.
  const auto& amlPlain = dynamic_cast<const AmlPlain&>(plain);
  const AmlLayouts layouts = AmlLayouts::build(amlPlain.numAccounts, numSlots);
  always_assert(inputsHeTensorMetadata.size() == 1);

  // The copy can throw, so it is made before any member changes and moved into place below.
  AmlPlain::Transactions copied = amlPlain.transactions;
  inputsHeTensorMetadata.front().ttShape = layouts.risksInput;
  delta = amlPlain.delta;
  numIterations = amlPlain.numIterations;
  numAccounts = amlPlain.numAccounts;
  transactions = std::move(copied);
  risksInputShape = layouts.risksInput;
  evenIterMatrixShape = layouts.evenIterMatrix;
  oddIterMatrixShape = layouts.oddIterMatrix;
  evenIterPartShape = layouts.evenIterPart;
  oddIterPartShape = layouts.oddIterPart;
  // Risks from an earlier fit belong to the old layouts and are dropped; the flag makes the next
  // fit start a sum instead of adding to one.
  risks.reset();
  startNewSum = true;
}

std::vector<ModelMode> Aml::getModelModes(const PlainModel& /*plain*/) const
{
  ModelMode mode;
  mode.name = "Default";
  mode.tileDims = 3;
  // Dimension 2 counts the rows of a batch, and fitImpl requires its tile size to be 1.
  mode.inputsBatchDim = 2;
  mode.degenerateDims = {2};
  return {mode};
}

std::map<int32_t, int32_t> Aml::getUsedTiles() const
{
  validateInit();
  requireFitted("getUsedTiles");
  return {{risks->getChainIndex(), risks->getNumUsedTiles()}};
}

// Returns an empty plain model with none of this model's state; getPlainModelFromDecodedInternals
// builds the filled one.
std::shared_ptr<PlainModel> Aml::getPlainModel() const { return std::make_shared<AmlPlain>(); }

// ---------------------------------------------------------------- fitting

std::vector<std::shared_ptr<CTileTensor>> Aml::predictImpl(const CTensors& /*inputs*/) const
{
  throw std::runtime_error("Aml.predict: predict is not supported.");
}

void Aml::fitImpl(const CTensors& inputs)
{
  TimerSection timer("Aml::fitImpl");
  always_assert(inputs.size() == 1);
  const CTileTensor& input = *inputs.front();
  const TTShape& shape = input.getShape();
  // The external size of dimension 2 is left unchecked because batches may hold different numbers
  // of rows.
  if (shape.getNumDims() != 3 || shape.getDim(0) != risksInputShape.getDim(0) ||
      shape.getDim(1) != risksInputShape.getDim(1) || shape.getDim(2).getTileSize() != 1)
    throw std::invalid_argument("Aml.fit: the input's layout " + shape.toString(VERBOSITY_REGULAR) +
                                " does not match the model's risks layout " +
                                risksInputShape.toString(VERBOSITY_REGULAR));

  // The rows of one batch (one per tile along dimension 2) are summed, as the plain twin sums them.
  CTileTensor summed(input);
  if (shape.getDim(2).getExternalSize() > 1)
    summed.sumTilesOverDim(2);
  // The first batch after init becomes the sum and later ones are added to it: batches of 2, 1 and
  // 1 rows leave risks holding the sum of 4 rows.
  if (startNewSum || !risks) {
    risks = std::make_shared<CTileTensor>(std::move(summed));
    startNewSum = false;
  } else {
    // Adding into a copy keeps the previous sum intact if the addition throws.
    CTileTensor updated(*risks);
    updated.add(summed);
    *risks = std::move(updated);
  }
  if (isVerbose()) {
    std::cout << "Aml::fitImpl" << std::endl;
    input.debugPrint("Received inputs", VERBOSITY_REGULAR, std::cout);
    risks->debugPrint("Updated Risks", VERBOSITY_REGULAR, std::cout);
  }
}

// ---------------------------------------------------------------- decryption

std::shared_ptr<PlainModel> Aml::decryptDecode() const
{
  validateInit();
  requireFitted("decryptDecode");
  const TTEncoder encoder(*he, NONE);
  auto decoded = std::make_shared<const DoubleTensor>(encoder.decryptDecodeDouble(*risks));
  return getPlainModelFromDecodedInternals({decoded});
}

std::shared_ptr<EncryptedData> Aml::getEncryptedInternals() const
{
  validateInit();
  validateFitMode();
  requireFitted("getEncryptedInternals");
  EncryptedBatch batch(*he);
  // The single item here matches the single tensor that getPlainModelFromDecodedInternals expects
  // once decoded.
  batch.addItem(risks);
  auto res = std::make_shared<EncryptedData>(*he);
  res->addBatch(batch);
  return res;
}

std::shared_ptr<PlainModel> Aml::getPlainModelFromDecodedInternals(const Tensors& internals) const
{
  validateInit();
  validateFitMode();
  if (internals.size() != 1 || internals.front() == nullptr)
    throw std::invalid_argument("Aml.get_plain_model_from_decoded_internals: decoded internals are invalid.");
  PlainModelHyperParams hp;
  hp.verbose = isVerbose();
  hp.trainable = true;
  hp.fitHyperParams.fitBatchSize = 1;
  hp.fitHyperParams.numberOfIterations = getFitHyperParams().numberOfIterations;
  hp.amlDelta = delta;
  hp.amlIterations = numIterations;
  hp.numAccounts = numAccounts;
  auto plain = std::make_shared<AmlPlain>();
  plain->init(hp, {}, {});
  // The hyperparameters carry neither transactions nor risks, so both are set directly after init.
  plain->transactions = transactions;
  plain->risks = *internals.front();
  return plain;
}

} // namespace orvane
