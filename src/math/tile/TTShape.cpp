/*
 * Keeps the ordered list of dimensions that describes how a tensor is cut into tiles, plus one
 * flag saying that dimensions 0 and 1 form a diagonalized pair. Queries read the dimensions afresh
 * on each call, and sizes come from products over them. Most whole-shape changes, loading and
 * assignment included, work on copied dimensions and finish in commitDims, so an exception on the
 * way leaves the shape as it was. The flag and the marks inside the first two dimensions must
 * agree, which is why adding, removing, reordering and slicing restrict what a diagonalized shape
 * may do. Errors mostly leave through reportError as std::invalid_argument.
 */
#include "math/tile/TTShape.h"

#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/MathUtils.h"
#include "math/tile/TTDiagUtils.h"

#include <algorithm>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace orvane {

namespace {

// ttShapeJoin joins the decimal texts of a list of ints with sep.
std::string ttShapeJoin(const std::vector<int>& vals, const std::string& sep)
{
  std::string res;
  // The separator goes before every element but the first, so {2, 8} with " x " gives "2 x 8" and
  // an empty list gives an empty string.
  for (std::size_t i = 0; i < vals.size(); ++i)
    res += (i ? sep : "") + std::to_string(vals[i]);
  return res;
}

} // namespace

TTShape::TTShape(std::initializer_list<int> tileSizes) : TTShape(std::vector<int>(tileSizes)) {}

TTShape::TTShape(const std::vector<int>& tileSizes)
{
  // Only tile sizes are known here, so each dimension gets -1 as its original size, to be filled
  // in later, for example by setOriginalSizes.
  for (int t : tileSizes)
    addDim(TTDim(-1, t));
}

// Clones every TTDim. Copying the pointers alone would let a change to one shape show up in the
// other.
TTShape::TTShape(const TTShape& src) : SaveableBasic(src), diagonalized(src.diagonalized)
{
  dims.reserve(src.dims.size());
  for (const auto& d : src.dims)
    dims.push_back(std::make_shared<TTDim>(*d));
}

TTShape& TTShape::operator=(const TTShape& src)
{
  if (this != &src) {
    // The flag follows commitDims because that call may still throw while allocating; in that case
    // neither the dimensions nor the flag have changed.
    commitDims(src.getDims());
    diagonalized = src.diagonalized;
  }
  return *this;
}

std::vector<TTDim> TTShape::getDims() const
{
  std::vector<TTDim> res;
  res.reserve(dims.size());
  for (const auto& d : dims)
    res.push_back(*d);
  return res;
}

// Hands out the live dimension, not a copy: changes made through the pointer reach this shape, and
// since commitDims writes into existing objects, the holder also sees later whole-shape changes.
// Use getDims for an independent snapshot.
std::shared_ptr<TTDim> TTShape::shareDim(int i) const
{
  validateDimExists(i);
  return dims[i];
}

// Replaces the dimensions by value while keeping the existing TTDim objects at the positions both
// lists have, so pointers from shareDim stay attached. Going from 2 to 3 dimensions overwrites
// objects 0 and 1 and allocates one; going from 3 to 2 drops the third, which lives on only for
// whoever still holds it. The diagonalized flag is left to the caller.
void TTShape::commitDims(const std::vector<TTDim>& newDims)
{
  // Assigning a TTDim cannot throw, so the shape changes only once the new values are ready.
  const std::size_t keep = std::min(dims.size(), newDims.size());
  // These are the shape's own objects, shared rather than cloned, so the assignments below already
  // change the shape before the swap. All allocation must therefore stay above them.
  std::vector<std::shared_ptr<TTDim>> res(dims.begin(), dims.begin() + keep);
  res.reserve(newDims.size());
  for (std::size_t i = keep; i < newDims.size(); ++i)
    res.push_back(std::make_shared<TTDim>(newDims[i]));
  for (std::size_t i = 0; i < keep; ++i)
    *res[i] = newDims[i];
  dims.swap(res);
}

