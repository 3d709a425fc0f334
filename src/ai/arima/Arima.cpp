// The encrypted ARIMA model: construction, initialisation from the plain twin, its mode, the
// coefficient checks, reading the trained coefficients back, and the helpers the training and the
// forecast share.

#include "ai/arima/Arima.h"

#include "ai/arima/ArimaIoEncoderImpl.h"
#include "ai/arima/ArimaPlain.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/SavedFormDigest.h"
#include "math/functions/FunctionEvaluator.h"
#include "math/tile/EncryptedData.h"
#include "math/tile/TTShape.h"

#include <cmath>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// Keeps two parallel sets of coefficient tiles, the encrypted mu, phi, theta1 and varw and their
// encoded counterparts, and init fills at most one of them. In predict mode init builds that set
// from an ArimaPlain; in fit mode it leaves both empty until training supplies the encrypted one.
// Code that needs coefficients first finds out which set is in use, then asserts that it is
// complete before touching a tile. Values return to the clear through slot 0, either for the
// forecast range check or for a new ArimaPlain. The window settings built here serve both the
// encoder and the check before a prediction, so the two can be compared.
const bool arimaLoaderRegistered = Saveable::internalRegisterSaveable(
    "Arima", [](const HeContext& he, const SaveableHeader& header, std::istream& stream) {
      auto obj = std::make_shared<Arima>(he);
      obj->loadAfterLoadingHeader(stream, header);
      return std::static_pointer_cast<Saveable>(obj);
    });

// arimaAssertCoeffs asserts a complete encrypted coefficient set of p autoregressive terms.
void arimaAssertCoeffs(const std::shared_ptr<CTile>& mu, const std::vector<std::shared_ptr<CTile>>& phi,
                       const std::shared_ptr<CTile>& theta1, bool validateTheta, std::size_t p)
{
  always_assert(mu != nullptr);
  always_assert(!validateTheta || theta1 != nullptr);
  // The size is asserted before the loop indexes phi. More than p tiles are accepted, and the
  // extra ones are not looked at.
  always_assert(phi.size() >= p);
  for (std::size_t i = 0; i < p; ++i)
    always_assert(phi[i] != nullptr);
}

// arimaAssertPlainCoeffs is arimaAssertCoeffs for the encoded set.
void arimaAssertPlainCoeffs(const std::shared_ptr<PTile>& muPlain, const std::vector<std::shared_ptr<PTile>>& phiPlain,
                            const std::shared_ptr<PTile>& theta1Plain, bool validateTheta, std::size_t p)
{
  always_assert(muPlain != nullptr);
  always_assert(!validateTheta || theta1Plain != nullptr);
  always_assert(phiPlain.size() >= p);
  for (std::size_t i = 0; i < p; ++i)
    always_assert(phiPlain[i] != nullptr);
}

} // namespace

Arima::Arima() = default;

Arima::Arima(const HeContext& he) : HeModel(he) {}

Arima::~Arima() = default;

void Arima::validateParams() const { validateOrders(p, d, q); }

// Static and fed with plain numbers, so init can test the orders of the plain model before it
// stores them.
void Arima::validateOrders(int p, int d, int q)
{
  always_assert(p > 0 && p <= 10);
  // A negative d would neither difference the series nor add the last value back: refused.
  always_assert(d >= 0);
  always_assert(d < 2);
  // There is a single theta1 tile, so only one moving-average term can be represented.
  always_assert(q == 1);
}

// The accepted range is p + d < c < slots. With 8 slots, p = 2 and d = 1, c = 3 is refused because
// 3 - 1 = 2 is not above p, 4 to 7 pass, and 8 is refused because slots 0 to 7 are all taken by
// the series.
void Arima::validatePredictionLength(int c, int slots, int pVal, int dVal)
{
  if (c < 0)
    throw std::invalid_argument("Arima: num_values_used_for_prediction must not be negative, " + std::to_string(c) +
                                " given");
  // A length above the slot count raises runtime_error, while a length equal to it raises
  // invalid_argument below, so callers that catch by type see two different errors.
  if (c > slots)
    throw std::runtime_error("Arima prediction is supported only for time-series of size at most numSlots.");
  // The forecast is placed in slot c, after the series.
  if (c == slots)
    throw std::invalid_argument("Arima prediction places the forecast in the slot after the time-series: "
                                "numValuesUsedForPrediction must be below the number of slots (" +
                                std::to_string(slots) + ")");
  // The moving-average recursion needs the error of value p of the (differenced) series.
  if (c - dVal <= pVal)
    throw std::invalid_argument("Arima prediction needs more than p+d=" + std::to_string(pVal + dVal) +
                                " values (numValuesUsedForPrediction is " + std::to_string(c) + ")");
}

// ---------------------------------------------------------------- initialisation

