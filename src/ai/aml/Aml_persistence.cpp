// The saved body of the encrypted anti-money-laundering model.

#include "ai/aml/Aml.h"

#include "ai/aml/AmlLayouts.h"
#include "ai/model/PlainModelHyperParams.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/tile/CTileTensor.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

namespace {

// amlLoadError returns the refusal of a saved model.
std::runtime_error amlLoadError(const std::string& what) { return std::runtime_error("Aml.load: " + what); }

// amlCheckStream refuses a stream that ran out (its readers then deliver zeros).
void amlCheckStream(const std::istream& stream)
{
  if (!stream)
    throw amlLoadError("the saved model is truncated");
}

// amlIsRisksLayout tells whether a layout is that of trained or summed risks of n accounts on
// tiles like the model's: the row [1, n, 1] or the column [n, 1, 1] on tiles [c, f, 1].
bool amlIsRisksLayout(const TTShape& shape, const TTShape& risksInput, int32_t accounts)
{
  if (shape.getNumDims() != 3 || shape.getTileSizes() != risksInput.getTileSizes() ||
      shape.getDim(2).getOriginalSize() != 1)
    return false;
  const int rows = shape.getDim(0).getOriginalSize();
  const int cols = shape.getDim(1).getOriginalSize();
  return (rows == 1 && cols == accounts) || (rows == accounts && cols == 1);
}

} // namespace

void Aml::saveImpl(std::ostream& stream) const
{
  validateInit();
  HeModel::saveImpl(stream);
  BinIoUtils::writeDouble(stream, delta);
  BinIoUtils::writeInt32(stream, numIterations);
  BinIoUtils::writeInt32(stream, numAccounts);
  BinIoUtils::writeInt32(stream, static_cast<int32_t>(transactions.size()));
  for (const auto& [source, destinations] : transactions) {
    BinIoUtils::writeInt32(stream, source);
    BinIoUtils::writeInt32(stream, static_cast<int32_t>(destinations.size()));
    for (const auto& [destination, amount] : destinations) {
      BinIoUtils::writeInt32(stream, destination);
      BinIoUtils::writeInt32(stream, amount);
    }
  }
  BinIoUtils::writeBool(stream, risks != nullptr);
  if (risks)
    risks->save(stream);
  risksInputShape.save(stream);
  evenIterMatrixShape.save(stream);
  oddIterMatrixShape.save(stream);
  evenIterPartShape.save(stream);
  oddIterPartShape.save(stream);
}

void Aml::loadImpl(std::istream& stream)
{
  HeModel::loadImpl(stream);

  // Everything is read into temporaries and taken at the end: a failed load changes nothing of
  // the model's own (HeModel::load returns the base to uninitialised).
  const double loadedDelta = BinIoUtils::readDouble(stream);
  const int32_t loadedIterations = BinIoUtils::readInt32(stream);
  const int32_t accounts = BinIoUtils::readInt32(stream);
  const int32_t numSources = BinIoUtils::readInt32(stream);
  amlCheckStream(stream);
  if (!(loadedDelta >= 0 && loadedDelta <= 1))
    throw amlLoadError("delta " + std::to_string(loadedDelta) + " is outside [0,1]");
  // A negative count would run no iteration and report success; a huge one would run for days.
  if (loadedIterations < 0 || loadedIterations > PlainModelHyperParams::MAX_AML_ITERATIONS)
    throw amlLoadError("the number of iterations " + std::to_string(loadedIterations) + " is outside [0, " +
                       std::to_string(static_cast<int>(PlainModelHyperParams::MAX_AML_ITERATIONS)) + "]");
  if (accounts < 1)
    throw amlLoadError("the number of accounts " + std::to_string(accounts) + " is below 1");
  if (numSources < 0 || numSources > accounts)
    throw amlLoadError("the number of source accounts " + std::to_string(numSources) + " is outside [0, " +
                       std::to_string(accounts) + "]");

  AmlPlain::Transactions loadedTransactions;
  int32_t previousSource = -1;
  for (int32_t s = 0; s < numSources; ++s) {
    const int32_t source = BinIoUtils::readInt32(stream);
    const int32_t numDestinations = BinIoUtils::readInt32(stream);
    amlCheckStream(stream);
    if (numDestinations < 1 || numDestinations > accounts)
      throw amlLoadError("source account " + std::to_string(source) + " has " + std::to_string(numDestinations) +
                         " destinations, outside [1, " + std::to_string(accounts) + "]");
    std::map<int32_t, int32_t> destinations;
    int32_t previousDestination = -1;
    for (int32_t d = 0; d < numDestinations; ++d) {
      const int32_t destination = BinIoUtils::readInt32(stream);
      const int32_t amount = BinIoUtils::readInt32(stream);
      amlCheckStream(stream);
      AmlPlain::validateTransactionData(accounts, source, destination, amount);
      if (destination <= previousDestination)
        throw amlLoadError("destination account " + std::to_string(destination) + " of source account " +
                           std::to_string(source) + " does not follow " + std::to_string(previousDestination) +
                           " in ascending order");
      destinations.emplace(destination, amount);
      previousDestination = destination;
    }
    // The source is in range once its first transfer passed the check.
    if (source <= previousSource)
      throw amlLoadError("source account " + std::to_string(source) + " does not follow " +
                         std::to_string(previousSource) + " in ascending order");
    loadedTransactions.emplace(source, std::move(destinations));
    previousSource = source;
  }

  const bool hasRisks = BinIoUtils::readBool(stream);
  amlCheckStream(stream);
  std::shared_ptr<CTileTensor> loadedRisks;
  if (hasRisks) {
    loadedRisks = std::make_shared<CTileTensor>(*he);
    loadedRisks->load(stream);
  }
  AmlLayouts loaded;
  for (TTShape* shape :
       {&loaded.risksInput, &loaded.evenIterMatrix, &loaded.oddIterMatrix, &loaded.evenIterPart, &loaded.oddIterPart})
    shape->load(stream);
  amlCheckStream(stream);

  // The layouts are those of the account count and the profile's slot count, and the risks are a
  // row or column of the accounts on the same tiles.
  const AmlLayouts expected = AmlLayouts::build(accounts, profileNumSlots());
  if (loaded.risksInput != expected.risksInput || loaded.evenIterMatrix != expected.evenIterMatrix ||
      loaded.oddIterMatrix != expected.oddIterMatrix || loaded.evenIterPart != expected.evenIterPart ||
      loaded.oddIterPart != expected.oddIterPart)
    throw amlLoadError("the saved layouts are not those of " + std::to_string(accounts) + " accounts and " +
                       std::to_string(profileNumSlots()) + " slots");
  if (loadedRisks && !amlIsRisksLayout(loadedRisks->getShape(), expected.risksInput, accounts))
    throw amlLoadError("the saved risks are not a row or column of " + std::to_string(accounts) + " accounts");

  delta = loadedDelta;
  numIterations = loadedIterations;
  numAccounts = accounts;
  transactions = std::move(loadedTransactions);
  if (loadedRisks) {
    risks = std::move(loadedRisks);
    // Loaded risks are a finished sum: the next fit starts a new one.
    startNewSum = true;
  }
  risksInputShape = std::move(loaded.risksInput);
  evenIterMatrixShape = std::move(loaded.evenIterMatrix);
  oddIterMatrixShape = std::move(loaded.oddIterMatrix);
  evenIterPartShape = std::move(loaded.evenIterPart);
  oddIterPartShape = std::move(loaded.oddIterPart);
}

} // namespace orvane
