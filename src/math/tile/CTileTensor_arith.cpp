// Element-wise arithmetic of CTileTensor: the binary engine with broadcasting, its sum over the
// tiles of one dimension, scalars with their plaintext masks, per-tile operations and the
// returning and double-dispatch forms.
#include "math/tile/CTileTensor.h"

#include "hebase/HeContext.h"
#include "hebase/LevelCheck.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/InternalFlags.h"
#include "math/tensor/DoubleTensor.h"
#include "math/tensor/TensorProjector.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTComplexPackUtils.h"
#include "math/tile/TTEncoder.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace orvane {

namespace {

using TileFunction = std::function<void(CTile&, const Tile&)>;

// ctArithCheckOperator refuses both or neither of the two forms of a tile operation.
void ctArithCheckOperator(void (CTile::*method)(const Tile&), const TileFunction& tileFunction)
{
  // An empty std::function converts to false, which is why callers that pass a method pointer give
  // {} as the function. Checking here, before a loop starts, lets ctArithApply pick a form with a
  // single null test.
  if (method != nullptr && tileFunction)
    throw std::invalid_argument("Internal error: Both method pointer and function pointer were supplied.");
  if (method == nullptr && !tileFunction)
    throw std::invalid_argument(
        "Internal error: No operator supplied. Either the method pointer or function pointer must be supplied.");
}

// ctArithUseLazyOperand returns whether the other operand's tiles are made one at a time.
bool ctArithUseLazyOperand(const TileTensor& other)
{
  // A packed operand has stored tiles, so its lazy mode alone does not make it lazy. The lazyGpu
  // flag overrides this and has even stored operands fetched tile by tile.
  return (other.getLazyMode() != NONE && !other.getIsPacked()) || orvaneInternalFlags().lazyGpu;
}

// ctArithOperandTile returns tile b of other: the stored tile, or a tile made on demand and kept in
// holder for a lazy operand.
const Tile& ctArithOperandTile(const TileTensor& other, int b, bool lazy, std::unique_ptr<Tile>& holder)
{
  if (!lazy)
    return other.getTileByFlatIndex(b);
  // The tile made on demand belongs to holder, so the returned reference is valid only while
  // holder lives and is not reassigned. Callers declare a new holder for each tile, which also
  // keeps parallel iterations apart.
  holder = other.getTileByFlatIndexLazy(b, {});
  return *holder;
}

// ctArithApply applies the one given form of the tile operation.
void ctArithApply(CTile& target, const Tile& operand, void (CTile::*method)(const Tile&),
                  const TileFunction& tileFunction)
{
  if (method != nullptr)
    (target.*method)(operand);
  else
    tileFunction(target, operand);
}

// incompatibleShapes says where shapes that cannot be combined differ (this tensor's, then the
// other's) and how to make them fit.
std::string incompatibleShapes(const TTShape& own, const TTShape& other, ActionType action)
{
  std::string where;
  // The dimension counts are compared first because the loop below indexes both shapes with the
  // same i. The loop ends at the first dimension that differs, and if none is found the message
  // leaves that part out.
  if (own.getNumDims() != other.getNumDims())
    where = "the other tensor has " + std::to_string(other.getNumDims()) + " dimensions, this one " +
            std::to_string(own.getNumDims());
  else if (own.isDiagonalized() || other.isDiagonalized())
    where = "a diagonalized shape combines with no other shape here";
  else
    for (int i = 0; i < own.getNumDims() && where.empty(); ++i)
      if (!own.getDim(i).isCompatible(other.getDim(i), action))
        where = "dimension " + std::to_string(i) + " is " + own.getDim(i).toString() + " in this tensor and " +
                other.getDim(i).toString() + " in the other";
  return " (the other tensor's), where this tensor's shape is " + own.toString(VERBOSITY_REGULAR) +
         (where.empty() ? "" : ": " + where) +
         ". Combine tensors of equal original sizes and tile sizes in every dimension; to repeat a dimension of "
         "size 1 over the other, encode it with that dimension duplicated (TTShape.get_with_duplicated_dim)";
}

} // namespace

