// The debug print and the integrity check of PTileTensor.
#include "math/tile/PTileTensor.h"

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/PrintOptions.h"
#include "hebase/utils/PrintUtils.h"
#include "hebase/utils/TextBox.h"
#include "math/tensor/ComplexTensor.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tile/TTComplexPackUtils.h"
#include "math/tile/TTEncoder.h"
#include "math/tile/TTIterator.h"

#include <cmath>
#include <complex>
#include <sstream>
#include <stdexcept>

namespace orvane {

namespace {

// Writes the report of a slot that breaks the integrity check and throws.
template <class T>
[[noreturn]] void pTileTensorIntegrityFailure(const TTIterator& it, const T& actual, const T& expected,
                                              double deviation, double epsilon)
{
  std::cout << "Tile tensor integrity check failed." << std::endl;
  if (!it.isUsed())
    std::cout << "At an unused slot location" << std::endl;
  std::cout << "Tile tensor iterator at current position:" << std::endl;
  std::cout << it << std::endl;
  std::cout.precision(8);
  std::cout << "Actual value: " << actual << std::endl;
  std::cout << "Expected value: " << expected << std::endl;
  std::cout << "Diff: " << deviation << std::endl;
  std::cout << "Epsilon: " << epsilon << std::endl;
  throw std::runtime_error("Tile tensor integrity check failed.");
}

// pTileTensorIsFinite tells whether a decoded slot is neither NaN nor infinite.
bool pTileTensorIsFinite(double v) { return std::isfinite(v); }
// Both parts must be finite; one infinite or NaN part is enough to fail the slot.
bool pTileTensorIsFinite(const std::complex<double>& v) { return std::isfinite(v.real()) && std::isfinite(v.imag()); }

// Walks every slot of every tile of layout, comparing the decoded tiles with expected (used
// slots) and zero (known unused slots); returns the largest deviation.
template <class T, class Tensor, class Decode>
double pTileTensorCheckSlots(const TTShape& layout, const Tensor& expected, Decode decode, double epsilon)
{
  double largest = 0;
  TTIterator it(layout);
  do {
    // Decoding happens once per tile, and the inner loop then visits that tile's slots.
    const std::vector<T> vals = decode(it.getExternalPos());
    // In a do-while loop continue jumps to the condition, so nextTile still runs and the walk
    // moves on to the next tile.
    if (vals.empty()) // a debug-empty context decodes no values
      continue;
    do {
      // The layout promises nothing about an unused slot marked unknown, so there is no value to
      // compare it with.
      if (!it.isUsed() && it.isUnknown())
        continue;
      const T actual = vals.at(it.getInternalPos());
      const T want = it.isUsed() ? expected.at(it.getOriginalPos()) : T(0);
      // For complex values this is the modulus of the difference: 3+4i against 0 deviates by 5.
      const double deviation = std::abs(actual - want);
      // Written as "not within" so that a NaN fails; an infinity fails even against an infinite
      // epsilon.
      if (!pTileTensorIsFinite(actual) || !(deviation <= epsilon))
        pTileTensorIntegrityFailure(it, actual, want, deviation, epsilon);
      largest = std::max(largest, deviation);
    } while (it.nextInTile());
  } while (it.nextTile());
  // Stays 0 when no slot was compared, as when every tile decodes to no values.
  return largest;
}

} // namespace

void PTileTensor::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "PTileTensor", title);
  out << " " << shape;
  if (lazyMode == LAZY_ENCODING)
    out << " LAZY_ENCODING lazyCI=" << lazyChainIndex;
  else if (lazyMode == LAZY_LOADING)
    out << " LAZY_LOADING lazyCI=" << lazyChainIndex;
  out << " packed=" << (isPacked ? 1 : 0) << std::endl;
  // The content is decoded from the tiles, so a tensor that is not packed stops at the summary
  // line whatever the verbosity.
  if (!isPacked || verbosity < VERBOSITY_DETAILED)
    return;
  debugPrintContent(out);
  if (verbosity < VERBOSITY_EXTRA_DETAILED)
    return;
  out << std::endl << "Tile Tensor Tiles:" << std::endl;
  TensorIterator it = getExternalIterator();
  do {
    out << indicesToString(it.getIndices()) << std::endl;
    tiles[it.getPos()].debugPrint("Tile index " + std::to_string(it.getPos()), VERBOSITY_REGULAR, out);
  } while (it.next());
}

void PTileTensor::debugPrintContent(std::ostream& out) const
{
  out << std::endl << "Tile tensor logical content:" << std::endl;
  TTEncoder(*he).decodeDouble(*this).nicePrint(out, true);
  out << std::endl;
  // The grid is tried only when the option is on; when it reports that it does not fit, the tiles
  // are listed one by one below.
  if (!getPrintOptions().ttDemoTiles || debugPrintTileArray(out))
    return;
  out << "Tiles:" << std::endl;
  const Encoder encoder(*he);
  const bool boxed = printTilesAsBoxed();
  TensorIterator it = getExternalIterator();
  do {
    out << std::endl << "Tile" << vectorToString(it.getIndices()) << std::endl;
    if (boxed)
      out << getTileAsBox(it.getPos());
    else
      printVector(out, encoder.decodeDouble(tiles[it.getPos()]));
    out << std::endl;
  } while (it.next());
}

