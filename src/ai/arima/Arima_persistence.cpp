// The saved body of the encrypted ARIMA model.

#include "ai/arima/Arima.h"

#include "ai/model/ModelLoaders.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

namespace {

// arimaLoadTile reads one saved tile of kind T ("CTile" or "PTile") of the context's slot count.
template <class T>
std::shared_ptr<T> arimaLoadTile(const HeContext& he, std::istream& stream, const std::string& kind)
{
  std::shared_ptr<T> tile = castLoadedObject<T>(Saveable::load(he, stream), kind);
  // Compared before the tile reaches a coefficient set, so a body saved under a context with
  // another slot count is refused while loading and not at the first computation.
  if (tile->slotCount() != he.slotCount())
    throw std::runtime_error("The saved ARIMA model cannot be loaded: a saved coefficient tile holds " +
                             std::to_string(tile->slotCount()) + " slots, while the context has " +
                             std::to_string(he.slotCount()));
  return tile;
}

// ArimaCoefficientSet is one coefficient set as saved: mu, phi_1..phi_p, theta1, the error variance.
template <class T>
struct ArimaCoefficientSet
{
  std::shared_ptr<T> mu;
  std::vector<std::shared_ptr<T>> phi;
  std::shared_ptr<T> theta1;
  // Optional, and null when the error variance is not known; save dereferences the other tiles
  // unchecked, so they must be set.
  std::shared_ptr<T> varw;

  // The number of phi tiles is not written, so load must be told p. With p = 2 the stream holds
  // mu, phi_1, phi_2, theta1, a bool and, when that is true, varw.
  void save(std::ostream& stream) const
  {
    mu->save(stream);
    for (const auto& t : phi)
      t->save(stream);
    theta1->save(stream);
    BinIoUtils::writeBool(stream, varw != nullptr);
    if (varw)
      varw->save(stream);
  }

  // Appends to phi, so it must run on a fresh set: a second call would leave 2p tiles there.
  void load(const HeContext& he, std::istream& stream, int p, const std::string& kind)
  {
    mu = arimaLoadTile<T>(he, stream, kind);
    for (int i = 0; i < p; ++i)
      phi.push_back(arimaLoadTile<T>(he, stream, kind));
    theta1 = arimaLoadTile<T>(he, stream, kind);
    if (BinIoUtils::readBool(stream))
      varw = arimaLoadTile<T>(he, stream, kind);
  }
};

} // namespace

void Arima::saveImpl(std::ostream& stream) const
{
  HeModel::saveImpl(stream);
  BinIoUtils::writeInt32(stream, p);
  BinIoUtils::writeInt32(stream, d);
  BinIoUtils::writeInt32(stream, q);
  const bool hasCoefs = isCoefsComputed();
  BinIoUtils::writeBool(stream, hasCoefs);
  if (hasCoefs) {
    if (getIsEncryptedMode()) {
      // Checked before the set is written, since its save follows the pointers without a null
      // test.
      validateCoeffs(true);
      ArimaCoefficientSet<CTile>{mu, phi, theta1, varw}.save(stream);
    } else {
      validatePlainCoeffs(true);
      ArimaCoefficientSet<PTile>{muPlain, phiPlain, theta1Plain, varwPlain}.save(stream);
    }
  }
  BinIoUtils::writeInt32(stream, numSamples);
  BinIoUtils::writeInt32(stream, numValuesUsedForPrediction);
}

void Arima::loadImpl(std::istream& stream)
{
  // Must come first: the base body leads the stream, and the mode queries below choose the tile
  // kind and whether the window is checked.
  HeModel::loadImpl(stream);
  // Read into temporaries: the fields change only when everything was read and checked (a failure
  // here leaves the model uninitialised through HeModel::load).
  const int32_t loadedP = BinIoUtils::readInt32(stream);
  const int32_t loadedD = BinIoUtils::readInt32(stream);
  const int32_t loadedQ = BinIoUtils::readInt32(stream);
  // Checked before loadedP sets how many phi tiles are read from the stream.
  validateOrders(loadedP, loadedD, loadedQ);
  // At most one of the two sets is filled; the other keeps null tiles and an empty phi.
  ArimaCoefficientSet<CTile> encrypted;
  ArimaCoefficientSet<PTile> encoded;
  if (BinIoUtils::readBool(stream)) {
    if (getIsEncryptedMode())
      encrypted.load(getHeContext(), stream, loadedP, "CTile");
    else
      encoded.load(getHeContext(), stream, loadedP, "PTile");
  }
  const int32_t loadedNumSamples = BinIoUtils::readInt32Checked(stream, 0, std::numeric_limits<int32_t>::max());
  const int32_t loadedC = BinIoUtils::readInt32Checked(stream, 0, std::numeric_limits<int32_t>::max());
  // In fit mode the window length is accepted here with no check beyond being 0 or more.
  if (!isFitMode()) {
    try {
      validatePredictionLength(loadedC, getHeContext().slotCount(), loadedP, loadedD);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("The saved ARIMA model cannot be loaded: it cannot forecast: ") + e.what());
    }
  }

  p = loadedP;
  d = loadedD;
  q = loadedQ;
  // Both sets are moved, including the unfilled one, so coefficients held before the load are
  // dropped and not mixed with the loaded ones.
  mu = std::move(encrypted.mu);
  phi = std::move(encrypted.phi);
  theta1 = std::move(encrypted.theta1);
  varw = std::move(encrypted.varw);
  muPlain = std::move(encoded.mu);
  phiPlain = std::move(encoded.phi);
  theta1Plain = std::move(encoded.theta1);
  varwPlain = std::move(encoded.varw);
  numSamples = loadedNumSamples;
  numValuesUsedForPrediction = loadedC;
  verbosity = isVerbose() ? VERBOSITY_REGULAR : VERBOSITY_NONE;
  // The stream carries no clear coefficients, so any kept from before would not belong to the
  // loaded tiles.
  clearCoefficients.reset();
}

} // namespace orvane