// ---- Engine ----

void CTileTensor::requireSameContext(const TileTensor& other) const
{
  // Contexts are compared by address: two separate context objects set up identically still count
  // as different.
  if (&other.getHeContext() != he)
    throw std::invalid_argument("operand belongs to another context: make both with the same HeContext object (encrypt "
                                "or encode the one with the context of the other)");
}

// Checks run from the cheapest to the most specific: this tensor is packed, the contexts match,
// the other tensor has tiles or can make them, and the shapes fit. A lazy operand passes without
// being packed, since its tiles are made during the loop.
void CTileTensor::validateActionValidity(const TileTensor& other, ActionType action) const
{
  validatePacked();
  requireSameContext(other);
  if (!other.getIsPacked() && other.getLazyMode() == NONE)
    throw std::invalid_argument("Other has not been encoded yet");
  if (!shape.isCompatible(other.getShape(), action))
    shape.reportError("Attempting action with an incompatible shape: " + other.getShape().toString(VERBOSITY_REGULAR) +
                          incompatibleShapes(shape, other.getShape(), action),
                      -1);
}

// Computes the broadcast shape on a copy, maps each result tile to one tile of each operand,
// applies the operation, and commits the new shape last. Until commitShape, shape still describes
// the old tiles, so the extents read at the top stay consistent with the array being read.
void CTileTensor::binaryOperation(const TileTensor& other, ActionType action, void (CTile::*method)(const Tile&),
                                  const TileFunction& tileFunction)
{
  TimerSection timer("CTileTensor::binaryOperation");
  ctArithCheckOperator(method, tileFunction);
  validateActionValidity(other, action);

  const std::vector<int> thisExtents = shape.getExternalSizes();
  const std::vector<int> otherExtents = other.getShape().getExternalSizes();
  TTShape result(shape);
  result.applyCompatibilityAdjustments(other.getShape(), action);
  const std::vector<int> resultExtents = result.getExternalSizes();

  // The tiles stay where the extents stay; a broadcast this tensor needs a new array.
  const bool inPlace = resultExtents == thisExtents;
  // With extents {1,3} here and {2,3} in the other tensor the result is {2,3}: six tiles are built
  // from three, so each source tile is read twice and must not be overwritten. If only the other
  // tensor is broadcast, the extents here do not change and fresh stays unused.
  TileArray<CTile> fresh;
  if (!inPlace)
    fresh.reset(resultExtents, CTile(*he));
  const TensorProjector projector(resultExtents, thisExtents, otherExtents);
  const bool lazy = ctArithUseLazyOperand(other);
  // Iterations may run in parallel. Each one writes only the tile of its own position and keeps
  // its indexes and holder local, so no locking is needed.
  detail::runTileLoop(result.getNumUsedTiles(), shouldParallelize(), [&](int i) {
    int a = 0;
    int b = 0;
    projector.project(i, a, b);
    std::unique_ptr<Tile> holder;
    const Tile& operand = ctArithOperandTile(other, b, lazy, holder);
    if (inPlace) {
      ctArithApply(tiles[a], operand, method, tileFunction);
    } else {
      // The operation changes its target, so it works on a copy; the source tile may still be
      // needed by another position.
      fresh[i] = tiles[a];
      ctArithApply(fresh[i], operand, method, tileFunction);
    }
  });
  if (!inPlace)
    tiles.swap(fresh);
  commitShape(result);
}

// Returns the shape after summing and hands back through adjusted the broadcast shape before
// summing. Callers need both: adjusted numbers the products, the returned shape numbers the sums.
TTShape CTileTensor::planSumShape(const TileTensor& other, ActionType action, int sumDim, TTShape& adjusted) const
{
  validateActionValidity(other, action);
  adjusted = shape;
  adjusted.applyCompatibilityAdjustments(other.getShape(), action);
  adjusted.validateDimExists(sumDim);
  TTShape result(adjusted);
  TTDim& dim = result.getDim(sumDim);
  // Shrinking the original size to what one tile uses leaves a single tile along sumDim. For
  // example, 10 values in tiles of 4 take three tiles; with 4 values left, one tile remains and
  // receives the sum of the three. Slots inside a tile are not added together.
  dim.setOriginalSize(dim.getMaxUsedValuesInTile(), false);
  return result;
}

