/*
 * Walks the slots of a tiled tensor while tracking the slot in the tile, the tile, and the
 * matching element of the original tensor. When internalIt moves it reports through set, which
 * updates the logical index of the dimension, its validity, the invalid and unknown counts, and
 * the original iterator. Along one dimension, fastDim, the cached positions may run ahead of
 * internalIt; flush brings the iterators up to date and refreshRun recomputes the cached limits.
 * Moves that leave such a run therefore go in the order flush, move, refreshRun.
 */
#include "math/tile/TTIterator.h"

#include "hebase/utils/AssertError.h"
#include "hebase/utils/MathUtils.h"
#include "math/tile/TTDiagUtils.h"
#include "math/tile/TTShape.h"

#include <algorithm>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// ttIteratorCompleteShape returns the shape after checking that it is complete.
const TTShape& ttIteratorCompleteShape(const TTShape& shape)
{
  // Called from the constructor's initialiser list, so an incomplete shape is refused before the
  // body reads its sizes.
  always_assert(!shape.isIncomplete());
  return shape;
}

} // namespace

// Only the address of the shape is kept, and copies of the iterator share it, so the shape must
// outlive them all.
TTIterator::TTIterator(const TTShape& shapeVal)
    : internalIt(ttIteratorCompleteShape(shapeVal).getTileSizes(), false),
      externalIt(shapeVal.getExternalSizes(), true), originalIt(shapeVal.getOriginalSizes(false), true),
      shape(&shapeVal)
{
  const int n = shapeVal.getNumDims();
  logicalSizes.resize(n);
  logicalAtTileStart.assign(n, 0);
  logicalCurrent.assign(n, 0);
  logicalValid.assign(n, 1);
  dimInfo.resize(n);
  for (int d = 0; d < n; ++d) {
    const TTDim& dim = shapeVal.getDim(d);
    // For a duplicated dimension the number of copies sets the valid range. An element duplicated
    // 8 times makes logical indexes 0 to 7 valid, though its original size is 1.
    logicalSizes[d] = dim.getNumDuplicated() > 1 ? dim.getNumDuplicated() : dim.getOriginalSize();
    DimInfo& info = dimInfo[d];
    info.tileSize = dim.getTileSize();
    info.interleaved = dim.isInterleaved();
    // Neighbouring slots of an interleaved dimension lie one external size apart. With tile size 4
    // and external size 3, tile 1 holds logical indexes 1, 4, 7, 10; without interleaving it holds
    // 4, 5, 6, 7.
    info.stride = info.interleaved ? dim.getExternalSize() : 1;
    // A complex-packed slot covers two logical indexes, so slot 3 of the first tile stands at
    // index 6.
    info.factor = dim.getIsComplexPacked() ? 2 : 1;
    info.unknown = dim.getAreUnusedSlotsUnknown();
    // With an original size of 1 the original index is 0 in every copy, so it need not be updated.
    info.originalTrack = dim.getOriginalSize() >= 2;
  }
  const int complexDim = shapeVal.getComplexPackedDim();
  if (complexDim >= 0) {
    // The product of the original sizes before the packed dimension is the storage distance
    // between neighbours along it, as the first dimension varies fastest there. Sizes 3, 4, 6 with
    // dimension 2 packed give 12.
    complexPackedImaginaryOffset = 1;
    for (int d = 0; d < complexDim; ++d)
      complexPackedImaginaryOffset *= shapeVal.getDim(d).getOriginalSize();
  }
  if (shapeVal.isDiagonalized()) {
    diagUtils = std::make_shared<const TTDiagUtils>(shapeVal);
    diagonalized = true;
  }
  // The last dimension with more than one slot is the one that moves when the slot position grows
  // by 1. Tile sizes 4, 8, 1 select dimension 1.
  for (int d = n - 1; d >= 0 && fastDim < 0; --d)
    if (dimInfo[d].tileSize > 1)
      fastDim = d;
  // In a diagonalized shape dimensions 0 and 1 change together, so neither can advance by a fixed
  // step.
  if (diagonalized && fastDim < 2)
    fastDim = -1;
  if (fastDim >= 0) {
    fastDimStep = dimInfo[fastDim].stride * dimInfo[fastDim].factor;
    fastDimTrack = dimInfo[fastDim].originalTrack;
    fastDimUnknown = dimInfo[fastDim].unknown;
    int originalStep = 1;
    for (int d = 0; d < fastDim; ++d)
      originalStep *= shapeVal.getDim(d).getOriginalSize();
    // How far the original position moves per slot. With original sizes 5 and 6 and the second
    // dimension fast, it is 5, or 15 if that dimension is interleaved over 3 tiles. It is 0 where
    // the original index stays at 0.
    fastOriginalStep = fastDimTrack ? originalStep * fastDimStep : 0;
  }
  internalIt.setTarget(*this);
  moveToTileStart();
  refreshRun();
}