// ---- Adding and removing dimensions ----

void TTShape::addDim(const TTDim& dim, int place)
{
  if (dim.isDiagonalized())
    reportError("Can't add a diagonalized dim. To specify diagonalization, first add ordinary dims, then use "
                "TTShape.set_diagonalized().",
                -1);
  // Either position would push a member of the diagonalized pair away from index 0 or 1, where the
  // rest of the code expects it.
  if (diagonalized && (place == 0 || place == 1))
    reportError("Can't add dimensions in the first or second positions of a diagonalized shape.", -1);
  auto d = std::make_shared<TTDim>(dim);
  // A place outside the current positions, such as -1 or the number of dimensions, appends instead
  // of failing.
  if (place >= 0 && place < getNumDims())
    dims.insert(dims.begin() + place, std::move(d));
  else
    dims.push_back(std::move(d));
}

void TTShape::insertDimAt(const TTDim& dim, int pos)
{
  // Stricter than addDim: a position equal to the number of dimensions appends, and anything
  // beyond it or below 0 is an error.
  if (pos < 0 || pos > getNumDims())
    reportError("Cannot insert a dimension at position " + std::to_string(pos) + ": positions run from 0 to " +
                    std::to_string(getNumDims()),
                -1);
  dims.insert(dims.begin() + pos, std::make_shared<TTDim>(dim));
}

void TTShape::removeDim(int i)
{
  if (i < 0 || i >= getNumDims())
    throw std::runtime_error("Given dim doesn't exists");
  if (diagonalized && (i == 0 || i == 1))
    reportError("Cannot remove any of the first two dims of a diagonalized shape", -1);
  // At least two dimensions must remain after the removal, so a shape of two refuses it even for a
  // valid index.
  if (getNumDims() < 3)
    throw std::runtime_error("Number of dims is less than 3");
  dims.erase(dims.begin() + i);
}

// order[k] names the old position of the dimension that ends up at k: {2, 0, 1} turns [A, B, C]
// into [C, A, B]. The pointers themselves move, so a pointer from shareDim follows its dimension
// to the new place.
void TTShape::reorderDims(const std::vector<int>& order)
{
  if (diagonalized)
    reportError("Cannot reorder a diagonalized shape", -1);
  const int n = getNumDims();
  std::vector<bool> seen(n, false);
  bool isPermutation = static_cast<int>(order.size()) == n;
  for (int k = 0; isPermutation && k < n; ++k) {
    // The range tests must precede the lookup in seen, which would otherwise be indexed out of
    // bounds. {0, 0, 1} fails at k = 1 because 0 is already taken.
    isPermutation = order[k] >= 0 && order[k] < n && !seen[order[k]];
    if (isPermutation)
      seen[order[k]] = true;
  }
  if (!isPermutation) {
    std::ostringstream text;
    text << "Cannot reorder dimensions by " << order << ": it is not a permutation of the " << n << " dimensions";
    reportError(text.str(), -1);
  }
  std::vector<std::shared_ptr<TTDim>> res(n);
  for (int k = 0; k < n; ++k)
    res[k] = dims[order[k]];
  dims.swap(res);
}

// Copies the dimensions of the half-open range [first, last), so the result shares nothing with
// this shape.
TTShape TTShape::getSubShape(int first, int last) const
{
  if (first >= last)
    reportError("Can't return an empty sub shape", -1);
  if (first < 0 || last > getNumDims())
    reportError("Sub shape range [" + std::to_string(first) + ", " + std::to_string(last) +
                    ") exceeds the dimensions [0, " + std::to_string(getNumDims()) + ")",
                -1);
  // Starting at 1, or taking just [0, 1), would separate the pair. A range starting at 2 or later
  // leaves both out and yields an ordinary shape.
  if (diagonalized && (first == 1 || (first == 0 && last == 1)))
    reportError("Cannot return a subshape of a diagonalized shape with just one of the two diagonalized dimensions. "
                "first=" +
                    std::to_string(first) + " last=" + std::to_string(last),
                -1);
  TTShape res;
  for (int i = first; i < last; ++i)
    res.dims.push_back(std::make_shared<TTDim>(*dims[i]));
  // The check above guarantees that both dimensions of the pair are in the range here.
  // setDiagonalized sets the flag, marks the copies again and validates the smaller shape.
  if (first == 0 && diagonalized)
    res.setDiagonalized(true);
  return res;
}