// Lists, for each tile of the summed result, the flat positions that add up to it. With extents
// {2,3,2} and dim 1, stride is 2, total 12 and along 3, giving 4 groups. Position 9 has indexes
// (1,1,1) and goes to group 9 % 2 + 2 * (9 / 6) = 3. Extents must be at least 1, because total is
// divided by along.
std::vector<std::vector<int>> CTileTensor::groupTilesOverDim(const std::vector<int>& extents, int dim)
{
  int stride = 1;
  for (int d = 0; d < dim; ++d)
    stride *= extents[d];
  int total = stride;
  for (size_t d = dim; d < extents.size(); ++d)
    total *= extents[d];
  const int along = extents[dim];
  std::vector<std::vector<int>> groups(total / along);
  for (auto& g : groups)
    g.reserve(along);
  // Position p has index (p / stride) % along along dim; its group drops that index.
  for (int p = 0; p < total; ++p)
    groups[p % stride + stride * (p / (stride * along))].push_back(p);
  return groups;
}

// Does the same for several dimensions at once by giving each listed one a reduced extent of 1. A
// dimension listed twice has no further effect, an index past the end makes at() throw, and an
// empty list puts every position in a group of its own.
std::vector<std::vector<int>> CTileTensor::groupTilesOverDims(const std::vector<int>& extents,
                                                              const std::vector<int>& dims)
{
  std::vector<int> reduced = extents;
  for (int d : dims)
    reduced.at(d) = 1;
  int total = 1;
  int groupCount = 1;
  for (size_t d = 0; d < extents.size(); ++d) {
    total *= extents[d];
    groupCount *= reduced[d];
  }
  std::vector<std::vector<int>> groups(groupCount);
  // Dimension 0 varies fastest; a position's group keeps its indexes along the other dimensions.
  for (int p = 0; p < total; ++p) {
    // Peels off one index per dimension. With extents {2,3,2} and dims {0,2}, reduced is {1,3,1};
    // position 9 gives indexes 1, 1, 1, and only the middle one counts, so it joins group 1 along
    // with positions 2, 3 and 8.
    int rest = p;
    int group = 0;
    int stride = 1;
    for (size_t d = 0; d < extents.size(); ++d) {
      const int index = rest % extents[d];
      rest /= extents[d];
      // A reduced extent of 1 means the dimension is summed or has just one tile; either way its
      // index must not move the group.
      if (reduced[d] > 1)
        group += index * stride;
      stride *= reduced[d];
    }
    groups[group].push_back(p);
  }
  return groups;
}

// Preconditions: groups holds positions within the extents of adjusted, fresh has one tile per
// group, and those tiles start out empty. This tensor is only read, so the caller decides when to
// replace its tiles.
void CTileTensor::sumProductGroups(const TileTensor& other, void (CTile::*method)(const Tile&),
                                   const TileFunction& tileFunction, const TTShape& adjusted,
                                   const std::vector<std::vector<int>>& groups, TileArray<CTile>& fresh) const
{
  const std::vector<int> thisExtents = shape.getExternalSizes();
  const std::vector<int> otherExtents = other.getShape().getExternalSizes();
  const TensorProjector projector(adjusted.getExternalSizes(), thisExtents, otherExtents);
  const bool lazy = ctArithUseLazyOperand(other);
  // One group per iteration: the products of a group are added in increasing position.
  detail::runTileLoop(fresh.size(), shouldParallelize(), [&](int r) {
    // Work is split by group, not by product, so only one iteration ever touches fresh[r] and the
    // additions need no lock.
    for (int p : groups[r]) {
      int a = 0;
      int b = 0;
      projector.project(p, a, b);
      std::unique_ptr<Tile> holder;
      const Tile& operand = ctArithOperandTile(other, b, lazy, holder);
      // A copy is needed because the method is const and a broadcast tile can take part in several
      // products.
      CTile product(tiles[a]);
      ctArithApply(product, operand, method, tileFunction);
      // The first product is moved in because the tile is still empty; later ones are added to it.
      // A group of three positions therefore costs three products and two additions.
      if (fresh[r].isEmpty())
        fresh[r] = std::move(product);
      else
        fresh[r].add(product);
    }
  });
}