TTIterator::TTIterator(const TTIterator& src)
    : TensorIteratorTarget(src), internalIt(src.internalIt), externalIt(src.externalIt), logicalSizes(src.logicalSizes),
      logicalAtTileStart(src.logicalAtTileStart), logicalCurrent(src.logicalCurrent), logicalValid(src.logicalValid),
      numInvalidDims(src.numInvalidDims), numUnknownDims(src.numUnknownDims),
      complexPackedImaginaryOffset(src.complexPackedImaginaryOffset), diagonalized(src.diagonalized),
      originalIt(src.originalIt), shape(src.shape), diagUtils(src.diagUtils), dimInfo(src.dimInfo),
      fastDim(src.fastDim), fastDimStep(src.fastDimStep), fastDimTrack(src.fastDimTrack),
      fastDimUnknown(src.fastDimUnknown), fastOriginalStep(src.fastOriginalStep), internalPos(src.internalPos),
      originalPos(src.originalPos), fastValidLast(src.fastValidLast), fastLast(src.fastLast),
      fastInvalid(src.fastInvalid)
{
  // The copied internal iterator still reports to src; once flushed, every index it reports
  // is unchanged.
  flush();
  // Without this, later moves of the copied iterator would update the state of src.
  internalIt.setTarget(*this);
}

TTIterator& TTIterator::operator=(const TTIterator& src)
{
  if (this == &src)
    return *this;
  internalIt = src.internalIt;
  externalIt = src.externalIt;
  logicalSizes = src.logicalSizes;
  logicalAtTileStart = src.logicalAtTileStart;
  logicalCurrent = src.logicalCurrent;
  logicalValid = src.logicalValid;
  numInvalidDims = src.numInvalidDims;
  numUnknownDims = src.numUnknownDims;
  complexPackedImaginaryOffset = src.complexPackedImaginaryOffset;
  diagonalized = src.diagonalized;
  originalIt = src.originalIt;
  shape = src.shape;
  diagUtils = src.diagUtils;
  dimInfo = src.dimInfo;
  fastDim = src.fastDim;
  fastDimStep = src.fastDimStep;
  fastDimTrack = src.fastDimTrack;
  fastDimUnknown = src.fastDimUnknown;
  fastOriginalStep = src.fastOriginalStep;
  internalPos = src.internalPos;
  originalPos = src.originalPos;
  fastValidLast = src.fastValidLast;
  fastLast = src.fastLast;
  fastInvalid = src.fastInvalid;
  // The copied positions may be ahead of the copied internal iterator, just as in src, so they are
  // reconciled before the target is switched.
  flush();
  internalIt.setTarget(*this);
  return *this;
}

TTIterator::~TTIterator() = default;

// ---- Logical state ----

void TTIterator::set(int dim, int value)
{
  // Row and column each depend on both slot indexes, so a change in either one recomputes the
  // pair.
  if (diagonalized && dim < 2) {
    updateDiagonalPair();
    return;
  }
  const DimInfo& info = dimInfo[dim];
  // An interleaved dimension starting at 1 with stride 3 puts slot 2 at 1 + 2 * 3 = 7. A
  // complex-packed one starting at 4 with stride 1 puts slot 2 at (4 + 2) * 2 = 12.
  updateLogicalCurrent(dim, (logicalAtTileStart[dim] + value * info.stride) * info.factor);
}

void TTIterator::updateLogicalCurrent(int dim, int value)
{
  if (logicalCurrent[dim] == value)
    return;
  logicalCurrent[dim] = value;
  const bool valid = value < logicalSizes[dim];
  // The counters change only when validity flips, which keeps them equal to the number of zero
  // flags. The original iterator is left alone here, so its position is stale while a dimension is
  // invalid.
  if (!valid) {
    if (logicalValid[dim]) {
      logicalValid[dim] = 0;
      ++numInvalidDims;
      if (dimInfo[dim].unknown)
        ++numUnknownDims;
    }
    return;
  }
  if (!logicalValid[dim]) {
    logicalValid[dim] = 1;
    --numInvalidDims;
    if (dimInfo[dim].unknown)
      --numUnknownDims;
  }
  if (dimInfo[dim].originalTrack)
    originalIt.setUnchecked(dim, value);
}