void Arima::init(const PlainModel& plain, const HeProfile& profileVal, const Tensors& inputs)
{
  // A reference cast throws std::bad_cast for another kind of plain model, before anything here
  // has changed.
  const auto& arimaPlain = dynamic_cast<const ArimaPlain&>(plain);
  always_assert(getProfile().getLazyMode() == NONE);
  const Verbosity newVerbosity = isVerbose() ? VERBOSITY_REGULAR : VERBOSITY_NONE;
  validateOrders(arimaPlain.getP(), arimaPlain.getD(), arimaPlain.getQ());
  const int newP = arimaPlain.getP();
  const int c = arimaPlain.getNumValuesUsedForPrediction();
  // Training reads the whole sample series; a forecast reads only the window of c values.
  const int length = fitMode ? arimaPlain.getNumSamples() : c;
  const int slots = profileVal.getHeConfigRequirement().numSlots;

  // The tiles are built in locals and moved into the fields at the end, so an exception while
  // encoding or encrypting leaves the model's present coefficients in place.
  std::shared_ptr<CTile> newMu;
  std::vector<std::shared_ptr<CTile>> newPhi;
  std::shared_ptr<CTile> newTheta1;
  std::shared_ptr<CTile> newVarw;
  std::shared_ptr<PTile> newMuPlain;
  std::vector<std::shared_ptr<PTile>> newPhiPlain;
  std::shared_ptr<PTile> newTheta1Plain;
  std::shared_ptr<PTile> newVarwPlain;
  if (fitMode) {
    if (!profileVal.getIsModelEncrypted())
      throw std::runtime_error("Arima training is supported only in encrypted mode.");
    // Equality is allowed here, unlike in predict mode, because training needs no free slot after
    // the series.
    if (slots < arimaPlain.getNumSamples())
      throw std::runtime_error("Arima training is supported only for time-series of size at most numSlots.");
  } else {
    validatePredictionLength(c, slots, newP, arimaPlain.getD());
    // Later loops index phi by p, so the number of coefficients has to match the order exactly.
    always_assert(arimaPlain.getPhi().size() == static_cast<std::size_t>(newP));
    const Encoder encoder(getHeContext());
    const int ci = getBaseChainIndex();
    if (profileVal.getIsModelEncrypted()) {
      const auto encrypt = [&](double value) {
        auto tile = std::make_shared<CTile>(getHeContext());
        encoder.encodeEncrypt(*tile, value, ci);
        return tile;
      };
      newMu = encrypt(arimaPlain.getMu());
      for (double v : arimaPlain.getPhi())
        newPhi.push_back(encrypt(v));
      newTheta1 = encrypt(arimaPlain.getTheta1());
      // NaN marks an unknown error variance. The tile then stays null, which the completeness
      // checks permit because they do not look at varw.
      if (!std::isnan(arimaPlain.getErrorVariance()))
        newVarw = encrypt(arimaPlain.getErrorVariance());
    } else {
      const auto encode = [&](double value) {
        auto tile = std::make_shared<PTile>(getHeContext());
        encoder.encode(*tile, value, ci);
        return tile;
      };
      newMuPlain = encode(arimaPlain.getMu());
      for (double v : arimaPlain.getPhi())
        newPhiPlain.push_back(encode(v));
      newTheta1Plain = encode(arimaPlain.getTheta1());
      if (!std::isnan(arimaPlain.getErrorVariance()))
        newVarwPlain = encode(arimaPlain.getErrorVariance());
    }
  }

  // The input: one series per tile; a forecast tile as output.
  HeTensorMetadata& input = inputsHeTensorMetadata.at(0);
  const PlainTensorMetadata plainInput({length, 1}, true);
  if (!fitMode)
    input.plainTensorMetadata = plainInput;
  // The tile spans all slots while the original size is the series length: with 8 slots and 5
  // values the tile size is [8, 1] and the original size [5, 1].
  TTShape inputShape({slots, 1});
  inputShape.setOriginalSizes({length, 1});
  input.ttShape = inputShape;
  // The output is declared over all slots, not as a single value, because the forecast lies in
  // slot c rather than in slot 0.
  if (!fitMode) {
    HeTensorMetadata output;
    output.plainTensorMetadata = PlainTensorMetadata({slots, 1}, true);
    output.ttShape = TTShape({slots, 1});
    output.ttShape.setOriginalSizes({slots, 1});
    outputsHeTensorMetadata = {output};
  }

  verbosity = newVerbosity;
  p = newP;
  d = arimaPlain.getD();
  q = arimaPlain.getQ();
  numValuesUsedForPrediction = c;
  numSamples = arimaPlain.getNumSamples();
  // All eight tile fields are replaced, including by null or empty ones. This drops the
  // coefficients of an earlier init, so an encrypted and an encoded set from different models
  // cannot coexist.
  mu = std::move(newMu);
  phi = std::move(newPhi);
  theta1 = std::move(newTheta1);
  varw = std::move(newVarw);
  muPlain = std::move(newMuPlain);
  phiPlain = std::move(newPhiPlain);
  theta1Plain = std::move(newTheta1Plain);
  varwPlain = std::move(newVarwPlain);
  // Fit mode must not keep an old clear copy, since getForecastCoefficients returns that copy
  // ahead of any tile.
  clearCoefficients.reset();
  if (!fitMode)
    clearCoefficients =
        ArimaForecastRange::Coefficients{d, arimaPlain.getMu(), arimaPlain.getPhi(), arimaPlain.getTheta1()};
}