bool PTileTensor::printTilesAsBoxed() const
{
  const std::vector<int> tileSizes = shape.getTileSizes();
  if (tileSizes.empty())
    return false;
  // One long dimension rules out the table form: a size of 80 still passes, 81 does not.
  for (int t : tileSizes)
    if (t > 80)
      return false;
  return !DoubleTensor::getDimsFor2dArrayPrint(tileSizes).empty();
}

TextBox PTileTensor::getTileAsBox(int flatIndex) const
{
  const std::vector<double> vals = Encoder(*he).decodeDouble(getTileByFlatIndex(flatIndex));
  DoubleTensor t;
  t.init(shape.getTileSizes(), vals, false);
  std::ostringstream text;
  t.nicePrint(text, false);
  TextBox box(text.str());
  box.addBorder();
  return box;
}

bool PTileTensor::debugPrintTileArray(std::ostream& out) const
{
  if (!printTilesAsBoxed())
    return false;
  const std::vector<int> external = shape.getExternalSizes();
  const std::vector<int> externalDims = DoubleTensor::getDimsFor2dArrayPrint(external);
  if (externalDims.empty())
    return false;
  const int lastDim = externalDims.back();
  always_assert(lastDim >= 0);
  const std::vector<int> tileSizes = shape.getTileSizes();
  // Calling back() relies on printTilesAsBoxed above, which has already refused tile sizes without
  // a two-dimensional print form.
  const int tileDim = DoubleTensor::getDimsFor2dArrayPrint(tileSizes).back();
  // Estimates the width of a printed row before anything is written, so that the caller can still
  // fall back to the list. With tiles 16 wide, 4 in a row give (4 + 2) * 16 = 96 and fit, while 8
  // give 160 and do not.
  if ((external[lastDim] + 2) * tileSizes[tileDim] > 150)
    return false;
  out << "Tile array:" << std::endl;
  std::vector<std::string> titles;
  std::vector<TextBox> boxes;
  // Rows of tiles with the last dimension fastest; the flat index is dimension 0 fastest.
  TensorIterator rowIt(external, false);
  do {
    const std::vector<int>& ind = rowIt.getIndices();
    int flat = 0;
    // Folds the indices from the last dimension down to match the flat order of the tiles. For
    // external sizes 2 and 3 and indices 1 and 2, flat becomes 2, then 2 * 2 + 1 = 5.
    for (int d = static_cast<int>(ind.size()) - 1; d >= 0; --d)
      flat = flat * external[d] + ind[d];
    boxes.push_back(getTileAsBox(flat));
    titles.push_back("Tile" + vectorToString(ind));
    // Boxes are gathered until the row's last tile and then printed side by side. The final
    // position also ends a row, so no boxes are left over after the loop.
    if (ind[lastDim] == external[lastDim] - 1) {
      TextBox::printRow(out, titles, boxes, 2);
      out << std::endl;
      titles.clear();
      boxes.clear();
    }
  } while (rowIt.next());
  return true;
}

// Compares the tiles with the tensor decoded from those same tiles. It therefore tests whether the
// slots agree with the layout, and cannot tell whether the values are the ones the caller meant to
// encode.
double PTileTensor::assertIntegrity(double epsilon) const
{
  validatePacked();
  const TTEncoder ttEncoder(*he);
  // Added noise is switched off here and on the separate encoder below, because both decode the
  // same tiles and noise in either would show up as deviation.
  ttEncoder.getEncoder().setDecryptAddedNoiseEnabled(false);
  const DoubleTensor expected = ttEncoder.decodeDouble(*this);
  Encoder encoder(*he);
  encoder.setDecryptAddedNoiseEnabled(false);
  const int cdim = shape.getComplexPackedDim();
  // A negative index means that no dimension is complex-packed, so slots are compared as real
  // numbers.
  if (cdim < 0)
    return pTileTensorCheckSlots<double>(
        shape, expected, [&](int i) { return encoder.decodeDouble(tiles[i]); }, epsilon);
  // With complex packing a slot holds a complex number, so the expected real elements are packed
  // the same way first. The walk then uses the preprocessed layout instead of shape, so that its
  // original positions index the packed tensor.
  const ComplexTensor packed =
      ComplexTensor::createPacked(expected, cdim, TTComplexPackUtils::getPackingBlockSize(shape));
  const TTShape layout = TTComplexPackUtils::createPreprocessedShapeForComplexPacking(shape);
  return pTileTensorCheckSlots<std::complex<double>>(
      layout, packed, [&](int i) { return encoder.decodeComplex(tiles[i]); }, epsilon);
}

} // namespace orvane