// Tiles and shape are replaced only once productSums has returned, so an exception thrown from it
// leaves this tensor as it was.
void CTileTensor::binaryOperationAndSum(const TileTensor& other, ActionType action, void (CTile::*method)(const Tile&),
                                        const TileFunction& tileFunction, int sumDim)
{
  TimerSection timer("CTileTensor::binaryOperationAndSum");
  TTShape result;
  TileArray<CTile> fresh = productSums(other, action, method, tileFunction, sumDim, result);
  tiles.swap(fresh);
  commitShape(result);
}

// Works out the summed tiles without changing this tensor. The matching shape comes back through
// result, and the two belong together: the tiles make sense only under that shape.
TileArray<CTile> CTileTensor::productSums(const TileTensor& other, ActionType action,
                                          void (CTile::*method)(const Tile&), const TileFunction& tileFunction,
                                          int sumDim, TTShape& result) const
{
  ctArithCheckOperator(method, tileFunction);
  TTShape adjusted;
  result = planSumShape(other, action, sumDim, adjusted);
  const std::vector<std::vector<int>> groups = groupTilesOverDim(adjusted.getExternalSizes(), sumDim);
  // sumProductGroups uses one index for both groups and result tiles, so the two counts must agree
  // before it runs.
  always_assert(static_cast<int>(groups.size()) == result.getNumUsedTiles());

  TileArray<CTile> fresh;
  fresh.reset(result.getExternalSizes(), CTile(*he));
  sumProductGroups(other, method, tileFunction, adjusted, groups, fresh);
  return fresh;
}

// Unlike the single-dimension form, this one leaves a listed dimension that has one tile
// untouched, original size included, since there is nothing to add across tiles.
void CTileTensor::binaryOperationAndSum(const TileTensor& other, ActionType action, void (CTile::*method)(const Tile&),
                                        const TileFunction& tileFunction, const std::vector<int>& sumDims)
{
  TimerSection timer("CTileTensor::binaryOperationAndSum");
  ctArithCheckOperator(method, tileFunction);
  validateActionValidity(other, action);
  TTShape adjusted = shape;
  adjusted.applyCompatibilityAdjustments(other.getShape(), action);
  TTShape result(adjusted);
  std::vector<int> summed;
  for (int d : sumDims) {
    adjusted.validateDimExists(d);
    TTDim& dim = result.getDim(d);
    // With extents {2,1,3} and sumDims {1,2,2}, dimension 1 is skipped for having one tile and the
    // second 2 for being a repeat. Only dimension 2 is summed, so six products end up in two
    // groups.
    if (dim.getExternalSize() == 1 || std::find(summed.begin(), summed.end(), d) != summed.end())
      continue;
    dim.setOriginalSize(dim.getMaxUsedValuesInTile(), false);
    summed.push_back(d);
  }
  // The extents come from adjusted, not result: grouping has to see the tiles that exist before
  // the sum.
  const std::vector<std::vector<int>> groups = groupTilesOverDims(adjusted.getExternalSizes(), summed);
  always_assert(static_cast<int>(groups.size()) == result.getNumUsedTiles());

  TileArray<CTile> fresh;
  fresh.reset(result.getExternalSizes(), CTile(*he));
  sumProductGroups(other, method, tileFunction, adjusted, groups, fresh);
  tiles.swap(fresh);
  commitShape(result);
}