std::vector<ModelMode> Arima::getModelModes(const PlainModel& plain) const
{
  const auto& arimaPlain = dynamic_cast<const ArimaPlain&>(plain);
  ModelMode res;
  res.name = "Default";
  res.tileDims = 2;
  res.degenerateDims = {1};
  // A window of 100 values asks for 101 slots, which agrees with validatePredictionLength refusing
  // c equal to the slot count.
  res.minNumSlotsInTile =
      plain.isFitMode() ? arimaPlain.getNumSamples() : arimaPlain.getNumValuesUsedForPrediction() + 1;
  return {res};
}

TTShape Arima::getInputShapeHelper() const
{
  TTShape shape({getHeContext().slotCount(), 1});
  shape.setOriginalSizes({fitMode ? numSamples : numValuesUsedForPrediction, 1});
  return shape;
}

// ---------------------------------------------------------------- coefficients

void Arima::validateCoeffs(bool validateTheta) const
{
  arimaAssertCoeffs(mu, phi, theta1, validateTheta, static_cast<std::size_t>(p));
}

void Arima::validatePlainCoeffs(bool validateTheta) const
{
  arimaAssertPlainCoeffs(muPlain, phiPlain, theta1Plain, validateTheta, static_cast<std::size_t>(p));
}

// The vector is new because its element type differs, but its pointers share the model's tiles.
std::vector<std::shared_ptr<const CTile>> Arima::getPhi() const { return {phi.begin(), phi.end()}; }

std::map<int32_t, int32_t> Arima::getUsedTiles() const
{
  validateInit();
  std::map<int32_t, int32_t> res;
  if (!isCoefsComputed())
    return res;
  // Null tiles are skipped, which matters for the optional variance. With p = 2 and a known
  // variance, a model just initialised for prediction counts 1 + 2 + 1 + 1 = 5 tiles at the base
  // chain index.
  const auto count = [&](const auto& tile) {
    if (tile)
      ++res[tile->getChainIndex()];
  };
  if (mu) {
    validateCoeffs(true);
    count(mu);
    for (const auto& t : phi)
      count(t);
    count(theta1);
    count(varw);
  } else {
    validatePlainCoeffs(true);
    count(muPlain);
    for (const auto& t : phiPlain)
      count(t);
    count(theta1Plain);
    count(varwPlain);
  }
  return res;
}

std::shared_ptr<PlainModel> Arima::getPlainModel() const { return std::make_shared<ArimaPlain>(); }

std::shared_ptr<ModelIoEncoderImpl> Arima::createIoEncoderImpl() const
{
  validateInit();
  // Without usable coefficients the encoder gets only the window length, so it has nothing with
  // which to bound a forecast.
  if (fitMode || !isCoefsComputed())
    return std::make_shared<ArimaIoEncoderImpl>(*this, numValuesUsedForPrediction);
  return std::make_shared<ArimaIoEncoderImpl>(*this, numValuesUsedForPrediction, getForecastCoefficients(),
                                              getWindowCheckSettings());
}

ArimaForecastRange::CheckedFor Arima::getWindowCheckSettings() const
{
  validateInit();
  ArimaForecastRange::CheckedFor res;
  res.d = d;
  res.p = p;
  res.c = numValuesUsedForPrediction;
  res.chainIndex = inputsHeTensorMetadata.at(0).chainIndex;
  // The early return leaves the digest at its default value, while the orders, length and chain
  // index are already filled in.
  if (!isCoefsComputed() || dynamic_cast<const EmptyContext*>(&getHeContext()) != nullptr)
    return res;
  // The raw pointers are borrowed from the fields for the digest call only. The error variance is
  // left out because it plays no part in the forecast.
  std::vector<const Saveable*> tiles;
  if (getIsEncryptedMode()) {
    validateCoeffs(true);
    tiles.push_back(mu.get());
    for (const auto& t : phi)
      tiles.push_back(t.get());
    tiles.push_back(theta1.get());
  } else {
    validatePlainCoeffs(true);
    tiles.push_back(muPlain.get());
    for (const auto& t : phiPlain)
      tiles.push_back(t.get());
    tiles.push_back(theta1Plain.get());
  }
  res.coefficientsDigest = digestSavedForms(tiles);
  return res;
}