void TTIterator::updateDiagonalPair()
{
  const std::vector<int>& e = externalIt.getIndices();
  const std::vector<int>& s = internalIt.getIndices();
  const auto [row, col] = diagUtils->computeLogicalInTile(e[0], e[1], s[0], s[1]);
  updateLogicalCurrent(0, row * dimInfo[0].factor);
  updateLogicalCurrent(1, col * dimInfo[1].factor);
}

void TTIterator::moveToTileStart()
{
  // Places the tile's first slot from the external indexes: for tile 2 with tile size 4 the
  // logical start is 8, or 2 when interleaved.
  internalIt.reset();
  const std::vector<int>& e = externalIt.getIndices();
  const int n = static_cast<int>(dimInfo.size());
  for (int d = 0; d < n; ++d)
    logicalAtTileStart[d] = dimInfo[d].interleaved ? e[d] : e[d] * dimInfo[d].tileSize;
  // The pair's start comes from the diagonal mapping and replaces the two values the loop above
  // computed.
  if (diagonalized) {
    const auto [row, col] = diagUtils->computeLogicalInTile(e[0], e[1], 0, 0);
    logicalAtTileStart[0] = row;
    logicalAtTileStart[1] = col;
  }
  // Every dimension is set from scratch, also one whose value did not change.
  numInvalidDims = 0;
  numUnknownDims = 0;
  for (int d = 0; d < n; ++d) {
    const int value = logicalAtTileStart[d] * dimInfo[d].factor;
    logicalCurrent[d] = value;
    const bool valid = value < logicalSizes[d];
    logicalValid[d] = valid ? 1 : 0;
    if (!valid) {
      ++numInvalidDims;
      if (dimInfo[d].unknown)
        ++numUnknownDims;
    } else if (dimInfo[d].originalTrack) {
      originalIt.setUnchecked(d, value);
    }
  }
}

// ---- Walks ----

void TTIterator::flush() const
{
  // With internalPos at 11 and the internal iterator at 8, three steps are pending, and a step of
  // 2 adds 6 to the logical index. Validity is not recomputed, so the pending steps must not cross
  // from valid to unused slots.
  const int pending = internalPos - internalIt.getPos();
  if (pending == 0)
    return;
  internalIt.addUnchecked(fastDim, pending);
  logicalCurrent[fastDim] += pending * fastDimStep;
  if (!fastInvalid && fastDimTrack)
    originalIt.setUnchecked(fastDim, logicalCurrent[fastDim]);
}

void TTIterator::refreshRun()
{
  internalPos = internalIt.getPos();
  originalPos = originalIt.getPos();
  // With no fast dimension both limits are -1, below every slot position.
  if (fastDim < 0) {
    fastValidLast = -1;
    fastLast = -1;
    return;
  }
  const int slotsLeft = dimInfo[fastDim].tileSize - 1 - internalIt.getIndices()[fastDim];
  fastLast = internalPos + slotsLeft;
  fastInvalid = !logicalValid[fastDim];
  if (fastInvalid) {
    fastValidLast = -1;
    return;
  }
  // Counts the whole steps that stay valid. With logical size 10, index 3 and step 2, (9 - 3) / 2
  // = 3 steps reach 5, 7 and 9. If 5 slots remain in the dimension, the smaller count, 3, sets the
  // limit.
  const int validLeft = (logicalSizes[fastDim] - 1 - logicalCurrent[fastDim]) / fastDimStep;
  fastValidLast = internalPos + std::min(slotsLeft, validLeft);
}

bool TTIterator::nextInTileSlow()
{
  flush();
  bool moved;
  // Tries the cheap step inside the fast dimension first. When that dimension is at its end, next
  // carries into the slower ones and reports false after the last slot of the tile.
  if (fastDim >= 0 && internalIt.tryIncrement(fastDim)) {
    stepFastDim();
    moved = true;
  } else {
    moved = internalIt.next();
  }
  refreshRun();
  return moved;
}

bool TTIterator::nextUsedInTileSlow()
{
  flush();
  const bool moved = nextUsedInTileImpl();
  refreshRun();
  return moved;
}