// ---- Sizes ----

std::vector<int> TTShape::getOriginalSizes(bool includeDuplications) const
{
  std::vector<int> res;
  res.reserve(dims.size());
  // With duplications included, a dimension of original size 1 duplicated 8 times counts as 8, the
  // number of logical positions it fills.
  for (const auto& d : dims)
    res.push_back(includeDuplications ? std::max(d->getOriginalSize(), d->getNumDuplicated()) : d->getOriginalSize());
  return res;
}

std::vector<int> TTShape::getTileSizes() const
{
  std::vector<int> res;
  res.reserve(dims.size());
  for (const auto& d : dims)
    res.push_back(d->getTileSize());
  return res;
}

std::vector<int> TTShape::getExternalSizes() const
{
  std::vector<int> res;
  res.reserve(dims.size());
  for (const auto& d : dims)
    res.push_back(d->getExternalSize());
  return res;
}

// Multiplies one size, chosen by the member pointer, over all dimensions; a shape without
// dimensions gives 1. With the int maximum as bound, sizes 65536 and 65536 reach 2^32 and are
// reported at the second factor, even if a later factor would be 0. Since the bounds in use fit an
// int, the final cast loses nothing.
int TTShape::checkedProduct(int (TTDim::*size)() const, int64_t bound, const char* what) const
{
  // In 64 bits, checked after each factor: sizes of up to 2^31 each cannot overflow before the
  // check. An incomplete dimension contributes -1.
  int64_t res = 1;
  for (const auto& d : dims) {
    res *= ((*d).*size)();
    if (res > bound || res < -bound)
      reportError("The shape has more than " + std::to_string(bound) + " " + what, -1);
  }
  return static_cast<int>(res);
}

int TTShape::getNumUsedTiles() const { return checkedProduct(&TTDim::getExternalSize, MAX_NUM_TILES, "tiles"); }

int TTShape::getNumSlotsInTile() const
{
  return checkedProduct(&TTDim::getTileSize, std::numeric_limits<int>::max(), "slots in a tile");
}

int TTShape::getNumOriginalSlots() const
{
  // Must come before the product: an incomplete size enters as -1, and two of them would cancel
  // into a plausible positive count.
  always_assert(!isIncomplete());
  return checkedProduct(&TTDim::getOriginalSize, std::numeric_limits<int>::max(), "original elements");
}

// Gives the distance in slots between neighbours along dimension i, with the last dimension
// fastest. Tile sizes [2, 4, 8] give 32, 8 and 1.
int TTShape::getRotateOffsetOfDim(int i) const
{
  validateDimExists(i);
  int res = 1;
  for (int j = i + 1; j < getNumDims(); ++j)
    res *= dims[j]->getTileSize();
  return res;
}

// ---- Queries ----

bool TTShape::isIncomplete() const { return getNumIncompleteDims() > 0; }

// A shape without dimensions answers true here (0 == 0), although isIncomplete answers false for
// it.
bool TTShape::areAllDimsIncomplete() const { return getNumIncompleteDims() == getNumDims(); }

int TTShape::getNumIncompleteDims() const
{
  return static_cast<int>(std::count_if(dims.begin(), dims.end(), [](const auto& d) { return d->isIncomplete(); }));
}

bool TTShape::containsUnknownUnusedSlots() const
{
  return std::any_of(dims.begin(), dims.end(), [](const auto& d) { return d->getAreUnusedSlotsUnknown(); });
}

bool TTShape::includesDuplicatedSlots() const
{
  return std::any_of(dims.begin(), dims.end(), [](const auto& d) { return d->getNumDuplicated() >= 2; });
}