void Arima::validatePredictData(const EncryptedData& inputs) const
{
  // An empty context's data hold no values (compile's simulated run on random inputs).
  if (isFitMode() || dynamic_cast<const EmptyContext*>(&getHeContext()) != nullptr)
    return;
  // The settings are computed again from the current tiles on each call, so they follow
  // coefficients replaced by a load or a training.
  ArimaForecastRange::validateRecord(inputs.getValuesRecord(), getWindowCheckSettings(), "HeModel.predict");
}

std::optional<ArimaForecastRange::Coefficients> Arima::getForecastCoefficients() const
{
  // The cheapest source comes first: the clear copy, then decoding, and decryption last, as only
  // that needs the secret key.
  if (clearCoefficients.has_value())
    return clearCoefficients;
  const Encoder encoder(getHeContext());
  ArimaForecastRange::Coefficients res;
  res.d = d;
  if (muPlain != nullptr) {
    validatePlainCoeffs(true);
    // One slot is enough because a coefficient tile repeats its value in every slot.
    const auto slot0 = [&](const PTile& tile) { return encoder.decodeDouble(tile).at(0); };
    res.mu = slot0(*muPlain);
    for (int i = 0; i < p; ++i)
      res.phi.push_back(slot0(*phiPlain[i]));
    res.theta1 = slot0(*theta1Plain);
    return res;
  }
  // Having no key is a normal state for a party that only computes, so the result is empty rather
  // than an error.
  if (mu == nullptr || !getHeContext().hasSecretKey())
    return std::nullopt;
  validateCoeffs(true);
  const auto slot0 = [&](const CTile& tile) { return encoder.decryptDecodeDouble(tile).at(0); };
  res.mu = slot0(*mu);
  for (int i = 0; i < p; ++i)
    res.phi.push_back(slot0(*phi[i]));
  res.theta1 = slot0(*theta1);
  return res;
}

std::shared_ptr<PlainModel> Arima::decryptDecode() const
{
  // Only the encrypted set counts here: a model holding encoded coefficients has a null mu and is
  // refused as well.
  if (mu == nullptr)
    throw std::runtime_error(
        "Arima.decrypt_decode: the model holds no encrypted coefficients: encrypt a plain model into it "
        "(encode_encrypt) or fit it first");
  validateCoeffs(true);
  const Encoder encoder(getHeContext());
  const auto slot0 = [&](const CTile& tile) { return encoder.decryptDecodeDouble(tile).at(0); };
  PlainModelHyperParams hp;
  hp.trainable = false;
  hp.verbose = isVerbose();
  hp.p = p;
  hp.d = d;
  hp.q = q;
  hp.numValuesUsedForPrediction = numValuesUsedForPrediction;
  hp.numSamples = numSamples;
  hp.mu = slot0(*mu);
  for (int i = 0; i < p; ++i) {
    always_assert(phi[i] != nullptr);
    hp.phi.push_back(slot0(*phi[i]));
  }
  hp.theta1 = slot0(*theta1);
  // Without a variance tile, hp.varw keeps its default.
  if (varw)
    hp.varw = slot0(*varw);
  auto res = std::make_shared<ArimaPlain>();
  res->init(hp, {}, {});
  // In verbose mode the decrypted model is printed to standard output.
  if (isVerbose())
    res->debugPrint("", VERBOSITY_REGULAR, std::cout);
  return res;
}

// ---------------------------------------------------------------- helpers

PTile Arima::makeMask(const std::vector<int>& vals) const
{
  // This must come before the resize, which would otherwise silently cut off mask values beyond
  // the slot count. With 8 slots, {1, 0, 1} becomes 1, 0, 1, 0, 0, 0, 0, 0.
  always_assert(vals.size() <= static_cast<std::size_t>(getHeContext().slotCount()));
  std::vector<int> slots(vals);
  slots.resize(getHeContext().slotCount(), 0);
  PTile mask(getHeContext());
  Encoder(getHeContext()).encode(mask, slots, getBaseChainIndex());
  return mask;
}

CTile Arima::inverse(const CTile& v) const
{
  // The evaluator overwrites its argument, so it works on a copy and v stays available to the
  // caller.
  CTile res(v);
  FunctionEvaluator(getHeContext(), VERBOSITY_NONE)
      .inversePositive(res, INVERSE_LOWER_BOUND, INVERSE_UPPER_BOUND, INVERSE_BIT_RESOLUTION);
  return res;
}

void Arima::printTile(const CTile& tile, const std::string& title) const
{
  tile.debugPrint(title, verbosity, std::cout);
}

} // namespace orvane
