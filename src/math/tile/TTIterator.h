#pragma once

#include "math/tensor/TensorIterator.h"
#include "math/tensor/TensorIteratorTarget.h"

#include <memory>
#include <ostream>
#include <vector>

namespace orvane {

class TTShape;
class TTDiagUtils;

/// TTIterator walks every slot of every tile of a complete TTShape and tells, at each slot,
/// which element of the logical tensor it holds: the flat slot index in the tile (last dimension
/// fastest), the flat tile index (dimension 0 fastest), the logical index along every dimension,
/// the flat index of the element in the original tensor (dimension 0 fastest), and whether the
/// slot is used, or unused with known (zero) or unknown content.
///
/// Along a complex-packed dimension slot k holds the logical values 2k (the real part, at
/// getOriginalPos) and 2k+1 (the imaginary part, at getOriginalComplexPackedImaginaryPos).
///
/// A step is incremental: only the dimensions whose slot index changed are updated, and nothing
/// is allocated after construction. The shape is not owned: it must outlive the iterator and
/// stay unchanged. One iterator serves one thread; walk tiles in parallel with one iterator each.
///
/// Typical walks: handle the slot, then nextInTile(), and when it returns false nextTile(),
/// until both return false; or setTile(i), then handle slots while nextInTile() (or, from a used
/// first slot, nextUsedInTile()) returns true.
class TTIterator : private TensorIteratorTarget
{
public:
  /// Stands at tile 0, slot 0 of a complete shape.
  /// @throws assert_error "!shape.isIncomplete()" for an incomplete shape.
  explicit TTIterator(const TTShape& shape);

  /// Copies the position; the copy walks on independently of the source.
  TTIterator(const TTIterator& src);
  TTIterator& operator=(const TTIterator& src);
  ~TTIterator() override;

  /// Advances one slot within the tile; false when the slot index wrapped to 0.
  bool nextInTile()
  {
    // The common step moves the fastest dimension within its run of slots that stay valid (or
    // stay invalid): only the positions change, the rest follows on the next slow step.
    if (internalPos < fastValidLast) {
      ++internalPos;
      originalPos += fastOriginalStep;
      return true;
    }
    if (internalPos < fastLast && fastInvalid) {
      ++internalPos;
      return true;
    }
    return nextInTileSlow();
  }

  /// Advances to the next used slot of the tile, skipping each unused run at once; false when
  /// none is left. Call it from a used slot.
  /// @throws assert_error "logicalValid[i]" when the tile's first slot is unused.
  bool nextUsedInTile()
  {
    if (internalPos < fastValidLast) {
      ++internalPos;
      originalPos += fastOriginalStep;
      return true;
    }
    return nextUsedInTileSlow();
  }

  /// Moves to the first slot of the next tile; false when the tile index wrapped to 0 (the
  /// iterator then stands at tile 0, slot 0).
  bool nextTile();

  /// Moves to the first slot of a tile given by its flat index.
  /// @throws std::out_of_range for an index outside the tiles.
  void setTile(int tileIndex);

  /// Moves to the first slot of the tile whose index along dim is index (other dims unchanged).
  /// @throws std::out_of_range for a dim or index outside the external sizes.
  void setExternalIndex(int dim, int index);

  /// Returns the flat slot index in the tile.
  int getInternalPos() const { return internalPos; }
  /// Returns the flat tile index.
  int getExternalPos() const { return externalIt.getPos(); }
  /// Returns the flat index of the element in the original tensor (meaningful when used).
  int getOriginalPos() const { return originalPos; }
  /// Returns the logical index along every dimension (doubled along a complex-packed one).
  const std::vector<int>& getLogicalPos() const
  {
    flush();
    return logicalCurrent;
  }
  /// Returns whether the slot holds an element.
  bool isUsed() const { return numInvalidDims == 0; }
  /// Returns whether the slot is unused with unknown content.
  bool isUnknown() const { return numUnknownDims > 0; }
  /// Returns the flat original index of the imaginary part of a complex-packed slot.
  int getOriginalComplexPackedImaginaryPos() const { return getOriginalPos() + complexPackedImaginaryOffset; }

  /// Checks the current positions and flags against expected ones.
  /// @throws std::runtime_error "TTIterator assertion failed: " + one line per mismatch.
  void assertEquals(int internalPos, int externalPos, int originalPos, bool used, bool unknown) const;

