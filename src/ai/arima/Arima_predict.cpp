// The encrypted ARIMA forecast and the series operations that training shares with it: input
// checks, differencing, lagged and leading copies, the AR part.

#include "ai/arima/Arima.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/AssertError.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTShape.h"

#include <algorithm>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// arimaAssertLagCopies asserts that the mask of the series (one entry per value) and the lagged
// copies reach lag p + 1: the series must hold more than p values.
void arimaAssertLagCopies(const std::vector<int>& nullifySlotsPlain, const std::vector<CTile>& prefixes, std::size_t p)
{
  always_assert(nullifySlotsPlain.size() > p && prefixes.size() > p);
}

} // namespace

// ---------------------------------------------------------------- input checks

void Arima::verifyInput(const TTShape& shape) const
{
  if (shape.getNumDims() != 2)
    shape.reportError("2D input tensor is expected.", -1);
  const TTDim& series = shape.getDim(0);
  const int n = series.getOriginalSize();
  // In forecasting the length must match exactly: predict takes its number of steps and the slot
  // of the forecast from numValuesUsedForPrediction, not from the shape. In training the length
  // comes from the shape, so a minimum is enough.
  if (fitMode) {
    if (n <= p)
      shape.reportError("input series too short. Need at least p+1=" + std::to_string(p + 1) +
                            " elements. Preferably at least " + std::to_string(p + 30) +
                            " for statistical significance.",
                        0);
    if (n < p + 30)
      std::cout << "WARNING: The input series is too short (" << n
                << " elements) and does not contain enough elements to give statistical significance for the "
                   "estimated model coefficients, which would require at least "
                << p + 30 << " elements (preferably more)." << std::endl;
  } else if (n != numValuesUsedForPrediction) {
    shape.reportError("The first dimension of the given tensor has original size " + std::to_string(n) +
                          ", while it should be " + std::to_string(numValuesUsedForPrediction) +
                          " (set the expected number in the hyperparameters)",
                      0);
  }
  // The series must lie one value per slot, with known zeros after it.
  if (series.getTileSize() != getHeContext().slotCount())
    shape.reportError("The first dimension of the given tensor has tile size " + std::to_string(series.getTileSize()) +
                          ", while it should be the number of slots " + std::to_string(getHeContext().slotCount()),
                      0);
  // computeMeanInPlace sums over the whole tile, so leftovers behind the series would enter the
  // means of the training.
  if (series.getAreUnusedSlotsUnknown())
    shape.reportError("The first dimension of the given tensor has unknown values in its unused slots, while they "
                      "should hold zeros",
                      0);
  if (shape.getDim(1).getOriginalSize() != 1)
    shape.reportError("The second dimension of the given tensor has original size " +
                          std::to_string(shape.getDim(1).getOriginalSize()) + ", while it should be 1",
                      1);
  if (shape.getNumUsedTiles() != 1)
    shape.reportError("The given tensor has " + std::to_string(shape.getNumUsedTiles()) +
                          " used tiles, while it is expected to have only one",
                      -1);
}

// ---------------------------------------------------------------- series operations

void Arima::differentiateSeries(CTile& v, int dVal, int length) const
{
  // Each differencing leaves a value that is no difference at the end of the series.
  std::vector<int> keep(std::clamp(length - dVal, 0, getHeContext().slotCount()), 1);
  // With 3, 5, 9 and dVal 1 the loop leaves 2, 4, -9, as a zero follows the series; keeping length
  // - dVal = 2 slots gives 2, 4, 0. The mask also clears the tile's last slot, where the rotation
  // wraps the first value around.
  const PTile mask = makeMask(keep);
  for (int i = 0; i < dVal; ++i) {
    const CTile c(v);
    v.rotate(1);
    v.sub(c);
  }
  v.multiplyPlain(mask);
}

