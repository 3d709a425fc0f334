/*
 * Models one dimension of a tile-tensor layout and refuses field combinations that break its
 * packing rules. Most setters go through change, which edits a copy, runs validateValues on it and
 * only then assigns it; reinterpretOriginalSize and load build a separate object to the same end.
 * Slot counts come first (getOriginalSizeSlots, getNumDuplicatedSlots), and the tile counts and
 * unused-slot counts are derived from them. The stored externalSize decides the tile count only
 * for an interleaved dimension; otherwise getExternalSize works it out again from the other
 * fields. The text and binary forms likewise carry the external size only for interleaved
 * dimensions.
 */
#include "math/tile/TTDim.h"

#include "hebase/utils/AssertError.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/MathUtils.h"
#include "math/tile/TTComplexPackUtils.h"
#include "math/tile/TTShape.h"

#include <algorithm>
#include <stdexcept>

namespace orvane {

namespace {

// ttDimCeilDiv is ceil(a / b) for a >= 0 and b > 0, without overflow near the int range.
int ttDimCeilDiv(int a, int b) { return static_cast<int>((static_cast<long long>(a) + b - 1) / b); }

// ttDimRefuseTileSize refuses a tile size of 0 or less, naming it and what to give.
[[noreturn]] void ttDimRefuseTileSize(int tileSize)
{
  throw std::invalid_argument("Tile size must be a positive number: " + std::to_string(tileSize) +
                              " given; give a power of 2 such as 1, 2 or 4");
}

} // namespace

TTDim::TTDim(int originalSize, int tileSize, int numDuplicated, bool areUnusedSlotsUnknown, bool interleaved,
             bool isComplexPacked)
    : originalSize(originalSize), externalSize(-1), tileSize(tileSize), numDuplicated(numDuplicated),
      areUnusedSlotsUnknown(areUnusedSlotsUnknown), interleaved(interleaved), isComplexPacked(isComplexPacked)
{
  // Checked ahead of validateValues, which looks at the original size first, so a bad tile size is
  // the one reported when both are wrong.
  if (tileSize <= 0)
    ttDimRefuseTileSize(tileSize);
  externalSize = computedExternalSize();
  validateValues();
}

template <typename F>
TTDim& TTDim::change(F&& f)
{
  // While f runs, this still holds the old values, so a lambda may read the old fields through
  // this and write the new ones through its parameter. If f or the validation throws, the copy is
  // dropped. The stored externalSize is not recomputed here; a lambda that needs a new one must
  // set it.
  TTDim res(*this);
  f(res);
  res.validateValues();
  *this = res;
  return *this;
}

// A plain dimension of size 1 with tile size 1 also counts as fully duplicated, since its one copy
// fills the tile.
bool TTDim::isFullyDuplicated() const { return originalSize == 1 && getNumDuplicatedSlots() == tileSize; }

int TTDim::computedExternalSize() const
{
  // Returning -1 here avoids a division by zero and leaves it to validateValues to report the bad
  // size.
  if (originalSize < 1 || tileSize < 1)
    return -1;
  return ttDimCeilDiv(getOriginalSizeSlots(), tileSize);
}

int TTDim::getOriginalSizeSlots() const
{
  if (!isComplexPacked)
    return originalSize;
  // A single complex-packed value is accepted only when duplicated, and then counts as one slot.
  if (originalSize == 1) {
    if (numDuplicated > 1)
      return 1;
    throw std::runtime_error("Dimension " + toString() +
                             " is complex packed with original size 1 and num duplications " +
                             std::to_string(numDuplicated));
  }
  if (originalSize == -1)
    throw std::runtime_error("Can't compute original size slots for incomplete dims");
  // The halving below relies on an even size. The incomplete marker -1 has already been refused
  // above, so it does not reach this check.
  always_assert(originalSize % 2 == 0);
  // In 64 bits: a loaded tile size is only checked after this (twice it may exceed an int).
  const int r = static_cast<int>(originalSize % (2 * static_cast<int64_t>(tileSize)));
  // Each full group of 2 * tileSize values takes tileSize slots, and the remainder r takes r slots
  // up to a whole tile. With tile size 4, size 10 gives r = 2 and 4 + 2 = 6 slots, while size 6
  // gives r = 6 and 0 + 4 = 4 slots.
  return (originalSize - r) / 2 + std::min(tileSize, r);
}

int TTDim::getNumDuplicatedSlots() const
{
  if (!isComplexPacked)
    return numDuplicated;
  if (numDuplicated == 1) {
    // An incomplete dimension passes here, but an odd size fails, including size 1 without
    // duplication.
    always_assert(originalSize < 0 || originalSize % 2 == 0);
    return 1;
  }
  // With complex packing numDuplicated counts two values per slot, so 16 copies fill the 8 slots
  // of a tile of 8.
  always_assert(numDuplicated % 2 == 0);
  return numDuplicated / 2;
}

int TTDim::getExternalSize() const
{
  // Only diagonalized index 0 is rounded up to whole blocks; index 1 falls through to the ordinary
  // count.
  if (diagonalized && diagonalizedDimIndex == 0) {
    if (isIncomplete())
      return -1;
    always_assert(diagonalizedBlockSize > 0);
    int o = originalSize;
    int t = tileSize;
    if (isComplexPacked) {
      if (tileSize != 1)
        throw std::runtime_error("Complex packing with diagonalized dim and tile size>1 not yet supported");
      if (o % 2 != 0)
        throw std::runtime_error("Complex packing with diagonalized dim and odd original size  not yet supported");
      // Two values share a slot, so the size is halved before rounding to blocks. The tile size is
      // known to be 1 at this point.
      o /= 2;
      t = 1;
    }
    // Rounds the size up to whole blocks, then counts tiles. Size 5 with block size 4 and tile
    // size 2 becomes 8 slots, hence 4 tiles, where the ordinary count would give 3.
    const int os = ttDimCeilDiv(o, diagonalizedBlockSize) * diagonalizedBlockSize;
    if (!isComplexPacked)
      always_assert(os % tileSize == 0);
    return os / t;
  }
  // Tested before the incomplete case, so an incomplete interleaved dimension can still report a
  // tile count that was set on it.
  if (interleaved)
    return externalSize;
  if (isIncomplete())
    return -1;
  return ttDimCeilDiv(getOriginalSizeSlots(), tileSize);
}

int TTDim::getMinimalExternalSize() const
{
  if (isIncomplete())
    return -1;
  // Ignores both the stored interleaved size and diagonal blocks, which makes it the lower bound
  // that interleaved external sizes are checked against.
  return ttDimCeilDiv(getOriginalSizeSlots(), tileSize);
}

int TTDim::getNumUsedSlots() const
{
  if (isIncomplete())
    return -1;
  // The larger of the two is the answer because duplication is allowed only for size 1: *2/8 uses
  // 2 slots and 5/4 uses 5.
  return std::max(getOriginalSizeSlots(), getNumDuplicatedSlots());
}

int TTDim::getNumUnusedSlots() const
{
  if (isIncomplete())
    return -1;
  // Counts over all tiles: 5/4 has 4 * 2 - 5 = 3 unused slots, and 9~6/2 has 2 * 6 - 9 = 3.
  return tileSize * getExternalSize() - getNumUsedSlots();
}

int TTDim::getMaxUsedSlotsInTile() const
{
  if (tileSize == 1)
    return 1;
  // Duplicated values lie in a single tile, so the number of copies bounds the slots used there.
  if (numDuplicated > 1)
    return numDuplicated;
  const int ext = getExternalSize();
  if (ext == 1)
    return originalSize;
  if (!interleaved)
    return tileSize;
  // Interleaving spreads the values over the tiles, so the fullest tile holds the rounded-up
  // share: 9~6/2 gives 9 / 6 rounded up, which is 2.
  return MathUtils::integerDivisionCeil(originalSize, ext);
}

int TTDim::getMaxUsedValuesInTile() const
{
  // A complex-packed dimension is never interleaved; over several tiles each tile but the last
  // holds a full group of 2 * tileSize values (real parts, then imaginary parts).
  if (!isComplexPacked || numDuplicated > 1)
    return getMaxUsedSlotsInTile();
  return getExternalSize() == 1 ? originalSize : 2 * tileSize;
}

// ---- Setters ----

TTDim& TTDim::setOriginalSize(int size, bool keepInterleavedExternalSize)
{
  return change([&](TTDim& d) {
    d.originalSize = size;
    // A stored -1 is no tile count to keep, so it is recomputed. When 9~6/2 is set to size 4 with
    // the flag on, it keeps min(6, 4) = 4 tiles; set to size 20 it would keep 6, below the 10
    // needed, and validation refuses it.
    if (keepInterleavedExternalSize && d.interleaved && d.externalSize != -1)
      d.externalSize = std::min(d.externalSize, size);
    else
      d.externalSize = d.computedExternalSize();
  });
}

TTDim& TTDim::setTileSize(int size)
{
  // An interleaved dimension keeps its stored tile count: 9~6/2 can go to tile size 4, which needs
  // 3 tiles, but not to tile size 1, which needs 9.
  return change([&](TTDim& d) { d.tileSize = size; });
}

TTDim& TTDim::setNumDuplicated(int num)
{
  return change([&](TTDim& d) { d.numDuplicated = num; });
}

TTDim& TTDim::setFullyDuplicated()
{
  return change([](TTDim& d) { d.numDuplicated = d.tileSize; });
}

TTDim& TTDim::setAreUnusedSlotsUnknown(bool areUnknown)
{
  return change([&](TTDim& d) { d.areUnusedSlotsUnknown = areUnknown; });
}

TTDim& TTDim::setUnusedSlotsUnknown()
{
  // Without spare slots this returns quietly, whereas setAreUnusedSlotsUnknown(true) on a
  // dimension such as 4/4 would throw.
  if (isIncomplete() || tileSize * getExternalSize() <= getNumUsedSlots())
    return *this;
  return setAreUnusedSlotsUnknown(true);
}

TTDim& TTDim::setInterleaved(bool interleavedVal, int externalSizeDivisor)
{
  return change([&](TTDim& d) {
    d.interleaved = interleavedVal;
    d.externalSize = d.getMinimalExternalSize();
    // Rounds up to the next multiple: 9 values in tiles of 2 need 5 tiles, and a divisor of 4
    // makes that 8. For an incomplete dimension the size is -1, whose remainder is never positive,
    // so it stays -1.
    if (externalSizeDivisor >= 2 && interleavedVal && d.externalSize % externalSizeDivisor > 0)
      d.externalSize += externalSizeDivisor - d.externalSize % externalSizeDivisor;
  });
}

TTDim& TTDim::setInterleavedExternalSize(int newSize)
{
  always_assert(interleaved);
  const int minimum = getMinimalExternalSize();
  // Refusing here, before the change, makes the message print the dimension with its current
  // external size rather than the rejected one.
  if (newSize < minimum)
    throw std::invalid_argument("Trying to set to dim [" + toString() + "] an external size " +
                                std::to_string(newSize) + " smaller than the minimum " + std::to_string(minimum));
  return change([&](TTDim& d) { d.externalSize = newSize; });
}

TTDim& TTDim::setIsComplexPacked(bool val)
{
  // The same original size is then read under the other packing: 6/4 spans 2 tiles, but 6(c)/4
  // needs only 4 slots and so 1 tile.
  return change([&](TTDim& d) { d.isComplexPacked = val; });
}

TTDim& TTDim::reduceOriginalSize(int newOriginalSize, int newInterleavedExternalSize)
{
  if (diagonalized)
    throw std::invalid_argument("Can't reduce original size on a diagonalized dim");
  // An incomplete dimension has size -1, so a positive new size is refused here as an increase.
  if (newOriginalSize > originalSize)
    throw std::runtime_error("TTDim.reduce_original_size: cannot increase original size. In dim " + toString() +
                             ", newOriginalSize=" + std::to_string(newOriginalSize));
  return change([&](TTDim& d) {
    d.originalSize = newOriginalSize;
    // With 0 or less the stored tile count stays as it is, neither capped nor recomputed: 9~6/2
    // reduced to size 4 still has 6 tiles.
    if (newInterleavedExternalSize > 0)
      d.externalSize = newInterleavedExternalSize;
  });
}

void TTDim::setIncomplete()
{
  // The three fields have to change together, because validateValues refuses an incomplete
  // dimension that is duplicated or has unknown slots.
  change([](TTDim& d) {
    d.originalSize = -1;
    d.numDuplicated = 1;
    d.areUnusedSlotsUnknown = false;
  });
}

void TTDim::setDiagonalized(bool diagonalizedVal, int blockSize, int dimIndex)
{
  // Set in one step because validation ties the fields together: both numbers must be -1 when the
  // flag is off, and valid when it is on.
  change([&](TTDim& d) {
    d.diagonalized = diagonalizedVal;
    d.diagonalizedBlockSize = blockSize;
    d.diagonalizedDimIndex = dimIndex;
  });
}

void TTDim::duplicate(int dup)
{
  if (dup != -1 && dup <= 0)
    throw std::invalid_argument("Illegaul value to duplicate: " + std::to_string(dup));
  if (numDuplicated > 1)
    throw std::invalid_argument("Dimension already duplicated");
  // An incomplete dimension passes this test and becomes size 1 below.
  if (originalSize >= 2)
    throw std::invalid_argument("Dimension has size larger than 1 and cannot be duplicated");
  change([&](TTDim& d) {
    d.originalSize = 1;
    // A duplicated dimension may span only one tile, so a larger stored count, or the -1 of an
    // incomplete dimension, is replaced.
    if (d.interleaved)
      d.externalSize = 1;
    // Complex packing needs twice as many copies to fill the tile. The unknown-slots flag is kept,
    // so filling the whole tile of 1?/4 is refused by validation.
    d.numDuplicated = dup != -1 ? dup : (d.isComplexPacked ? 2 * d.tileSize : d.tileSize);
  });
}

void TTDim::reinterpretOriginalSize(int newOriginalSize)
{
  if (isIncomplete())
    throw std::runtime_error("Cannot reinterpret an incomplete dimension");
  if (newOriginalSize <= 0)
    throw std::runtime_error("New original size must be positive");
  if (diagonalized)
    throw std::runtime_error("Cannot reinterpret a diagonalized dimension");
  if (newOriginalSize == originalSize)
    return;
  // A new interleaved dimension starts with the minimal tile count, and that count must match the
  // current one. 5/4 can become size 8, still 2 tiles, but not 9, which needs 3.
  TTDim res(newOriginalSize, tileSize, 1, false, interleaved, false);
  if (res.getExternalSize() != getExternalSize())
    throw std::runtime_error("Cannot reinterpret a dimension into a different external size");
  // Old values may remain in slots beyond the new size: 8/4 declared as size 5 leaves 3 slots that
  // need not be zero. Without unused slots the flag must stay off, or validation would refuse it.
  if (res.getNumUnusedSlots() > 0 && (areUnusedSlotsUnknown || getNumUsedSlots() > newOriginalSize))
    res.setAreUnusedSlotsUnknown(true);
  *this = res;
}

// ---- Comparison and layout queries ----

bool TTDim::isCompatible(const TTDim& other, ActionType actionType) const
{
  if (tileSize != other.tileSize || isIncomplete() || other.isIncomplete() || diagonalized || other.diagonalized)
    return false;
  // The external size is compared only when both are interleaved, since otherwise it follows from
  // the other fields.
  const bool sameLayout = interleaved == other.interleaved && (!interleaved || externalSize == other.externalSize) &&
                          originalSize == other.originalSize;
  if (isFullyDuplicated() || other.isFullyDuplicated() || sameLayout)
    return TTComplexPackUtils::isCompatible(*this, other, actionType);
  return false;
}

void TTDim::applyCompatibilityAdjustments(const TTDim& other, ActionType actionType)
{
  if (diagonalized || other.diagonalized)
    throw std::runtime_error("Internal: can't apply compatibility adjustments on diagonalized dims");
  const bool multiplicative = actionType == MULTIPLICATIVE_ACTION_TYPE;
  const int unusedThis = getNumUnusedSlots();
  const int unusedOther = other.getNumUnusedSlots();
  bool unknown;
  // An unused slot known to be zero stays zero under multiplication, so with equal counts the
  // result is unknown only if both sides are. For other actions one unknown side is enough.
  if (unusedThis == unusedOther)
    unknown = multiplicative ? (areUnusedSlotsUnknown && other.areUnusedSlotsUnknown)
                             : (areUnusedSlotsUnknown || other.areUnusedSlotsUnknown);
  else if (unusedThis > unusedOther)
    unknown = multiplicative ? areUnusedSlotsUnknown : true;
  else
    unknown = multiplicative ? other.areUnusedSlotsUnknown : true;
  // A fully duplicated side fits whatever layout it meets, so interleaving and tile count come
  // from the other one.
  const TTDim& layoutSource = isFullyDuplicated() ? other : *this;
  const bool newInterleaved = layoutSource.interleaved;
  const int newExternalSize = layoutSource.externalSize;
  change([&](TTDim& d) {
    // Unqualified fields here are the old ones of this, not those of the copy d. The maximum picks
    // the real size over a duplicated 1, and the minimum below drops copies the other side lacks.
    d.originalSize = std::max(originalSize, other.originalSize);
    d.numDuplicated = std::min(numDuplicated, other.numDuplicated);
    d.isComplexPacked = isComplexPacked || other.isComplexPacked;
    d.interleaved = newInterleaved;
    d.externalSize = newExternalSize;
    d.areUnusedSlotsUnknown = unknown;
  });
}

bool TTDim::isEqualOnOriginalSlots(const TTDim& other, bool enforceInterleavedExternalSize) const
{
  if (isIncomplete() || other.isIncomplete() || diagonalized || other.diagonalized)
    return false;
  // Duplication and unknown unused slots are not compared, so 1/4 and *2/4 count as equal here.
  if (originalSize != other.originalSize || tileSize != other.tileSize || interleaved != other.interleaved)
    return false;
  return !(interleaved && enforceInterleavedExternalSize && externalSize != other.externalSize);
}

bool TTDim::canBecomeFullyDuplicated(bool allowUnknownUnusedSlots) const
{
  // A partial duplication such as *2/8 does not qualify; only a single copy or one copy per slot
  // of the tile does.
  return originalSize == 1 && (numDuplicated == 1 || numDuplicated == tileSize) && !diagonalized &&
         (!areUnusedSlotsUnknown || allowUnknownUnusedSlots);
}

TTDim TTDim::getAsIncompleteTileSizeAndInterleaved() const
{
  TTDim res(-1, tileSize);
  if (interleaved) {
    res.setInterleaved(true);
    // Extra tiles are carried over only when there are some: 9~6/2 gives -1~6/2, while 9 values in
    // the minimal 5 tiles give -1~/2.
    if (externalSize != getMinimalExternalSize())
      res.setInterleavedExternalSize(externalSize);
  }
  return res;
}

bool TTDim::operator==(const TTDim& other) const
{
  // Compares the computed tile count instead of the stored field, which may be stale on a
  // dimension that is not interleaved.
  return originalSize == other.originalSize && tileSize == other.tileSize && numDuplicated == other.numDuplicated &&
         areUnusedSlotsUnknown == other.areUnusedSlotsUnknown && interleaved == other.interleaved &&
         isComplexPacked == other.isComplexPacked && getExternalSize() == other.getExternalSize() &&
         diagonalized == other.diagonalized && diagonalizedDimIndex == other.diagonalizedDimIndex;
}

// ---- Packing applicability ----

namespace {

// What to do about unknown values in unused slots, appended to the refusal of an operation
// that needs them to be zeros.
constexpr const char* UNKNOWN_UNUSED_SLOTS_HINT =
    ": call clear_unknowns() on the tile tensor first (CTileTensor.clear_unknowns), which zeroes "
    "them at the cost of one level";

} // namespace

void TTDim::allowPacking(const std::vector<TTDimTilingMethod>& methods, const std::vector<TTDimFlag>& flags,
                         const std::string& operationName) const
{
  allowPackingImpl(methods, flags, operationName, nullptr, -1);
}

void TTDim::allowPackingImpl(const std::vector<TTDimTilingMethod>& methods, const std::vector<TTDimFlag>& flags,
                             const std::string& operationName, const TTShape* shape, int dimIndex) const
{
  // Indexed by the enumerator values, so a new tiling method needs a larger array and a wider
  // range check below. The same holds for flagAllowed.
  bool methodAllowed[2] = {false, false};
  for (TTDimTilingMethod m : methods) {
    if (m < BASIC_TILING_METHOD || m > INTERLEAVED_TILING_METHOD)
      throw std::out_of_range("Unknown tiling method " + std::to_string(static_cast<int>(m)));
    methodAllowed[m] = true;
  }
  bool flagAllowed[5] = {false, false, false, false, false};
  for (TTDimFlag f : flags) {
    if (f < COMPLEX_PACKED_DIM_FLAG || f > CUSTOM_DUPLICATED_DIM_FLAG)
      throw std::out_of_range("Unknown dimension flag " + std::to_string(static_cast<int>(f)));
    flagAllowed[f] = true;
  }
  // The order of these checks decides which property is named when several are unsupported.
  if (interleaved && !methodAllowed[INTERLEAVED_TILING_METHOD])
    reportPackingError("interleaved tiling", operationName, shape, dimIndex);
  if (!interleaved && !methodAllowed[BASIC_TILING_METHOD])
    reportPackingError("basic tiling", operationName, shape, dimIndex);
  if (diagonalized && !flagAllowed[DIAGONALIZED_DIM_FLAG])
    reportPackingError("diagonalized dimension", operationName, shape, dimIndex);
  // Keeps a plain size 1 with tile size 1 from being refused, although isFullyDuplicated is true
  // for it.
  if (numDuplicated > 1) {
    if (isFullyDuplicated()) {
      if (!flagAllowed[FULLY_DUPLICATED_DIM_FLAG])
        reportPackingError("fully duplicated dimension", operationName, shape, dimIndex);
    } else if (!flagAllowed[CUSTOM_DUPLICATED_DIM_FLAG]) {
      reportPackingError("custom duplicated dimension", operationName, shape, dimIndex);
    }
  }
  if (isComplexPacked && !flagAllowed[COMPLEX_PACKED_DIM_FLAG])
    reportPackingError("complex packed dimension", operationName, shape, dimIndex);
  if (areUnusedSlotsUnknown && !flagAllowed[UNKNOWN_UNUSED_SLOTS_DIM_FLAG])
    reportPackingError(std::string("a dimension with unknown values in unused slots") + UNKNOWN_UNUSED_SLOTS_HINT,
                       operationName, shape, dimIndex);
}

void TTDim::reportPackingError(const std::string& what, const std::string& operationName, const TTShape* shape,
                               int dimIndex) const
{
  const std::string msg = "Operation " + operationName + " is not applicable to " + what;
  if (shape != nullptr)
    shape->reportError(msg, dimIndex);
  // Reached when no shape is given; it also keeps the [[noreturn]] promise should the shape's
  // report return.
  throw std::invalid_argument(msg);
}

// ---- Validation ----

void TTDim::validateValues() const
{
  // The order of the rules matters: the size and tile checks come first because later ones call
  // computations that divide by tileSize.
  if (originalSize == -1 && (numDuplicated > 1 || areUnusedSlotsUnknown))
    throw std::invalid_argument("Incomplete shape must not have duplicated or unknown values");
  if (originalSize == 0 || originalSize < -1)
    throw std::invalid_argument("Original size must be a positive number (or -1 to mark an incomplete dimension)");
  if (tileSize <= 0)
    ttDimRefuseTileSize(tileSize);
  if (!MathUtils::isPowerOf2(static_cast<uint64_t>(tileSize))) {
    // The powers of 2 on either side of the size given.
    int below = 1;
    // Comparing with tileSize / 2 keeps the doubling within int. For 6, below goes 1, 2, 4 and
    // stops as 4 > 3, so the message offers 4 or 8.
    while (below <= tileSize / 2)
      below *= 2;
    throw std::invalid_argument("Tile size must be a power of 2: " + std::to_string(tileSize) +
                                " given; give a power of 2 such as " + std::to_string(below) + " or " +
                                std::to_string(static_cast<long long>(below) * 2));
  }
  if (numDuplicated <= 0)
    throw std::invalid_argument("Number of duplicated values must be a positive number");
  // Compares slots rather than copies, so 16 complex-packed copies fit a tile of 8.
  if (getNumDuplicatedSlots() > tileSize)
    throw std::invalid_argument("Number of duplicated values must not exceed the size of the tile");
  if (originalSize >= 2 && numDuplicated >= 2)
    throw std::invalid_argument("Cannot have duplicated values when original size is greater than 1");
  if (diagonalized && diagonalizedBlockSize <= 0)
    throw std::invalid_argument("Diagonalized dim must have a positive diagonalized block size. Current block size=" +
                                std::to_string(diagonalizedBlockSize));
  // Size 1 by itself needs one tile, so this catches cases such as an interleaved dimension with a
  // larger stored count.
  if (numDuplicated >= 2 && getExternalSize() >= 2)
    throw std::invalid_argument("Cannot have duplicated values when external size is greater than 1");
  if (areUnusedSlotsUnknown) {
    // Sizes that fill their tiles exactly, such as 8/4, have no slot to be unknown. Interleaved
    // dimensions skip this test because extra tiles can leave slots free.
    if (!interleaved && getOriginalSizeSlots() % tileSize == 0)
      throw std::invalid_argument("Cannot have unknown values: dimension sizes leave no unused slots");
    if (getNumDuplicatedSlots() == tileSize)
      throw std::invalid_argument("Cannot have unknown values: dimension duplicated values leave no unused slots ");
  }
  TTComplexPackUtils::validateDimValues(*this);
  if (diagonalized) {
    // A block must span whole tiles because getExternalSize divides the block-rounded size by
    // tileSize: block size 8 passes with tile size 4, block size 2 does not.
    if (diagonalizedBlockSize % tileSize != 0)
      throw std::invalid_argument("Diagonalized block size must divide tile size. Current block size=" +
                                  std::to_string(diagonalizedBlockSize) + ", tile size=" + std::to_string(tileSize));
    if (interleaved || numDuplicated >= 2)
      throw std::invalid_argument("Diagonalized dim can't be interleaved, complex packed, or duplicated");
    if (diagonalizedDimIndex != 0 && diagonalizedDimIndex != 1)
      throw std::invalid_argument("Diagonalized-dim-index must be 0 or 1. Current diagonalized dim index=" +
                                  std::to_string(diagonalizedDimIndex));
  } else {
    if (diagonalizedBlockSize != -1)
      throw std::invalid_argument(
          "A non-diagonalized dim must have an unset diagonalized block size. Current block size=" +
          std::to_string(diagonalizedBlockSize));
    if (diagonalizedDimIndex != -1)
      throw std::invalid_argument(
          "A non-diagonalized dim must have an unset diagonalized dim index. Current diagonalized dim index=" +
          std::to_string(diagonalizedDimIndex));
  }
  validateInterleavedExternalSize();
}

void TTDim::validateInterleavedExternalSize() const
{
  // An interleaved dimension with fewer tiles than its used slots need would drop values.
  if (!interleaved)
    return;
  // The number of tiles needed is not known yet, so -1 for unset is accepted as well as a stored
  // count.
  if (isIncomplete()) {
    if (externalSize < -1)
      throw std::invalid_argument("Trying to set to dim [" + toString() + "] an external size " +
                                  std::to_string(externalSize) + " smaller than the minimum -1");
    return;
  }
  const int minimum = getMinimalExternalSize();
  if (externalSize < minimum)
    throw std::invalid_argument("Trying to set to dim [" + toString() + "] an external size " +
                                std::to_string(externalSize) + " smaller than the minimum " + std::to_string(minimum));
}

// ---- Text and binary forms ----

void TTDim::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  if (numDuplicated < 2) {
    out << originalSize;
  } else {
    out << "*";
    bool full = false;
    // getNumDuplicatedSlots asserts on an odd complex-packed count, so it is called only where it
    // cannot fail; otherwise the count is printed.
    if (originalSize == 1 && (!isComplexPacked || numDuplicated % 2 == 0))
      full = getNumDuplicatedSlots() == tileSize;
    if (!full)
      out << numDuplicated;
  }
  if (areUnusedSlotsUnknown)
    out << "?";
  if (interleaved) {
    out << "~";
    // The minimal external size is computed only where it is defined, so that printing never
    // throws (the messages of the size computations print the dimension).
    bool sizeDefined = !isIncomplete();
    if (isComplexPacked && sizeDefined)
      sizeDefined = originalSize % 2 == 0 || (originalSize == 1 && numDuplicated > 1);
    const int minimum = sizeDefined && tileSize > 0 ? getMinimalExternalSize() : -1;
    // The tile count is printed only when it differs from the minimal one: 9~6/2 shows its 6,
    // while the same dimension with 5 tiles prints as 9~/2.
    if (externalSize != minimum)
      out << externalSize;
  }
  if (isComplexPacked)
    out << "(c)";
  if (tileSize != 1)
    out << "/" << tileSize;
}