int TTShape::getNumComplexPackedDims() const
{
  return static_cast<int>(
      std::count_if(dims.begin(), dims.end(), [](const auto& d) { return d->getIsComplexPacked(); }));
}

int TTShape::getComplexPackedDim() const
{
  for (int i = 0; i < getNumDims(); ++i)
    if (dims[i]->getIsComplexPacked())
      return i;
  return -1;
}

// True for the one dimension with a tile size above 1 that has only sizes of 1 before it. For tile
// sizes [1, 8, 4] that is dimension 1; dimension 0 is degenerate and dimension 2 comes too late.
bool TTShape::isFirstNonDegenerateTileDim(int i) const
{
  validateDimExists(i);
  if (dims[i]->getTileSize() <= 1)
    return false;
  for (int j = 0; j < i; ++j)
    if (dims[j]->getTileSize() != 1)
      return false;
  return true;
}

// Holds when every dimension but the last has tile size 1, as in [1, 1, 16]. The last size is not
// examined, and a negative numDims accepts any number of dimensions.
bool TTShape::isBatchPacking(int numDims) const
{
  if (numDims >= 0 && numDims != getNumDims())
    return false;
  for (int j = 0; j + 1 < getNumDims(); ++j)
    if (dims[j]->getTileSize() != 1)
      return false;
  return true;
}

// ---- Whole-shape changes ----

void TTShape::setAllUnusedSlotsUnknown()
{
  std::vector<TTDim> res = copyDims();
  for (TTDim& d : res)
    d.setUnusedSlotsUnknown();
  commitDims(res);
}

void TTShape::clearUnknowns()
{
  std::vector<TTDim> res = copyDims();
  for (TTDim& d : res)
    d.setAreUnusedSlotsUnknown(false);
  commitDims(res);
}

void TTShape::removeDuplications()
{
  std::vector<TTDim> res = copyDims();
  for (TTDim& d : res)
    d.setNumDuplicated(1);
  commitDims(res);
}

void TTShape::setAllInterleaved()
{
  std::vector<TTDim> res = copyDims();
  for (TTDim& d : res)
    if (!d.isInterleaved())
      d.setInterleaved(true, 1);
  commitDims(res);
}

void TTShape::setOriginalSizes(const std::vector<int>& orgSizes, bool keepInterleavedExternalSizes)
{
  if (orgSizes.size() != dims.size())
    throw std::invalid_argument("orgSizes.size() == dims.size(): orgSizes holds " + std::to_string(orgSizes.size()) +
                                " sizes, the shape has " + std::to_string(dims.size()) + " dims");
  // The sizes go into copies first: if one dimension rejects its size, the earlier ones have not
  // changed in the shape either.
  std::vector<TTDim> res = copyDims();
  for (std::size_t i = 0; i < res.size(); ++i)
    res[i].setOriginalSize(orgSizes[i], keepInterleavedExternalSizes);
  commitDims(res);
}

void TTShape::setOriginalSizes(std::initializer_list<int> orgSizes, bool keepInterleavedExternalSizes)
{
  setOriginalSizes(std::vector<int>(orgSizes), keepInterleavedExternalSizes);
}

// ---- Derived shapes ----

TTShape TTShape::getWithDuplicatedDims(const std::vector<int>& dimIndexes) const
{
  // All indexes are checked before the copy is made, because the loop below indexes the dimensions
  // unchecked.
  for (int i : dimIndexes)
    if (i < 0 || i >= getNumDims())
      throw std::out_of_range("dim " + std::to_string(i) + " is out of range: give a dimension index from 0 to " +
                              std::to_string(getNumDims() - 1) + " (the shape has " + std::to_string(getNumDims()) +
                              " dimensions)");
  TTShape res(*this);
  for (int i : dimIndexes)
    res.dims[i]->duplicate(-1);
  return res;
}

TTShape TTShape::getWithDuplicatedDims(std::initializer_list<int> dimIndexes) const
{
  return getWithDuplicatedDims(std::vector<int>(dimIndexes));
}