// Entry k is the series delayed by k + 1: its slot t holds value t - 1 - k for t from k + 1 to m -
// 1, and zero elsewhere. arPart uses the first p entries; the last one, of lag p + 1, serves
// computeCovars.
std::shared_ptr<std::vector<CTile>> Arima::calcSeriesPrefixes(const CTile& v, int m) const
{
  std::vector<int> nullifySlotsPlain(std::clamp(m, 0, getHeContext().slotCount()), 1);
  auto prefixes = std::make_shared<std::vector<CTile>>(p + 1, CTile(getHeContext()));
  arimaAssertLagCopies(nullifySlotsPlain, *prefixes, static_cast<std::size_t>(p));
  for (int k = 0; k <= p; ++k) {
    // The mask carries over from turn to turn and loses one more leading slot each time: with m =
    // 4 it is 0111, then 0011. The cleared slots have no value that far back.
    nullifySlotsPlain[k] = 0;
    CTile& prefix = (*prefixes)[k];
    prefix = v;
    prefix.rotate(-(k + 1));
    prefix.multiplyPlain(makeMask(nullifySlotsPlain));
  }
  return prefixes;
}

// Counterpart of calcSeriesPrefixes: slot t of entry k holds value t + k + 1 for t below m - 1 -
// k, and zero after that. The sum of entry k is thus the series without its first k + 1 values.
std::shared_ptr<std::vector<CTile>> Arima::calcSeriesSuffixes(const CTile& v, int m) const
{
  std::vector<int> nullifySlotsPlain(std::clamp(m, 0, getHeContext().slotCount()), 1);
  auto suffixes = std::make_shared<std::vector<CTile>>();
  for (int k = 0; k <= p; ++k) {
    const int last = static_cast<int>(nullifySlotsPlain.size()) - 1 - k;
    // With m = 4 the mask is 1110, then 1100. A series of k or fewer values has no slot left to
    // clear: its mask is all zeros already.
    if (last >= 0)
      nullifySlotsPlain[last] = 0;
    CTile suffix(v);
    suffix.rotate(k + 1);
    suffix.multiplyPlain(makeMask(nullifySlotsPlain));
    suffixes->push_back(std::move(suffix));
  }
  return suffixes;
}

// Slot t gets mu plus the sum of phi_i times value t - i, for i from 1 to p. Slots below p lack
// some of the lags, and mu is added to every slot, masked ones included. computeTheta calls this
// too, with coefficients not yet stored in the model.
void Arima::arPart(CTile& result, const std::vector<CTile>& prefixes, const std::vector<const CTile*>& phis,
                   const CTile& muTile) const
{
  result = prefixes.at(0);
  result.multiply(*phis.at(0));
  for (int i = 2; i <= p; ++i) {
    CTile term(prefixes.at(i - 1));
    term.multiply(*phis.at(i - 1));
    result.add(term);
  }
  result.add(muTile);
}

// Computes the sum of arPart for either kind of coefficients: encrypted ones go through arPart,
// plain ones through the plaintext products written out here. A change to the formula must be made
// in both.
void Arima::predictSeriesByAr(CTile& result, const std::vector<CTile>& prefixes) const
{
  always_assert(prefixes.size() >= static_cast<std::size_t>(p));
  if (getIsEncryptedMode()) {
    validateCoeffs(false);
    std::vector<const CTile*> phiTiles;
    for (int i = 0; i < p; ++i)
      phiTiles.push_back(phi[i].get());
    arPart(result, prefixes, phiTiles, *mu);
    return;
  }
  validatePlainCoeffs(false);
  result = prefixes.at(0);
  result.multiplyPlain(*phiPlain[0]);
  for (int i = 2; i <= p; ++i) {
    CTile term(prefixes.at(i - 1));
    term.multiplyPlain(*phiPlain[i - 1]);
    result.add(term);
  }
  result.addPlain(*muPlain);
}

// ---------------------------------------------------------------- forecast