// ---- Binary operations ----

void CTileTensor::add(const CTileTensor& other)
{
  TimerSection timer("CTileTensor::add");
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::addTile, {});
}

void CTileTensor::addRaw(const CTileTensor& other)
{
  TimerSection timer("CTileTensor::addRaw");
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::addTileRaw, {});
}

void CTileTensor::sub(const CTileTensor& other)
{
  TimerSection timer("CTileTensor::sub");
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::subTile, {});
}

// Takes the base type, so the operand may be encrypted or plain and the choice is made at run
// time. It shares its timer name with sub.
void CTileTensor::subTileTensor(const TileTensor& other)
{
  TimerSection timer("CTileTensor::sub");
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::subTile, {});
}

void CTileTensor::subRaw(const CTileTensor& other)
{
  TimerSection timer("CTileTensor::subRaw");
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::subTileRaw, {});
}

// Shapes are validated before any bootstrapping so that a mismatch is reported before that costly
// step; binaryOperation then validates the operand actually used.
void CTileTensor::multiply(const CTileTensor& other)
{
  TimerSection timer("CTileTensor::multiply");
  validateActionValidity(other, MULTIPLICATIVE_ACTION_TYPE);
  // The other tensor is const, so a bootstrapped version of it comes back as a separate object, or
  // null when the original is to be used. The pointer must outlive operand, which refers into it.
  const std::shared_ptr<CTileTensor> bootstrapped = handleAutomaticBs(other);
  const CTileTensor& operand = bootstrapped ? *bootstrapped : other;
  // The lower of the two chain indexes decides, and it is read after bootstrapping because that
  // step can change it.
  LevelCheck::require(*he, std::min(getChainIndex(), operand.getChainIndex()), 1, "CTileTensor.multiply");
  binaryOperation(operand, MULTIPLICATIVE_ACTION_TYPE, &CTile::multiplyTile, {});
}

// Unlike multiply, this asks for no remaining level; that check comes in rescale or
// relinearizeAndRescale when the caller runs them.
void CTileTensor::multiplyRaw(const CTileTensor& other)
{
  TimerSection timer("CTileTensor::multiplyRaw");
  validateActionValidity(other, MULTIPLICATIVE_ACTION_TYPE);
  const std::shared_ptr<CTileTensor> bootstrapped = handleAutomaticBs(other);
  binaryOperation(bootstrapped ? *bootstrapped : other, MULTIPLICATIVE_ACTION_TYPE, &CTile::multiplyTileRaw, {});
}

void CTileTensor::addPlain(const PTileTensor& other)
{
  TimerSection timer("CTileTensor::addPlain");
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::addTile, {});
}

void CTileTensor::addPlainRaw(const PTileTensor& other)
{
  TimerSection timer("CTileTensor::addPlainRaw");
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::addTileRaw, {});
}

void CTileTensor::subPlain(const PTileTensor& other)
{
  TimerSection timer("CTileTensor::subPlain");
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::subTile, {});
}

void CTileTensor::subPlainRaw(const PTileTensor& other)
{
  TimerSection timer("CTileTensor::subPlainRaw");
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::subTileRaw, {});
}

// Only this tensor can need bootstrapping, as the operand is plaintext, so the form without an
// argument is used and only this chain index is checked.
void CTileTensor::multiplyPlain(const PTileTensor& other)
{
  TimerSection timer("CTileTensor::multiplyPlain");
  validateActionValidity(other, MULTIPLICATIVE_ACTION_TYPE);
  handleAutomaticBs();
  LevelCheck::require(*he, getChainIndex(), 1, "CTileTensor.multiply_plain");
  binaryOperation(other, MULTIPLICATIVE_ACTION_TYPE, &CTile::multiplyTile, {});
}

void CTileTensor::multiplyPlainRaw(const PTileTensor& other)
{
  TimerSection timer("CTileTensor::multiplyPlainRaw");
  validateActionValidity(other, MULTIPLICATIVE_ACTION_TYPE);
  handleAutomaticBs();
  binaryOperation(other, MULTIPLICATIVE_ACTION_TYPE, &CTile::multiplyTileRaw, {});
}