std::streamoff TTDim::save(std::ostream& stream) const
{
  const std::streamoff start = stream.tellp();
  // load reads the fields in exactly this order, so both must change together. The external size
  // and the diagonal fields are written only behind their flags.
  BinIoUtils::writeDimInt(stream, originalSize);
  BinIoUtils::writeDimInt(stream, tileSize);
  BinIoUtils::writeDimInt(stream, numDuplicated);
  BinIoUtils::writeBool(stream, areUnusedSlotsUnknown);
  BinIoUtils::writeBool(stream, isComplexPacked);
  BinIoUtils::writeBool(stream, interleaved);
  if (interleaved)
    BinIoUtils::writeDimInt(stream, externalSize);
  BinIoUtils::writeBool(stream, diagonalized);
  if (diagonalized) {
    BinIoUtils::writeDimInt(stream, diagonalizedBlockSize);
    BinIoUtils::writeDimInt(stream, diagonalizedDimIndex);
  }
  return static_cast<std::streamoff>(stream.tellp()) - start;
}

std::streamoff TTDim::load(std::istream& stream)
{
  const std::streamoff start = stream.tellg();
  // A valid placeholder whose fields are overwritten one by one; this object stays untouched if
  // reading or validation throws.
  TTDim res(1, 1);
  res.originalSize = BinIoUtils::readDimInt(stream);
  res.tileSize = BinIoUtils::readDimInt(stream);
  res.numDuplicated = BinIoUtils::readDimInt(stream);
  res.areUnusedSlotsUnknown = BinIoUtils::readFlag(stream);
  res.isComplexPacked = BinIoUtils::readFlag(stream);
  res.interleaved = BinIoUtils::readFlag(stream);
  if (res.interleaved)
    res.externalSize = BinIoUtils::readDimInt(stream);
  res.diagonalized = BinIoUtils::readFlag(stream);
  if (res.diagonalized) {
    res.diagonalizedBlockSize = BinIoUtils::readDimInt(stream);
    res.diagonalizedDimIndex = BinIoUtils::readDimInt(stream);
  }
  // One check after all the reads is enough because a failed stream stays failed. It must come
  // before the values are used.
  if (!stream)
    throw std::runtime_error("TTDim.load: unexpected end of stream");
  // The packing rules first, so that a bad complex-packed size is refused by its message
  // rather than by the size computations.
  TTComplexPackUtils::validateDimValues(res);
  // The external size is not in the stream for this case, so it is rebuilt from the fields just
  // read, before the full validation.
  if (!res.interleaved)
    res.externalSize = res.computedExternalSize();
  res.validateValues();
  *this = res;
  return static_cast<std::streamoff>(stream.tellg()) - start;
}

} // namespace orvane