  /// Writes the shape, the three positions and the logical state, eight lines.
  void debugPrint(std::ostream& out) const;

private:
  // FastIterator is a TensorIterator with unchecked single-dimension moves for the hot path.
  class FastIterator : public TensorIterator
  {
  public:
    using TensorIterator::TensorIterator;
    // tryIncrement moves dim up by one without telling the target; false (and no move) when
    // it would wrap.
    bool tryIncrement(int dim)
    {
      if (indices[dim] + 1 >= shape[dim])
        return false;
      ++indices[dim];
      pos += dimSteps[dim];
      return true;
    }
    // addUnchecked moves dim up by delta without telling the target.
    void addUnchecked(int dim, int delta)
    {
      indices[dim] += delta;
      pos += delta * dimSteps[dim];
    }
    // setUnchecked moves dim to value; only for an iterator without target and clamps.
    void setUnchecked(int dim, int value)
    {
      pos += (value - indices[dim]) * dimSteps[dim];
      indices[dim] = value;
    }
  };

  // DimInfo holds what a step needs of one dimension of the shape.
  struct DimInfo
  {
    int tileSize;       // slots per tile
    int stride;         // logical step of one slot: the external size when interleaved, else 1
    int factor;         // 2 along the complex-packed dimension, else 1
    bool interleaved;   // tile start is the tile index (else tile index * tileSize)
    bool unknown;       // unused slots hold unknown values
    bool originalTrack; // original size >= 2: originalIt follows the logical index
  };

  mutable FastIterator internalIt;         // slots, last dimension fastest; reports to set()
  TensorIterator externalIt;               // tiles, dimension 0 fastest
  std::vector<int> logicalSizes;           // numDuplicated when above 1, else originalSize
  std::vector<int> logicalAtTileStart;     // logical index of the tile's first slot
  mutable std::vector<int> logicalCurrent; // logical index of the slot (doubled if complex packed)
  std::vector<unsigned char> logicalValid; // logicalCurrent < logicalSizes
  int numInvalidDims = 0;
  int numUnknownDims = 0;
  int complexPackedImaginaryOffset = 0;
  bool diagonalized = false;
  mutable FastIterator originalIt; // original sizes, dimension 0 fastest
  const TTShape* shape;
  std::shared_ptr<const TTDiagUtils> diagUtils;
  std::vector<DimInfo> dimInfo;
  int fastDim = -1;    // the last dimension with tile size above 1 outside the diagonal pair, or -1
  int fastDimStep = 0; // the change of its stored logical index per slot
  bool fastDimTrack = false;
  bool fastDimUnknown = false;
  int fastOriginalStep = 0; // the change of the original position per slot along fastDim

  // The walk's positions. Steps within a run of fastDim move only these; internalIt, originalIt
  // and logicalCurrent of fastDim catch up in flush().
  int internalPos = 0;
  int originalPos = 0;
  int fastValidLast = -1; // last internal position of the run where fastDim stays valid
  int fastLast = -1;      // last internal position of the run (the tile's slot index wraps after it)
  bool fastInvalid = false;

  // nextInTileSlow is nextInTile at the end of a run: a wrap, or fastDim turning invalid.
  bool nextInTileSlow();
  // nextUsedInTileSlow is nextUsedInTile at the end of a run of fastDim.
  bool nextUsedInTileSlow();
  // flush brings internalIt, originalIt and logicalCurrent up to the positions.
  void flush() const;
  // refreshRun takes the positions from the iterators and computes the run of fastDim.
  void refreshRun();

  // stepFastDim follows a one-slot move of fastDim: the logical index only grows, so a valid
  // dimension may turn invalid but never the reverse.
  void stepFastDim()
  {
    const int value = logicalCurrent[fastDim] + fastDimStep;
    logicalCurrent[fastDim] = value;
    if (!logicalValid[fastDim])
      return;
    if (value < logicalSizes[fastDim]) {
      if (fastDimTrack)
        originalIt.setUnchecked(fastDim, value);
      return;
    }
    logicalValid[fastDim] = 0;
    ++numInvalidDims;
    if (fastDimUnknown)
      ++numUnknownDims;
  }

  // nextUsedInTileImpl is the used-slot walk on flushed iterators.
  bool nextUsedInTileImpl();
  // set receives the slot-index changes of internalIt.
  void set(int dim, int value) override;
  // updateLogicalCurrent stores a new logical index of dim and keeps validity, the counters and
  // originalIt in step.
  void updateLogicalCurrent(int dim, int value);
  // updateDiagonalPair recomputes the logical indexes of dimensions 0 and 1 of a diagonalized shape.
  void updateDiagonalPair();
  // moveToTileStart puts the iterator on slot 0 of the current tile and recomputes every dimension.
  void moveToTileStart();
};

/// Writes the iterator with debugPrint.
std::ostream& operator<<(std::ostream& out, const TTIterator& it);

} // namespace orvane