// ---- Scalars ----

PTileTensor CTileTensor::getPlainScalarMask(double value) const
{
  TimerSection timer("CTileTensor::getPlainScalarMask");
  validatePacked();
  TTShape maskShape(shape);
  maskShape.clearUnknowns();
  DoubleTensor values;
  values.init(maskShape.getOriginalSizes(false), value);
  PTileTensor res(*he);
  TTEncoder(*he, NONE).encode(res, maskShape, values, getChainIndex());
  return res;
}

void CTileTensor::addScalar(double value, bool keepUnknownsClear)
{
  TimerSection timer("CTileTensor::addScalar");
  validatePacked();
  // A complex-packed slot holds two elements, and the imaginary halves past the last element have
  // no unknown mark: only the mask (value + value i in the used slots) keeps them zero.
  if (keepUnknownsClear || shape.getComplexPackedDim() >= 0) {
    addPlain(getPlainScalarMask(value));
    return;
  }
  // Every slot, used or not, gets value: the unused slots no longer hold known zeros.
  TTShape result(shape);
  // Marking the unused slots unknown is what tells later operations not to rely on zeros there.
  // The mark is made on a copy and committed after the tiles have changed.
  result.setAllUnusedSlotsUnknown();
  forEachTile([value](CTile& t) { t.addScalar(value); });
  commitShape(result);
}

void CTileTensor::multiplyScalar(double value)
{
  TimerSection timer("CTileTensor::multiplyScalar(double)");
  validatePacked();
  // Bootstrapping must come before the mask is encoded, because the mask takes its chain index
  // from this tensor.
  handleAutomaticBs();
  LevelCheck::require(*he, getChainIndex(), 1, "CTileTensor.multiply_scalar");
  // Why complex packing needs another mask: a slot holding 3 and 1 is 3 + i, and times 2 + 2i it
  // gives 4 + 8i, whereas scaling both elements by 2 must give 6 + 2i. A real factor of 2 does
  // that.
  if (shape.getComplexPackedDim() < 0) {
    multiplyPlain(getPlainScalarMask(value));
    return;
  }
  // A complex-packed mask would hold value + value i; both halves need the real value, so the
  // mask is laid out over the slots (the complex-packed dimension read as a plain one).
  TTShape maskShape = TTComplexPackUtils::createPreprocessedShapeForComplexPacking(shape);
  maskShape.clearUnknowns();
  DoubleTensor values;
  values.init(maskShape.getOriginalSizes(false), value);
  PTileTensor mask(*he);
  TTEncoder(*he, NONE).encode(mask, maskShape, values, getChainIndex());
  TTShape result(shape);
  // The mask is zero in the unused slots, so the product has known zeros there and the unknown
  // marks can go.
  result.clearUnknowns();
  // Tiles are paired directly by flat index, without the shape checks of binaryOperation, so the
  // mask must have the same tile layout as this tensor.
  detail::runTileLoop(tiles.size(), shouldParallelize(),
                      [&](int i) { tiles[i].multiplyTile(mask.getTileByFlatIndex(i)); });
  commitShape(result);
}

// Multiplies every slot without a mask, so unknown values in unused slots stay unknown and the
// shape is not changed. No bootstrapping or level check happens here.
void CTileTensor::multiplyScalarRaw(double value)
{
  TimerSection timer("CTileTensor::multiplyScalarRaw");
  validatePacked();
  forEachTile([value](CTile& t) { t.multiplyScalarRaw(value); });
}

// The argument type selects the path: multiplyScalar(2) comes here and works tile by tile without
// a mask, while multiplyScalar(2.0) encodes a mask and requires a level. Unknown slots are not
// cleared by this form.
void CTileTensor::multiplyScalar(int value)
{
  TimerSection timer("CTileTensor::multiplyScalar(int)");
  validatePacked();
  forEachTile([value](CTile& t) { t.multiplyScalar(value); });
}