bool TTIterator::nextUsedInTileImpl()
{
  // Used slots of a diagonalized tile need not form a prefix, so each slot is visited and tested.
  if (diagonalized) {
    bool moved;
    do {
      moved = internalIt.next();
    } while (moved && !isUsed());
    return moved;
  }
  // The valid slot indexes along every dimension form a prefix, so an unused run is skipped by
  // resetting its dimension and advancing the next slower one.
  for (int i = static_cast<int>(dimInfo.size()) - 1; i >= 0; --i) {
    // Must start from a used slot. With tile sizes 4 by 8 holding 3 by 5 elements, the step after
    // (0, 4) finds index 5 invalid, resets it to 0 and advances the slower dimension to reach (1,
    // 0). After (2, 4) both dimensions are reset and the walk ends with false.
    if (i == fastDim && internalIt.tryIncrement(i))
      stepFastDim();
    else if (!internalIt.nextDim(i))
      continue;
    if (logicalValid[i])
      return true;
    internalIt.set(i, 0);
    always_assert(logicalValid[i]);
  }
  return false;
}

bool TTIterator::nextTile()
{
  flush();
  const bool moved = externalIt.next();
  // Runs even when there was no further tile, so the slot state matches wherever the external
  // iterator now stands.
  moveToTileStart();
  refreshRun();
  return moved;
}

void TTIterator::setTile(int tileIndex)
{
  flush();
  externalIt.setPos(tileIndex);
  moveToTileStart();
  refreshRun();
}

void TTIterator::setExternalIndex(int dim, int index)
{
  // Both arguments are checked before any state changes, and dim comes first because the index
  // check uses it to read the external size.
  if (dim < 0 || dim >= externalIt.getNumDims())
    throw std::out_of_range("Dim " + std::to_string(dim) + " out of range");
  if (index < 0 || index >= externalIt.getShape()[dim])
    throw std::out_of_range("Index " + std::to_string(index) + " outside the external size " +
                            std::to_string(externalIt.getShape()[dim]) + " of dim " + std::to_string(dim));
  flush();
  externalIt.set(dim, index);
  moveToTileStart();
  refreshRun();
}

// ---- Checks and printing ----

void TTIterator::assertEquals(int internalPos, int externalPos, int originalPos, bool used, bool unknown) const
{
  // Recounts from the validity flags to confirm that the incrementally kept counters have not
  // drifted.
  int inv = 0;
  int unk = 0;
  for (std::size_t d = 0; d < logicalValid.size(); ++d) {
    if (!logicalValid[d]) {
      ++inv;
      if (dimInfo[d].unknown)
        ++unk;
    }
  }
  always_assert_msg(numInvalidDims == inv, "Internal: num invalid");
  always_assert_msg(numUnknownDims == unk, "Internal: num unknowns");
  std::ostringstream report;
  if (internalPos != getInternalPos())
    report << "Expecting internal pos=" << internalPos << "\n";
  if (externalPos != getExternalPos())
    report << "Expecting external pos=" << externalPos << "\n";
  if (used != isUsed())
    report << "Expecting used=" << used << "\n";
  if (unknown != isUnknown())
    report << "Expecting unknown=" << unknown << "\n";
  // The original position is compared only in a used slot, since elsewhere it is left over from an
  // earlier one.
  if (used && originalPos != getOriginalPos())
    report << "Expecting original pos=" << originalPos << "\n";
  const std::string text = report.str();
  if (text.empty())
    return;
  debugPrint(std::cout);
  std::cout << std::endl;
  std::cout << "ERROR: " << text << std::endl;
  throw std::runtime_error("TTIterator assertion failed: " + text);
}

void TTIterator::debugPrint(std::ostream& out) const
{
  // Printing also needs the pending steps applied, or the internal and original iterators would
  // show an earlier slot.
  flush();
  out << "Tile tensor iterator: Shape=" << shape->toString() << std::endl;
  out << "    Internal: " << internalIt << std::endl;
  out << "    External: " << externalIt << std::endl;
  out << "    Original: " << originalIt << std::endl;
  out << "    logical at tile start:" << logicalAtTileStart << std::endl;
  out << "    logical current: " << logicalCurrent << std::endl;
  out << "    logical valid:";
  for (unsigned char v : logicalValid)
    out << (v ? " T" : " F");
  out << std::endl;
  out << "    invalid/unknowns: " << numInvalidDims << " / " << numUnknownDims << std::endl;
}

std::ostream& operator<<(std::ostream& out, const TTIterator& it)
{
  it.debugPrint(out);
  return out;
}

} // namespace orvane
