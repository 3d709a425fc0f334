// Slicing, combining and resizing of CTileTensor: whole tiles are copied or moved (an interleaved
// slice also rotates each copied tile); only resizeOriginalDim encrypts new tiles (zeros).
#include "math/tile/CTileTensor.h"

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <utility>

namespace orvane {

namespace {

// ctSliceIndexAlong returns the index along dim of flat position p of extents.
int ctSliceIndexAlong(const std::vector<uint64_t>& strides, const std::vector<int>& extents, int p, int dim)
{
  // Dividing by the stride drops the dimensions below dim, and the modulo drops those above it.
  // With extents {2, 3} and strides {1, 2}, position 5 has index (5 / 2) % 3 = 2 along dimension
  // 1.
  return static_cast<int>((static_cast<uint64_t>(p) / strides[dim]) % static_cast<uint64_t>(extents[dim]));
}

// ctSliceCheckMember refuses a tensor that cannot join a combination with reference.
void ctSliceCheckMember(const CTileTensor& t, const CTileTensor& reference)
{
  t.validatePacked();
  // Contexts are compared by address, so two separately built contexts count as different even
  // when their settings are equal.
  if (&t.getHeContext() != &reference.getHeContext())
    throw std::invalid_argument("operand belongs to another context: make both with the same HeContext object (encrypt "
                                "or encode the one with the context of the other)");
  if (t.getShape().isDiagonalized())
    t.getShape().reportError("Combining is not supported for diagonalized shapes", -1);
  if (t.getShape() != reference.getShape())
    throw std::invalid_argument("CTileTensors with different shapes are given. Can not combine");
  // The combining methods copy tiles as they are, so members at different chain indexes would give
  // one tensor whose tiles disagree on theirs.
  if (t.getChainIndex() != reference.getChainIndex())
    throw std::invalid_argument("CTileTensors with different chain indexes are given. Can not combine");
}

} // namespace

// ---- Slices ----

bool CTileTensor::computeUnknownFlagAfterSlice(int startIndex, int sliceDepth, const TTDim& dim)
{
  const int o = dim.getOriginalSize();
  const int t = dim.getTileSize();
  const bool u = dim.getAreUnusedSlotsUnknown();
  if (!dim.isInterleaved()) {
    // A depth that is a multiple of the tile size fills its last tile, so no unused slot is left
    // to hold anything.
    if (sliceDepth % t == 0)
      return false;
    // A slice that stops short of the end keeps cut elements in its last tile. With size 10 and
    // tile size 4, start 4 and depth 5 take elements 4 to 8, and element 9 stays next to 8 in a
    // slot that is now unused. Depth 6 reaches the end, so the old flag still holds.
    return startIndex + sliceDepth == o ? u : true;
  }
  if (o <= dim.getExternalSize())
    return u;
  // Rotation is cyclic, so dropped elements stay inside the tile. With 4 tiles along dim and start
  // 5, new tile 0 is old tile 1 rotated by one stride: that moves the dropped element 1 out of
  // slot 0 but not out of the tile.
  if (startIndex > 0)
    return true;
  // From start 0 no tile is rotated, but a shorter depth leaves the cut elements in their old
  // slots, which now count as unused.
  return sliceDepth == o ? u : true;
}

CTileTensor CTileTensor::getSlice(int dim, int startIndex, int sliceDepth) const
{
  // Negative dimensions count from the end: with 3 dimensions, -1 becomes 2. This must come before
  // the first use of dim as an index.
  if (dim < 0)
    dim += shape.getNumDims();
  shape.allowDimPacking(dim, {BASIC_TILING_METHOD, INTERLEAVED_TILING_METHOD}, {UNKNOWN_UNUSED_SLOTS_DIM_FLAG},
                        "getSlice");
  validatePacked();
  const TTDim& d = shape.getDim(dim);
  const int o = d.getOriginalSize();
  const int t = d.getTileSize();
  const int oldExternal = d.getExternalSize();
  // An interleaved dimension of tile size 1 has one element per tile, just like a basic one, so it
  // takes the basic path: no rotation is needed and every start index is a multiple of 1.
  const bool interleavedTiles = d.isInterleaved() && t > 1;
  if (sliceDepth < 1)
    throw std::invalid_argument("Slice depth must be positive. Received: " + std::to_string(sliceDepth));
  if (startIndex < 0 || startIndex >= o)
    shape.reportError("CTileTensor.get_slice: start_index " + std::to_string(startIndex) + " is outside dim " +
                          std::to_string(dim) + " of size " + std::to_string(o) + "; give a start_index from 0 to " +
                          std::to_string(o - 1),
                      dim);
  if (startIndex + sliceDepth > o)
    shape.reportError("CTileTensor.get_slice: slice_depth " + std::to_string(sliceDepth) + " from start_index " +
                          std::to_string(startIndex) + " runs past dim " + std::to_string(dim) + " of size " +
                          std::to_string(o) + "; give a slice_depth of at most " + std::to_string(o - startIndex),
                      dim);
  // Basic slices copy whole tiles without shifting slots, so the first element must sit at the
  // start of a tile: with tile size 4, start 8 works and start 6 does not.
  if (!interleavedTiles && startIndex % t != 0)
    shape.reportError("CTileTensor.get_slice: for a non-interleaved dimension, start_index " +
                          std::to_string(startIndex) + " must be a multiple of the current dimension's tile size",
                      dim);

  // The new shape is a copy, so d keeps describing the source while nd changes. The unknown flag
  // is cleared for the resize and then derived again from d, since it depends on the old size and
  // layout.
  TTShape newShape(shape);
  TTDim& nd = newShape.getDim(dim);
  nd.setAreUnusedSlotsUnknown(false);
  nd.setOriginalSize(sliceDepth, interleavedTiles);
  nd.setAreUnusedSlotsUnknown(computeUnknownFlagAfterSlice(startIndex, sliceDepth, d));

  CTileTensor res(*he, newShape);
  const std::vector<int>& newExtents = res.tiles.getExtents();
  const std::vector<uint64_t> newStrides = res.tiles.getStrides();
  const std::vector<uint64_t> oldStrides = tiles.getStrides();
  const int stride = shape.getRotateOffsetOfDim(dim);
  // New tile k along dim is old tile k + startIndex / t (basic), or (k + startIndex) mod E rotated
  // so that slice element j lands at slot j div E' (interleaved).
  detail::runTileLoop(res.tiles.size(), shouldParallelize(), [&](int p) {
    // With tile size 4 and start 8, a basic new tile 0 comes from old tile 2. Interleaved over 4
    // tiles with start 5, new tile 3 comes from old tile 8 % 4 = 0 and is rotated by 8 / 4 = 2
    // strides, which brings old element 8 from slot 2 to slot 0.
    const int k = ctSliceIndexAlong(newStrides, newExtents, p, dim);
    const int oldK = interleavedTiles ? (k + startIndex) % oldExternal : k + startIndex / t;
    // Removing the share of dim from p leaves a flat index whose coordinate along dim is 0, from
    // which the loop reads the other coordinates.
    const uint64_t rest = static_cast<uint64_t>(p) - static_cast<uint64_t>(k) * newStrides[dim];
    // The other dimensions keep their extents, so their part of the flat index maps one to one.
    uint64_t q = static_cast<uint64_t>(oldK) * oldStrides[dim];
    for (size_t i = 0; i < newStrides.size(); ++i)
      if (static_cast<int>(i) != dim)
        q += ((rest / newStrides[i]) % static_cast<uint64_t>(newExtents[i])) * oldStrides[i];
    // The tile is copied before it is rotated, so the source tensor keeps its own tile unchanged.
    res.tiles[p] = tiles[static_cast<int>(q)];
    if (interleavedTiles)
      res.tiles[p].rotate(((k + startIndex) / oldExternal) * stride);
  });
  res.isPacked = true;
  return res;
}

// ---- Combining ----

CTileTensor CTileTensor::combineAlongDim(const std::vector<CTileTensor>& cts, int dim)
{
  if (cts.empty())
    throw std::invalid_argument("Empty vector is given. Can not combine.");
  const CTileTensor& first = cts[0];
  for (const CTileTensor& t : cts)
    ctSliceCheckMember(t, first);
  const TTShape& ref = first.getShape();
  ref.allowDimPacking(dim, {BASIC_TILING_METHOD, INTERLEAVED_TILING_METHOD}, {}, "combine along dim");
  const TTDim& d = ref.getDim(dim);
  // Members are joined tile after tile, so unused slots at the end of one would become a gap
  // inside the result: size 6 in tiles of 4 would leave two empty slots before the next member's
  // first element.
  if (d.getNumUnusedSlots() > 0)
    ref.reportError("Combining along a dimension with unused slots is not supported", -1);
  // Interleaved tiles do not hold consecutive elements. With 2 tiles of 2 slots, tile 0 holds
  // elements 0 and 2, whereas the basic result would read them as 0 and 1.
  if (d.isInterleaved() && d.getOriginalSize() != 1)
    ref.reportError("Combining along an interleaved dimension is only supported when the original size is 1", dim);
  const int external = d.getExternalSize();

  TTShape newShape(ref);
  newShape.getDim(dim).setOriginalSize(d.getOriginalSize() * static_cast<int>(cts.size()), false);
  // The result is basic along dim even when the members were interleaved, which matches the tile
  // order used in the loop below.
  newShape.getDim(dim).setInterleaved(false, 1);
  CTileTensor res(first.getHeContext(), newShape);
  const std::vector<int>& newExtents = res.tiles.getExtents();
  const std::vector<uint64_t> newStrides = res.tiles.getStrides();
  const std::vector<uint64_t> oldStrides = first.tiles.getStrides();
  for (int p = 0; p < res.tiles.size(); ++p) {
    // Along dim, k / external picks the member and k % external the tile inside it. Joining two
    // members of extents {2, 3, 4} along dimension 1 gives {2, 6, 4}; p = 23 has k = 5, low = 1
    // and high = 1, so it takes tile 1 + 2 * 2 + 1 * 2 * 3 = 11 of member 1.
    const int k = ctSliceIndexAlong(newStrides, newExtents, p, dim);
    // Below dim the strides agree; above it they differ by the factor of the extents along dim.
    const uint64_t low = static_cast<uint64_t>(p) % newStrides[dim];
    const uint64_t high = static_cast<uint64_t>(p) / (newStrides[dim] * static_cast<uint64_t>(newExtents[dim]));
    const uint64_t q = low + static_cast<uint64_t>(k % external) * oldStrides[dim] + high * oldStrides[dim] * external;
    res.tiles[p] = cts[k / external].tiles[static_cast<int>(q)];
  }
  res.isPacked = true;
  return res;
}

CTileTensor CTileTensor::combine(const std::vector<std::vector<std::vector<CTileTensor>>>& cts)
{
  // The size checks run before any tensor is read, because cts[0][0][0] and the index arithmetic
  // below rely on a non-empty, rectangular nesting.
  if (cts.empty() || cts[0].empty() || cts[0][0].empty())
    throw std::invalid_argument("Empty vector is given. Can not combine.");
  for (size_t i = 0; i < cts.size(); ++i)
    if (cts[i].size() != cts[0].size())
      throw std::invalid_argument("The given vector does not represent a 3D tensor: cts[" + std::to_string(i) +
                                  "].size() = " + std::to_string(cts[i].size()) +
                                  ", while cts[0].size() = " + std::to_string(cts[0].size()));
  for (size_t i = 0; i < cts.size(); ++i)
    for (size_t j = 0; j < cts[i].size(); ++j)
      if (cts[i][j].size() != cts[0][0].size())
        throw std::invalid_argument("The given vector does not represent a 3D tensor: cts[" + std::to_string(i) + "][" +
                                    std::to_string(j) + "].size() = " + std::to_string(cts[i][j].size()) +
                                    ", while cts[0][0].size() = " + std::to_string(cts[0][0].size()));
  const CTileTensor& first = cts[0][0][0];
  for (const auto& plane : cts)
    for (const auto& row : plane)
      for (const CTileTensor& t : row)
        ctSliceCheckMember(t, first);

  const int n0 = static_cast<int>(cts.size());
  const int n1 = static_cast<int>(cts[0].size());
  const int n2 = static_cast<int>(cts[0][0].size());
  // The three nesting levels become new leading dimensions of tile size 1, so the slots inside
  // each tile keep their meaning and tiles need only be copied.
  TTShape newShape;
  newShape.addDim(TTDim(n0, 1));
  newShape.addDim(TTDim(n1, 1));
  newShape.addDim(TTDim(n2, 1));
  for (const TTDim& d : first.getShape().getDims())
    newShape.addDim(d);
  CTileTensor res(first.getHeContext(), newShape);
  // Flat index a + n0 * (b + n1 * (c + n2 * rest)): the tile at position rest of cts[a][b][c].
  const int perTensor = first.tiles.size();
  for (int p = 0; p < res.tiles.size(); ++p) {
    // With n0 = 2, n1 = 3 and n2 = 2, position 17 gives a = 1, b = 8 % 3 = 2, c = 2 % 2 = 0 and
    // tile 17 / 12 = 1 of cts[1][2][0].
    const int a = p % n0;
    const int b = (p / n0) % n1;
    const int c = (p / (n0 * n1)) % n2;
    res.tiles[p] = cts[a][b][c].tiles[p / (n0 * n1 * n2)];
  }
  always_assert(res.tiles.size() == n0 * n1 * n2 * perTensor);
  res.isPacked = true;
  return res;
}

// ---- Resizing ----

void CTileTensor::resizeOriginalDim(int dim, int newSize)
{
  validatePacked();
  shape.allowDimPacking(dim, {BASIC_TILING_METHOD}, {UNKNOWN_UNUSED_SLOTS_DIM_FLAG}, "resizeOriginalDim");
  const TTDim& d = shape.getDim(dim);
  if (newSize == d.getOriginalSize())
    return;
  if (newSize < 1)
    throw std::runtime_error("Size cannot be non-positive when resizing.");
  // The direction is taken from the old size, as d still refers to this tensor's shape until
  // commitShape replaces it.
  const bool growing = newSize > d.getOriginalSize();
  // Growing turns unused slots into elements; unknown ones would bring their garbage along.
  if (growing && d.getAreUnusedSlotsUnknown())
    shape.reportError("Cannot grow a dimension whose unused slots are unknown; clear them first", dim);

  TTShape newShape(shape);
  TTDim& nd = newShape.getDim(dim);
  if (!growing)
    nd.setAreUnusedSlotsUnknown(false);
  nd.setOriginalSize(newSize, false);
  // Shrinking leaves the cut elements in the last tile.
  if (!growing && newSize % nd.getTileSize() != 0)
    nd.setAreUnusedSlotsUnknown(true);
  // When the number of tiles along dim stays the same, only the shape changes and no ciphertext is
  // touched. With tile size 4, going from 5 to 7 keeps 2 tiles, while 5 to 10 needs a third.
  if (nd.getExternalSize() == d.getExternalSize()) {
    commitShape(newShape);
    return;
  }

  // The old extents and strides are copied because they must still describe the source layout
  // while tiles are moved out of it.
  const std::vector<int> oldExtents = tiles.getExtents();
  const std::vector<uint64_t> oldStrides = tiles.getStrides();
  TileArray<CTile> fresh;
  fresh.reset(newShape.getExternalSizes(), CTile(*he));
  const std::vector<int>& newExtents = fresh.getExtents();
  const std::vector<uint64_t> newStrides = fresh.getStrides();
  const int oldAlong = oldExtents[dim];
  // New positions past the old extent get fresh encryptions of 0 at this tensor's chain index,
  // so all tiles stay at one chain index; the old tiles move in after that succeeded.
  const int chainIndex = getChainIndex();
  const Encoder encoder(*he);
  detail::runTileLoop(fresh.size(), shouldParallelize(), [&](int p) {
    if (ctSliceIndexAlong(newStrides, newExtents, p, dim) >= oldAlong)
      encoder.encodeEncrypt(fresh[p], 0, chainIndex);
  });
  for (int p = 0; p < fresh.size(); ++p) {
    const int k = ctSliceIndexAlong(newStrides, newExtents, p, dim);
    if (k >= oldAlong)
      continue;
    // Only the extent along dim differs, so the coordinates of p are read with the new strides and
    // put together again with the old ones. Growing {2, 2} to {3, 2} along dimension 0, position 4
    // is (1, 1) and takes old tile 1 + 2 = 3.
    uint64_t q = 0;
    for (size_t i = 0; i < newStrides.size(); ++i)
      q += ((static_cast<uint64_t>(p) / newStrides[i]) % static_cast<uint64_t>(newExtents[i])) * oldStrides[i];
    fresh[p] = std::move(tiles[static_cast<int>(q)]);
  }
  // Tiles and shape are replaced together at the end, so the tile count matches the committed
  // shape. After a shrink, the tiles that were not moved go away with fresh.
  tiles.swap(fresh);
  commitShape(newShape);
}

// ---- Entry points ----

namespace {

// ctSliceConvolutionFunction holds the function installed by math/algorithms (null until then).
std::atomic<CTileTensor::ConvolutionFunction>& ctSliceConvolutionFunction()
{
  // A function-local static is initialised on first use, so registration also works from another
  // file's static initialiser, whatever order those run in.
  static std::atomic<CTileTensor::ConvolutionFunction> function{nullptr};
  return function;
}

} // namespace

bool CTileTensor::internalRegisterConvolution(ConvolutionFunction function)
{
  // A later registration replaces the earlier one. The constant result lets the call serve as the
  // initialiser of a static variable.
  ctSliceConvolutionFunction().store(function);
  return true;
}

CTileTensor CTileTensor::getConvolution(const CTileTensor& filters, const CTileTensor* biases, int strideRows,
                                        int strideCols) const
{
  if (shape.isDiagonalized())
    shape.reportError("This convolution method currently doesn't work with a diagonal shape", -1);
  // The pointer is loaded once, so the null test and the call below use the same value even if a
  // registration happens in between.
  const ConvolutionFunction function = ctSliceConvolutionFunction().load();
  if (function == nullptr)
    throw std::runtime_error("CTileTensor.get_convolution: the encrypted convolution is not available: the "
                             "tile-tensor algorithms library (orvane_math_algorithms) is not linked");
  return function(*this, filters, biases, strideRows, strideCols);
}

CTileTensor CTileTensor::getConjugate() const
{
  // The conjugation works in place on a copy, which leaves this tensor as it was.
  CTileTensor res(*this);
  res.conjugate();
  return res;
}

} // namespace orvane