std::vector<std::shared_ptr<CTileTensor>> Arima::predictImpl(const CTensors& inputs) const
{
  always_assert(inputs.size() == 1);
  if (!isCoefsComputed())
    throw std::runtime_error("coefficients are not computed yet. can not predict.");
  const CTileTensor& series = *inputs[0];
  verifyInput(series.getShape());
  CTile result(getHeContext());
  predict(result, series.getTileByFlatIndex(0));
  const int slots = getHeContext().slotCount();
  // The whole tile is returned as rows: row numValuesUsedForPrediction holds the forecast, and the
  // other rows are unmasked leftovers of the computation.
  TTShape shape({slots, 1});
  shape.setOriginalSizes({slots, 1});
  return {std::make_shared<CTileTensor>(CTileTensor::createSingleTile(getHeContext(), shape, result))};
}

void Arima::predict(CTile& result, const CTile& x) const
{
  if (!isCoefsComputed())
    throw std::runtime_error("Arima.predict: the model holds no coefficients: encrypt a plain model into it "
                             "(encode_encrypt) or fit it first");
  const bool encrypted = getIsEncryptedMode();
  if (encrypted)
    validateCoeffs(true);
  else
    validatePlainCoeffs(true);
  if (isVerbose()) {
    std::cout << (encrypted ? "Running Arima::predict using encrypted coefficients."
                            : "Running Arima.predict using plain coefficients.")
              << std::endl;
    if (encrypted && getHeContext().hasSecretKey()) {
      mu->debugPrint("mu", VERBOSITY_REGULAR, std::cout);
      for (int i = 0; i < p; ++i)
        phi[i]->debugPrint("phi" + std::to_string(i + 1), VERBOSITY_REGULAR, std::cout);
      theta1->debugPrint("theta1", VERBOSITY_REGULAR, std::cout);
      if (varw)
        varw->debugPrint("varw", VERBOSITY_REGULAR, std::cout);
    } else if (!encrypted) {
      muPlain->debugPrint("mu", VERBOSITY_REGULAR, std::cout);
      for (int i = 0; i < p; ++i)
        phiPlain[i]->debugPrint("phi" + std::to_string(i), VERBOSITY_REGULAR, std::cout);
      theta1Plain->debugPrint("theta1", VERBOSITY_REGULAR, std::cout);
      if (varwPlain)
        varwPlain->debugPrint("varw", VERBOSITY_REGULAR, std::cout);
    }
  }

  int c = numValuesUsedForPrediction;
  CTile y(x);
  if (d == 1) {
    differentiateSeries(y, 1, c);
    --c;
  }
  // Lags up to slot c, the slot of the value that follows the series.
  const std::shared_ptr<std::vector<CTile>> prefixesPtr = calcSeriesPrefixes(y, c + 1);
  always_assert(prefixesPtr != nullptr);
  CTile ar(getHeContext());
  predictSeriesByAr(ar, *prefixesPtr);

  // Slot t of e holds the one-step error of value t - 1; after step j slot t holds the forecast of
  // value t for t <= p + j - 1, so step c - p + 1 reaches slot c.
  std::optional<CTile> e;
  CTile res(getHeContext());
  // For c = 5 and p = 2 there are 4 steps: slot 5 in the last one builds on slot 4 of the step
  // before, that on slot 3, and that on slot 2 in the first step, whose earlier error counts as
  // zero.
  const int steps = c - p + 1;
  always_assert(steps > 0);
  for (int step = 0; step < steps; ++step) {
    res = ar;
    // Each step after the first multiplies by theta1 a value that already contains the previous
    // step's product, so the multiplication depth grows with the length of the series.
    if (e) {
      if (encrypted)
        e->multiply(*theta1);
      else
        e->multiplyPlain(*theta1Plain);
      res.add(*e);
    }
    if (step + 1 < steps) {
      e = y;
      e->sub(res);
      e->rotate(-1);
    }
  }
  // With N values given, slot N - 1 of res holds the forecast difference and slot N - 1 of x the
  // last value. Their sum moves to slot N, where the forecast lies without differencing too.
  if (d == 1) {
    // The next difference plus the last value, moved to the slot after the series.
    res.add(x);
    res.rotate(-1);
  }
  result = std::move(res);
}

} // namespace orvane