TTShape TTShape::getWithDuplicatedDim(int dimIndex) const { return getWithDuplicatedDims(std::vector<int>{dimIndex}); }

TTShape TTShape::getIncompleteTileSizesAndInterleaved() const
{
  TTShape res;
  for (const auto& d : dims)
    res.dims.push_back(std::make_shared<TTDim>(d->getAsIncompleteTileSizeAndInterleaved()));
  return res;
}

// ---- Diagonalization ----

void TTShape::setDiagonalized(bool val)
{
  if (!val) {
    std::vector<TTDim> res = copyDims();
    // The bound on res.size() lets the flag be cleared on a shape with fewer than two dimensions.
    for (std::size_t i = 0; i < res.size() && i < 2; ++i)
      res[i].setDiagonalized(false, -1, -1);
    commitDims(res);
    diagonalized = false;
    return;
  }
  if (getNumDims() < 2)
    reportError("To turn on diagonlization at least two dimensions must be present", -1);
  TTShape res(*this);
  res.diagonalized = true;
  // Both dimensions store the same block size, the product of their tile sizes: 4 and 8 give 32.
  // validateLoaded recomputes this product to check a loaded shape.
  const int blockSize = dims[0]->getTileSize() * dims[1]->getTileSize();
  res.dims[0]->setDiagonalized(true, blockSize, 0);
  res.dims[1]->setDiagonalized(true, blockSize, 1);
  TTDiagUtils::validateShape(res);
  commitDims(res.getDims());
  diagonalized = true;
}

void TTShape::validate() const
{
  if (diagonalized)
    TTDiagUtils::validateShape(*this);
}

// ---- Compatibility ----

bool TTShape::isCompatible(const TTShape& other, ActionType actionType) const
{
  if (getNumDims() != other.getNumDims() || diagonalized || other.diagonalized)
    return false;
  for (int i = 0; i < getNumDims(); ++i)
    if (!dims[i]->isCompatible(*other.dims[i], actionType))
      return false;
  return true;
}

void TTShape::assertCompatible(const TTShape& other, ActionType actionType, const std::string& text) const
{
  std::string msg;
  if (getNumDims() != other.getNumDims()) {
    msg = "Mismatching order: " + std::to_string(getNumDims()) + " vs " + std::to_string(other.getNumDims());
  } else {
    // Filling msg ends the loop, so only the first mismatching dimension is reported.
    for (int i = 0; i < getNumDims() && msg.empty(); ++i)
      if (!dims[i]->isCompatible(*other.dims[i], actionType))
        msg = "Dimension " + std::to_string(i) + " mismatches: " + dims[i]->toString() + " vs. " +
              other.dims[i]->toString();
  }
  if (msg.empty())
    return;
  throw std::invalid_argument(text.empty() ? msg : text + ": " + msg);
}

void TTShape::applyCompatibilityAdjustments(const TTShape& other, ActionType actionType)
{
  std::vector<TTDim> res = copyDims();
  // The at() call throws std::out_of_range when other has fewer dimensions, before anything is
  // committed.
  for (std::size_t i = 0; i < res.size(); ++i)
    res[i].applyCompatibilityAdjustments(*other.dims.at(i), actionType);
  commitDims(res);
}

// ---- Checks and error reports ----

void TTShape::validateDimExists(int i) const
{
  if (i < 0 || i >= getNumDims())
    reportError("Dimension " + std::to_string(i) + " does not exist for this shape", -1);
}

void TTShape::assertOriginalSizes(const std::vector<int>& sizes) const
{
  if (static_cast<int>(sizes.size()) != getNumDims())
    reportError("expected shape with " + std::to_string(sizes.size()) + " dims", -1);
  for (int i = 0; i < getNumDims(); ++i)
    if (sizes[i] != 0 && sizes[i] != dims[i]->getOriginalSize())
      reportError("expected shape with original size of " + std::to_string(sizes[i]), i);
}