// Spreads one tile over this tensor's whole tile layout and zeroes the unused slots. The tile
// becomes a tensor duplicated along every dimension, and multiplying by a mask of ones broadcasts
// it: with extents {2,3}, one tile becomes six masked copies. The multiplication needs a level on
// the given tile.
CTileTensor CTileTensor::duplicateAndMaskTile(const CTile& tile) const
{
  TimerSection timer("CTileTensor::duplicateAndMaskTile");
  validatePacked();
  const PTileTensor mask = getPlainScalarMask(1.0);
  std::vector<int> all(shape.getNumDims());
  for (int i = 0; i < shape.getNumDims(); ++i)
    all[i] = i;
  const TTShape dupShape = shape.getIncompleteTileSizesAndInterleaved().getWithDuplicatedDims(all);
  // Only tiles[0] is filled below, so the duplicated shape must need exactly one tile.
  always_assert(dupShape.getNumUsedTiles() == 1);
  CTileTensor single(*he, dupShape);
  single.tiles[0] = tile;
  // The tile was put in directly rather than by encryption, so the flag is set by hand;
  // multiplyPlain would otherwise refuse the tensor as not packed.
  single.isPacked = true;
  CTileTensor res(single);
  res.multiplyPlain(mask);
  return res;
}

// ---- Per-tile operations ----

void CTileTensor::conjugate()
{
  // In a complex-packed slot x + yi becomes x - yi, so the second of its two elements changes
  // sign.
  TimerSection timer("CTileTensor::conjugate");
  validatePacked();
  forEachTile([](CTile& t) { t.conjugate(); });
}

void CTileTensor::square()
{
  TimerSection timer("CTileTensor::square");
  validatePacked();
  // Squaring a slot mixes the two elements packed in it: 3 + 2i becomes 5 + 12i, not the 9 + 4i
  // that element-wise squares would need. The refusal comes before any bootstrapping is spent.
  shape.refuseComplexPacking("square");
  handleAutomaticBs();
  LevelCheck::require(*he, getChainIndex(), 1, "CTileTensor.square");
  forEachTile([](CTile& t) { t.square(); });
}

void CTileTensor::squareRaw()
{
  TimerSection timer("CTileTensor::squareRaw");
  validatePacked();
  shape.refuseComplexPacking("squareRaw");
  // Bootstrapping may still run here, but no level is demanded, in contrast to square.
  handleAutomaticBs();
  forEachTile([](CTile& t) { t.squareRaw(); });
}

void CTileTensor::negate()
{
  TimerSection timer("CTileTensor::negate");
  validatePacked();
  forEachTile([](CTile& t) { t.negate(); });
}

void CTileTensor::relinearize()
{
  TimerSection timer("CTileTensor::relinearize");
  validatePacked();
  forEachTile([](CTile& t) { t.relinearize(); });
}

void CTileTensor::rescale()
{
  TimerSection timer("CTileTensor::rescale");
  validatePacked();
  LevelCheck::require(*he, getChainIndex(), 1, "CTileTensor.rescale");
  forEachTile([](CTile& t) { t.rescale(); });
}

void CTileTensor::relinearizeAndRescale()
{
  TimerSection timer("CTileTensor::relinearizeAndRescale");
  validatePacked();
  // The level is checked before either step, so a tensor that cannot be rescaled is refused before
  // it is relinearized.
  LevelCheck::require(*he, getChainIndex(), 1, "CTileTensor.relinearize_and_rescale");
  // Both steps run in one pass, so each tile is finished by a single iteration, with
  // relinearization first.
  forEachTile([](CTile& t) {
    t.relinearize();
    t.rescale();
  });
}

// ---- Returning and double-dispatch forms ----

CTileTensor CTileTensor::getMultiply(const CTileTensor& other) const
{
  // The returning forms copy this tensor and run the in-place form on the copy, so they share its
  // checks, broadcasting and bootstrapping, and this tensor keeps its tiles and shape.
  CTileTensor res(*this);
  res.multiply(other);
  return res;
}

CTileTensor CTileTensor::getMultiplyRaw(const CTileTensor& other) const
{
  CTileTensor res(*this);
  res.multiplyRaw(other);
  return res;
}

CTileTensor CTileTensor::getAdd(const CTileTensor& other) const
{
  CTileTensor res(*this);
  res.add(other);
  return res;
}

CTileTensor CTileTensor::getAddRaw(const CTileTensor& other) const
{
  CTileTensor res(*this);
  res.addRaw(other);
  return res;
}

// In these forms the argument is the one that changes and this tensor is the operand, so any
// broadcast or bootstrapped result lands in other.
void CTileTensor::addTo(CTileTensor& other) const { other.add(*this); }

void CTileTensor::addToRaw(CTileTensor& other) const { other.addRaw(*this); }

// The order matters: other becomes other minus this, so 10 in other and 3 here leave 7 in other.
void CTileTensor::subFrom(CTileTensor& other) const { other.sub(*this); }

void CTileTensor::subFromRaw(CTileTensor& other) const { other.subRaw(*this); }

void CTileTensor::multiplyTo(CTileTensor& other) const { other.multiply(*this); }

void CTileTensor::multiplyToRaw(CTileTensor& other) const { other.multiplyRaw(*this); }

CTileTensor CTileTensor::getSub(const CTileTensor& other) const
{
  CTileTensor res(*this);
  res.sub(other);
  return res;
}

CTileTensor CTileTensor::getSubTileTensor(const TileTensor& other) const
{
  CTileTensor res(*this);
  res.subTileTensor(other);
  return res;
}

CTileTensor CTileTensor::getSubRaw(const CTileTensor& other) const
{
  CTileTensor res(*this);
  res.subRaw(other);
  return res;
}

CTileTensor CTileTensor::getAddPlain(const PTileTensor& other) const
{
  CTileTensor res(*this);
  res.addPlain(other);
  return res;
}

CTileTensor CTileTensor::getAddPlainRaw(const PTileTensor& other) const
{
  CTileTensor res(*this);
  res.addPlainRaw(other);
  return res;
}

CTileTensor CTileTensor::getSubPlain(const PTileTensor& other) const
{
  CTileTensor res(*this);
  res.subPlain(other);
  return res;
}

CTileTensor CTileTensor::getSubPlainRaw(const PTileTensor& other) const
{
  CTileTensor res(*this);
  res.subPlainRaw(other);
  return res;
}

CTileTensor CTileTensor::getMultiplyPlain(const PTileTensor& other) const
{
  CTileTensor res(*this);
  res.multiplyPlain(other);
  return res;
}

CTileTensor CTileTensor::getMultiplyPlainRaw(const PTileTensor& other) const
{
  CTileTensor res(*this);
  res.multiplyPlainRaw(other);
  return res;
}

CTileTensor CTileTensor::getAddScalar(double value) const
{
  CTileTensor res(*this);
  // Passing false allows the unused slots to take the value and become unknown; a caller who needs
  // them kept at zero must use addScalar with true.
  res.addScalar(value, false);
  return res;
}

CTileTensor CTileTensor::getMultiplyScalar(double value) const
{
  CTileTensor res(*this);
  // value is a double, so this takes the masked path, level requirement included, even for a whole
  // number.
  res.multiplyScalar(value);
  return res;
}

CTileTensor CTileTensor::getSquare() const
{
  CTileTensor res(*this);
  res.square();
  return res;
}

CTileTensor CTileTensor::getSquareRaw() const
{
  CTileTensor res(*this);
  res.squareRaw();
  return res;
}

CTileTensor CTileTensor::getRelinearize() const
{
  CTileTensor res(*this);
  res.relinearize();
  return res;
}

CTileTensor CTileTensor::getRescale() const
{
  CTileTensor res(*this);
  res.rescale();
  return res;
}

} // namespace orvane