void TTShape::refuseComplexPacking(const std::string& operationName) const
{
  const int d = getComplexPackedDim();
  if (d >= 0)
    dims[d]->reportPackingError("complex packed dimension", operationName, this, d);
}

void TTShape::allowDimPacking(int i, const std::vector<TTDimTilingMethod>& methods, const std::vector<TTDimFlag>& flags,
                              const std::string& operationName) const
{
  validateDimExists(i);
  dims[i]->allowPackingImpl(methods, flags, operationName, this, i);
}

void TTShape::reportError(const std::string& text, int dimIndex) const
{
  // A named dimension must exist: a wrong index is itself the error to report.
  if (dimIndex >= 0)
    validateDimExists(dimIndex);
  throw std::invalid_argument(text);
}

void TTShape::reportError(const std::string& text, const TTShape& /*expected*/) const
{
  throw std::invalid_argument(text);
}

void TTShape::reportError(const std::string& text, int dimIndex, const TTDim& /*expected*/) const
{
  reportError(text, dimIndex);
}

// ---- Text and binary forms ----

void TTShape::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (!title.empty())
    out << title << " ";
  out << "[";
  if (diagonalized)
    out << " (d)";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i > 0)
      out << ", ";
    dims[i]->debugPrint("", verbosity, out);
  }
  out << "]";
}

std::string TTShape::tileLayoutToString() const { return "( " + ttShapeJoin(getTileSizes(), " x ") + " )"; }

// Writes the dimension count, the flag and then each dimension, the order load reads them in, and
// returns the number of bytes written.
std::streamoff TTShape::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  BinIoUtils::writeDimInt(stream, getNumDims());
  BinIoUtils::writeBool(stream, diagonalized);
  for (const auto& d : dims)
    d->save(stream);
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

// Reads into a separate shape and commits only after validateLoaded, so a short or inconsistent
// stream leaves this shape as it was, though the stream has advanced.
std::streamoff TTShape::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  const int count = BinIoUtils::readInt32Checked(stream, 0, MAX_LOADED_DIMS);
  const bool diag = BinIoUtils::readFlag(stream);
  if (!stream)
    throw std::runtime_error("TTShape.load: unexpected end of stream");
  TTShape res;
  // Set directly, not through setDiagonalized, because the dimensions bring their own marks from
  // the stream and validateLoaded has to compare those with the flag.
  res.diagonalized = diag;
  for (int i = 0; i < count; ++i) {
    // Each dimension checks its own bytes, so a short stream stops the loop at once.
    TTDim d(1, 1);
    d.load(stream);
    res.dims.push_back(std::make_shared<TTDim>(d));
  }
  res.validateLoaded();
  commitDims(res.getDims());
  diagonalized = diag;
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

// Requires the flag and the marks to tell the same story: with the flag on, dimensions 0 and 1
// carry their own index and the shared block size; all other dimensions carry no mark.
void TTShape::validateLoaded() const
{
  // Establishes that dims[0] and dims[1] exist before the loop reads their tile sizes.
  bool consistent = !diagonalized || getNumDims() >= 2;
  for (int i = 0; consistent && i < getNumDims(); ++i) {
    const TTDim& d = *dims[i];
    if (diagonalized && i < 2)
      consistent = d.isDiagonalized() && d.getDiagonalizedDimIndex() == i &&
                   d.getDiagonalizedBlockSize() == dims[0]->getTileSize() * dims[1]->getTileSize();
    else
      consistent = !d.isDiagonalized();
  }
  if (!consistent)
    throw std::runtime_error("TTShape.load: the diagonalization marks of the shape and its dimensions disagree");
  // Runs last, so the diagonal checks see only a shape whose marks already agree.
  validate();
}

bool TTShape::operator==(const TTShape& other) const
{
  if (diagonalized != other.diagonalized || getNumDims() != other.getNumDims())
    return false;
  for (int i = 0; i < getNumDims(); ++i)
    if (*dims[i] != *other.dims[i])
      return false;
  return true;
}

} // namespace orvane
