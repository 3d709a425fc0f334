#pragma once

#include "hebase/CTile.h"
#include "math/tile/TileArray.h"
#include "math/tile/TileTensor.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

class BitwiseEvaluator;
class PTileTensor;

/// CTileTensor is the encrypted tile tensor: a tensor of any order packed into ciphertext tiles
/// (CTile) by a TTShape. This class holds the tile array, its construction, copies, access by
/// flat index, persistence, lazy loading from disk, the chain index and bootstrapping of all
/// tiles, the debug print and integrity check, and the algebra: element-wise arithmetic with
/// broadcasting (CTileTensor_arith.cpp), sums and products over dimensions (_reduce), layout
/// changes (_layout), slicing, combining and resizing (_slice) and rotations (_rotate).
///
/// Loops over the tiles run in parallel (static schedule) when shouldParallelize() holds; a
/// failing tile raises its exception after the loop (runTileLoop). Every operation validates
/// before the loop starts, computes its new shape aside and commits it, with any new tile array,
/// only after the loop succeeded. A failure inside a loop that builds a new tile array leaves
/// the tensor unchanged; a failure inside a loop that updates the tiles in place leaves the shape
/// unchanged and the tiles it reached updated.
///
/// Levels: every operation that consumes levels (products, a product by a non-integer scalar,
/// square, clearUnknowns over unknown slots, rescale, reduceChainIndex, multiplyOverDim and the
/// matrix products) compares the levels it needs with its input's chain index (the lower of
/// two operands) before any work, after its own automatic bootstrapping, and refuses, with
/// the tensor unchanged: std::invalid_argument "CTileTensor.<operation> needs <n> level(s), but
/// its input is at chain index <c>: ..." (LevelCheck).
///
/// Unused slots: the shape says of every dimension whether its unused slots are known zeros or
/// unknown, and every operation keeps that mark exact. The argument `other` of an operation is
/// never changed (automatic bootstrapping bootstraps a copy of it).
///
/// Saved form: the base part of TileTensor, then, when packed, the tile count (uint64) and every
/// tile in flat order as a complete saved CTile. A sleeping LAZY_LOADING tensor saves its awake form (tiles read from
/// its file); such a form is the only lazy-loading form load accepts.
class CTileTensor : public TileTensor
{
public:
  /// An empty tensor: no shape, no tiles, not packed.
  explicit CTileTensor(const HeContext& he);
  /// A tensor of the shape holding one empty tile per position, not packed until a producer
  /// fills it.
  /// @throws std::invalid_argument (reported) "Object must have a complete shape"; for a shape of
  ///         more than TTShape::MAX_NUM_TILES tiles, before any tile is allocated.
  CTileTensor(const HeContext& he, const TTShape& shape);
  /// Copies the base part and every tile (in parallel).
  CTileTensor(const CTileTensor& src);
  /// Takes the tiles; src is left empty and unpacked.
  CTileTensor(CTileTensor&& src) noexcept;
  /// Returns a tensor with this tensor's base part whose tiles hold this tensor's ciphertexts
  /// themselves, not copies: a view to read under another base part (another original size) with no
  /// second copy of the ciphertexts held. Neither tensor's tiles may change while both are alive.
  std::shared_ptr<CTileTensor> getSharingTiles() const;
  CTileTensor& operator=(const CTileTensor& src);
  CTileTensor& operator=(CTileTensor&& src);
  ~CTileTensor() override;

  // ---- Factories ----

  /// Checks that a shape describes exactly one tile, completing incomplete dimensions to their
  /// tile size.
  /// @throws std::invalid_argument (reported) "A shape without any duplicated slots is expected",
  ///         "The original size of the given shape must not be greater than its tile size",
  ///         "Unused slots must be unknown".
  static void verifyAndCompleteTileShape(TTShape& shape);
  /// Returns a packed tensor of one tile (a copy of tile) with a completed copy of shape.
  static CTileTensor createSingleTile(const HeContext& he, const TTShape& shape, const CTile& tile);
  /// Returns a packed tensor of tiles given in flat order.
  /// @throws std::invalid_argument (reported) "Number of tiles in the given shape doesn't match
  ///         the vector size. ...", "Object must have a complete shape".
  static CTileTensor internalCreateFromCTileVector(const HeContext& he, const TTShape& shape,
                                                   const std::vector<CTile>& tiles);
  /// Marks a tensor whose tiles its producer filled as packed.
  /// @throws assert_error "!isPacked".
  void internalSetPacked();

  // ---- Tiles ----

  const CTile& getTileByFlatIndex(int index) const override;
  CTile& getTileByFlatIndexImpl(int index) override;
  CTile* getTileImpl(const std::vector<int>& tileIndices) override;
  std::vector<uint64_t> getTilesStrides() const override;
  int getNumTilesHeld() const override { return tiles.size(); }
  /// Returns the extents of the tile array (empty while no tiles are held).
  const std::vector<int>& getTilesExtents() const { return tiles.getExtents(); }
  /// Returns a copy of tile index on DEVICE_GPU 0, owned by the caller.
  /// @throws assert_error "!isSleeping()", "orvaneInternalFlags().lazyGpu".
  /// @throws std::invalid_argument "Masks not supported" for a non-empty mask.
  std::unique_ptr<Tile> getTileByFlatIndexLazy(int index, const std::vector<int>& masks) const override;
  /// Returns whether loops over the tiles run in parallel: 2 or more tiles, not on DEVICE_GPU.
  bool shouldParallelize() const;
  bool isEncrypted() const override { return true; }

  // ---- Lazy loading ----

  /// Loads the tiles of a sleeping LAZY_LOADING tensor from its file (in a debug-empty context,
  /// fakeLoadFromFile). Tiles saved at another chain index than the one recorded while asleep
  /// are brought to the recorded one. A failed wakeup leaves the tensor asleep.
  /// @throws std::logic_error for another lazy mode, or when the tensor wrote no file to wake
  ///         from; std::runtime_error "Failed to open file <path>: <reason>" for a missing file or one
  ///         that is not a regular file; "lazy-load file <path> refused: <reason>" for a file
  ///         that is not the one the tensor wrote, or is damaged, or "CTileTensor.wakeup:
  ///         lazy-load file <path> refused: ..." for content that is not this tensor.
  void wakeup() override;
  /// Drops the tiles of a packed LAZY_LOADING tensor, first writing them (owner-only) to the
  /// owner's path or to a fresh private file. In a debug-empty context the tiles stay in memory
  /// and the save is only counted.
  /// @throws std::logic_error for another lazy mode, or sleep(false) with no file to wake from.
  void sleep(bool saveToFile) override;

  // ---- Chain index and bootstrapping ----

  /// Returns the lazy chain index of a lazy tensor, otherwise that of tile 0.
  /// @throws std::runtime_error "This tile tensor has not been packed" (lazy mode NONE).
  int getChainIndex() const override;
  /// Lowers every tile's chain index by one.
  void reduceChainIndex();
  /// Sets every tile's chain index; a sleeping lazy tensor only records it for its wakeup.
  void setChainIndex(int chainIndex);
  void setChainIndex(const CTileTensor& other);
  /// Brings the tensor to exactly chainIndex, re-encrypting first when it is below it.
  void adjustChainIndex(int chainIndex);
  /// Lowers every tile to the lowest chain index among the tiles.
  void alignChainIndexes();
  /// reEncrypt: the effect of bootstrapping by decrypting and encrypting.
  void fakeBootstrap();
  /// Decrypts and encrypts every tile again at the top chain index, keeping complex values when
  /// the context supports them. The tensor changes only when every tile succeeded.
  /// @throws std::runtime_error when the context has no secret key (before any work).
  void reEncrypt();
  /// Bootstraps every tile (two at a time when the scheme can).
  /// @throws std::runtime_error "This HE context does not support bootstrap".
  void bootstrap();
  /// Returns whether automatic bootstrapping is due before an operation consuming a chain index.
  /// @throws assert_error "getChainIndex() == he->getMinChainIndexForBootstrapping()" below it.
  bool shouldBootstrap() const;
  /// Bootstraps this tensor when shouldBootstrap().
  void handleAutomaticBs();
  /// handleAutomaticBs(), then returns a bootstrapped copy of other when other is due, else null.
  std::shared_ptr<CTileTensor> handleAutomaticBs(const CTileTensor& other);
  /// Returns tile 0's scale.
  double getScale() const;
  /// Returns the number of polynomials of tile 0's ciphertext.
  int getSize() const;
  CTileTensor getReduceChainIndex() const;
  /// Returns a copy at other's chain index (getSetChainIndex(other.getChainIndex())).
  CTileTensor getSetChainIndex(const CTileTensor& other) const;
  /// Returns a copy lowered to chainIndex, as setChainIndex on a copy: each tile is copied and
  /// lowered in one step, so that copies at this tensor's level are held one per thread at a time.
  CTileTensor getSetChainIndex(int chainIndex) const;

  // ---- Element-wise arithmetic (CTileTensor_arith.cpp) ----
  // The binary operations combine this tensor with other element-wise. this's shape becomes the
  // shape of the result (TTShape::applyCompatibilityAdjustments): a dimension that one operand
  // holds once (fully duplicated) is repeated over the other's tiles along it, the operand tile
  // being reused, not copied. When the tile extents stay, the tiles are updated in place.
  // Each may throw: std::runtime_error "This tile tensor has not been packed";
  // std::invalid_argument "Other has not been encoded yet", "operand belongs to another context",
  // and (reported) "Attempting action with an incompatible shape: <other shape> (the other
  // tensor's), where this tensor's shape is <shape>: <the first difference>. <the fix>".

  void add(const CTileTensor& other);
  void addRaw(const CTileTensor& other);
  void sub(const CTileTensor& other);
  /// Subtracts an encrypted or plaintext tensor.
  void subTileTensor(const TileTensor& other);
  void subRaw(const CTileTensor& other);
  /// Multiplies (relinearised and rescaled); bootstraps this tensor, and a copy of other, first
  /// when automatic bootstrapping is due.
  void multiply(const CTileTensor& other);
  void multiplyRaw(const CTileTensor& other);
  void addPlain(const PTileTensor& other);
  void addPlainRaw(const PTileTensor& other);
  void subPlain(const PTileTensor& other);
  void subPlainRaw(const PTileTensor& other);
  /// Multiplies by a plaintext tensor; bootstraps this tensor first when due.
  void multiplyPlain(const PTileTensor& other);
  void multiplyPlainRaw(const PTileTensor& other);

  /// Adds value to the elements. With keepUnknownsClear only the used slots change (a plaintext
  /// mask is added); otherwise every slot gets value and all unused slots become unknown. A
  /// complex-packed tensor always takes the mask (value in both halves of its used slots): the
  /// imaginary halves without an element have no unknown mark and must stay zero.
  void addScalar(double value, bool keepUnknownsClear);
  /// Multiplies the used slots by value and zeroes the unused ones (a plaintext mask: one chain
  /// index; unknown unused slots become known zeros). Bootstraps first when due. On a
  /// complex-packed tensor both halves of a slot are multiplied by value.
  void multiplyScalar(double value);
  /// Multiplies every slot by value without maintenance; unknown unused slots stay unknown.
  void multiplyScalarRaw(double value);
  /// Multiplies every slot by value; unknown unused slots stay unknown.
  void multiplyScalar(int value);
  /// Conjugates every slot; on a complex-packed tensor the imaginary halves change sign.
  void conjugate();
  /// Squares every tile; bootstraps first when due.
  /// @throws std::invalid_argument (reported) "Operation square is not applicable to complex
  ///         packed dimension": a slot squares as a complex number, not as two elements.
  void square();
  /// As square, without relinearisation and rescaling ("Operation squareRaw ...").
  void squareRaw();
  void negate();
  void relinearize();
  void rescale();
  void relinearizeAndRescale();

  /// The engine of the binary operations: checks other, adjusts the shape, pairs the tiles
  /// (broadcasting) and applies one tile operation to every pair. Exactly one of method and
  /// tileFunction is given.
  /// @throws std::invalid_argument "Internal error: Both method pointer and function pointer were
  ///         supplied.", "Internal error: No operator supplied. Either the method pointer or
  ///         function pointer must be supplied."; the checks of validateActionValidity.
  void binaryOperation(const TileTensor& other, ActionType action, void (CTile::*method)(const Tile&),
                       const std::function<void(CTile&, const Tile&)>& tileFunction);
  /// binaryOperation followed by the sum over the tiles of sumDim (added in increasing index along
  /// it); sumDim then has external size 1 and original size its former used slots per tile. The
  /// sum inside the tiles is left to the caller.
  void binaryOperationAndSum(const TileTensor& other, ActionType action, void (CTile::*method)(const Tile&),
                             const std::function<void(CTile&, const Tile&)>& tileFunction, int sumDim);
  /// binaryOperationAndSum over the tiles of several dimensions; a dimension of external size 1
  /// is left as it is (as sumTilesOverDim leaves it).
  void binaryOperationAndSum(const TileTensor& other, ActionType action, void (CTile::*method)(const Tile&),
                             const std::function<void(CTile&, const Tile&)>& tileFunction,
                             const std::vector<int>& sumDims);
  /// Refuses an operand that cannot be combined with this tensor by an operation of that kind.
  /// @throws std::runtime_error "This tile tensor has not been packed"; std::invalid_argument
  ///         "operand belongs to another context: ...", "Other has not been encoded yet", and
  ///         (reported) "Attempting action with an incompatible shape: <other shape> (the other
  ///         tensor's), where this tensor's shape is <shape>: <the first difference>. <the fix>".
  void validateActionValidity(const TileTensor& other, ActionType action) const;
  /// Returns a plaintext tensor of this layout (unknowns cleared) holding value in every used slot
  /// and 0 in every unused slot, at this tensor's chain index.
  PTileTensor getPlainScalarMask(double value) const;
  /// Returns a tensor of this layout whose used slots hold the values of tile and whose unused
  /// slots are zero (one chain index).
  /// @throws assert_error "dupShape.getNumUsedTiles() == 1" when all dimensions duplicated do not
  ///         fit one tile.
  CTileTensor duplicateAndMaskTile(const CTile& tile) const;

  CTileTensor getMultiply(const CTileTensor& other) const override;
  CTileTensor getMultiplyRaw(const CTileTensor& other) const override;
  CTileTensor getAdd(const CTileTensor& other) const override;
  CTileTensor getAddRaw(const CTileTensor& other) const override;
  /// other.add(*this), and likewise for the five below.
  void addTo(CTileTensor& other) const override;
  void addToRaw(CTileTensor& other) const override;
  /// other.sub(*this): other becomes other - this.
  void subFrom(CTileTensor& other) const override;
  void subFromRaw(CTileTensor& other) const override;
  void multiplyTo(CTileTensor& other) const override;
  void multiplyToRaw(CTileTensor& other) const override;
  CTileTensor getSub(const CTileTensor& other) const;
  CTileTensor getSubTileTensor(const TileTensor& other) const;
  CTileTensor getSubRaw(const CTileTensor& other) const;
  CTileTensor getAddPlain(const PTileTensor& other) const;
  CTileTensor getAddPlainRaw(const PTileTensor& other) const;
  CTileTensor getSubPlain(const PTileTensor& other) const;
  CTileTensor getSubPlainRaw(const PTileTensor& other) const;
  CTileTensor getMultiplyPlain(const PTileTensor& other) const;
  CTileTensor getMultiplyPlainRaw(const PTileTensor& other) const;
  /// A copy with addScalar(value, false): its unused slots are unknown.
  CTileTensor getAddScalar(double value) const;
  CTileTensor getMultiplyScalar(double value) const;
  CTileTensor getSquare() const;
  CTileTensor getSquareRaw() const;
  CTileTensor getRelinearize() const;
  CTileTensor getRescale() const;

  // ---- Sums and products over dimensions (CTileTensor_reduce.cpp) ----
  // A dimension index outside the shape is refused (reported) "Dimension <i> does not exist for
  // this shape"; a packing an operation does not support: "Operation <name> is not applicable to
  // <property>".

  /// Sums over dim (its tiles, then inside the tiles); afterwards its original size is 1: fully
  /// duplicated when dim is the first dimension of tile size above 1, else the sum at index 0
  /// and the other slots of the dimension unknown.
  void sumOverDim(int dim);
  /// Adds the tiles along dim (in increasing index); afterwards its external size is 1.
  void sumTilesOverDim(int dim);
  /// Sums along dim inside each tile by rotate-and-add.
  /// @throws std::invalid_argument (reported) "Dimension has external size larger than one. Sum
  ///         over tiles first."
  void sumInTilesOverDim(int dim);
  /// The in-tile rotate-and-add over size positions of dim (-1: the whole tile size) on every
  /// tile; with duplicate the rotations run the other way. Returns the positions covered (a power
  /// of 2). The shape is unchanged.
  int sumOrDuplicateOverDim(int dim, int size, bool duplicate);
  /// Multiplies over dim, which must have tile size 1.
  /// @throws std::runtime_error "CTileTensor.multiply_over_dim: dim to multiply over must be of
  ///         width 1".
  void multiplyOverDim(int dim);
  /// Multiplies the tiles along dim as a balanced tree (ceil(log2 n) levels for n tiles).
  /// @throws std::invalid_argument (reported) for a dimension of tile size above 1 with unused
  ///         slots (their zeros would enter the product); "Operation multiplyTilesOverDim is not
  ///         applicable to complex packed dimension" for a complex-packed tensor (its slots would
  ///         multiply as complex numbers).
  void multiplyTilesOverDim(int dim);
  /// Multiplies every slot by the imaginary unit; on a complex-packed tensor the halves swap
  /// (the real half becomes the negated imaginary one).
  void multiplyImaginaryUnit();
  /// Copies the single value of a dimension of original size 1 into every slot of its tile.
  /// @throws std::invalid_argument (reported) "Duplicate operator not allowed with original size
  ///         larger than one".
  void duplicateOverDim(int dim);
  /// Multiplies by other (raw, pairing the tiles as multiplyRaw does) and adds the products over
  /// the tiles of every dimension of dims: the result of multiplyRaw followed by sumTilesOverDim
  /// on each of dims, computed one result tile at a time, so that the products of all the pairs
  /// are never held at once. The sums inside the tiles are left to the caller.
  void multiplyRawAndSumTiles(const TileTensor& other, const std::vector<int>& dims);
  /// Multiplies by other (raw), sums the products over the tiles of dim, relinearises, rescales
  /// and sums inside the tiles (sumInTilesOverDim). Every check runs before anything changes.
  void multiplyAndSum(const CTileTensor& other, int dim);
  /// As multiplyAndSum with a plaintext tensor (no relinearisation).
  void multiplyPlainAndSum(const PTileTensor& other, int dim);
  /// Returns the matrix product of other and this tensor: other.getMultiplyAndSum(*this, sumDim)
  /// for a layout that is not diagonalized; for a diagonally packed other, the product of this
  /// vector by that matrix over its dimension 0 (TTDiagUtils::computeMatrixVectorMultiplication).
  /// @throws std::invalid_argument (reported) "'other' has diagonalized shape: sumDim must be 0.
  ///         Instead found <sumDim>"; the refusals of the diagonal product.
  CTileTensor getMatrixMultiplication(const TileTensor& other, int sumDim) const;
  /// Replaces every tile t by (evaluator.*method)(t, u), u the matching tile of other.
  void applyBitwiseMethod(const CTileTensor& other, const BitwiseEvaluator& evaluator,
                          CTile (BitwiseEvaluator::*method)(const CTile&, const CTile&) const, ActionType actionType);
  /// Returns multiplyAndSum of a copy; the products are made from this tensor's tiles, with no
  /// copy of the whole tensor first.
  CTileTensor getMultiplyAndSum(const CTileTensor& other, int sumDim) const override;
  /// other.multiplyAndSum(*this, sumDim).
  void multiplyAndSumTo(CTileTensor& other, int sumDim) const override;
  virtual CTileTensor getMultiplyPlainAndSum(const PTileTensor& other, int sumDim) const;
  CTileTensor getSumOverDim(int dim) const;
  CTileTensor getSumTilesOverDim(int dim) const;
  CTileTensor getSumInTilesOverDim(int dim) const;
  CTileTensor getMultiplyImaginaryUnit() const;
  CTileTensor getDuplicateOverDim(int dim) const;

  // ---- Layout changes (CTileTensor_layout.cpp) ----

  /// Zeroes the unknown unused slots (multiplyScalar(1.0): one chain index); nothing when none.
  void clearUnknowns();
  /// Merges dimensions [startDim, endDim), all of original size 1, into one.
  /// @throws std::runtime_error "In flatten, startDim must be < endDim"; std::invalid_argument
  ///         (reported) "The flattened dimensions must all be of original size 1".
  void flatten(int startDim, int endDim);
  /// Merges dimensions [startDim, endDim) into one of the product of their original sizes; only
  /// the first may span several tiles or have unused slots.
  /// @throws std::runtime_error "This tile tensor has not been packed", "In flatten, startDim must
  ///         be < endDim"; std::invalid_argument (reported) for a later dimension of external size
  ///         above 1 or with unused slots.
  void flattenFullDims(int startDim, int endDim);
  /// New dimension i is old dimension dimOrder[i]; dimensions of tile size above 1 keep their
  /// relative order, so only whole tiles move.
  /// @throws std::runtime_error "This tile tensor has not been packed", "Reordering dimensions:
  ///         the order lists <k> dimensions, ...", "The relative order of dimensions with tile size
  ///         > 1 is not the same as in dimOrder."; std::invalid_argument (reported) for a
  ///         diagonalized shape or an order that is not a permutation.
  void reorderDims(const std::vector<int>& dimOrder);
  /// Inserts a dimension of original size 1 and tile size 1 before position dim (-1: appends).
  void addDim(int dim);
  /// Removes a dimension of original size 1 and tile size 1.
  void removeDim(int dim);
  /// Sets or clears the interleaved flag of a dimension of original size 1.
  /// @throws std::runtime_error "Dim tile size must be 1."
  void setDimInterleaved(int dim, bool interleaved);
  /// Replaces the shape by newShape over the same tiles, in the same flat order.
  /// @throws assert_error when the number of tiles differs.
  void internalChangeMetadata(const TTShape& newShape);
  CTileTensor getFlatten(int startDim, int endDim) const;
  CTileTensor getClearUnknowns() const;

  // ---- Slicing, combining and resizing (CTileTensor_slice.cpp) ----

  /// Returns elements startIndex .. startIndex + sliceDepth - 1 along dim (negative: from the
  /// end), all other dimensions whole.
  /// @throws std::invalid_argument "Slice depth must be positive. Received: <n>"; (reported)
  ///         "CTileTensor.get_slice: start_index <i> is outside dim <d> of size <o>; ...",
  ///         "CTileTensor.get_slice: slice_depth <n> from start_index <i> runs past dim <d> of size <o>; ...",
  ///         "CTileTensor.get_slice: for a non-interleaved dimension, start_index <i> must be a multiple
  ///         of the current dimension's tile size".
  CTileTensor getSlice(int dim, int startIndex, int sliceDepth) const;
  /// Returns whether the unused slots of dim sliced so are unknown.
  static bool computeUnknownFlagAfterSlice(int startIndex, int sliceDepth, const TTDim& dim);
  /// Returns the concatenation of cts along dim.
  /// @throws std::invalid_argument "Empty vector is given. Can not combine.", "operand belongs to
  ///         another context: ..." for a tensor of another context than the first's,
  ///         "CTileTensors with different shapes are given. Can not combine", "CTileTensors with
  ///         different chain indexes are given. Can not combine"; std::runtime_error "This tile
  ///         tensor has not been packed" for a tensor not packed; (reported) for a diagonalized
  ///         shape ("Combining is not supported for diagonalized shapes"), unused slots or
  ///         interleaving.
  static CTileTensor combineAlongDim(const std::vector<CTileTensor>& cts, int dim);
  /// Returns the tensors of a rectangular 3-level nesting as one tensor with three new leading
  /// dimensions of tile size 1.
  /// @throws std::invalid_argument "Empty vector is given. Can not combine.", "The given vector
  ///         does not represent a 3D tensor: ...", and the checks of combineAlongDim.
  static CTileTensor combine(const std::vector<std::vector<std::vector<CTileTensor>>>& cts);
  /// Sets the original size of dim, adding tiles of encrypted zeros (at this tensor's chain index)
  /// or dropping tiles.
  /// @throws std::runtime_error "Size cannot be non-positive when resizing."; std::invalid_argument
  ///         (reported) when growing over unknown unused slots.
  void resizeOriginalDim(int dim, int newSize);
  /// Returns the convolution of this image (one pixel per tile, [a/1, b/1, n/s]) with filters
  /// ([c/1, d/1, e/1, *f/s]) and, when not null, biases, by the two strides (TTConvolution of
  /// math/algorithms, reached through the function that library installs).
  /// @throws std::invalid_argument (reported) "This convolution method currently doesn't work with
  ///         a diagonal shape"; std::runtime_error "the encrypted convolution is not available"
  ///         when math/algorithms is not linked; the convolution's own refusals.
  CTileTensor getConvolution(const CTileTensor& filters, const CTileTensor* biases, int strideRows,
                             int strideCols) const;
  /// ConvolutionFunction computes getConvolution: image, filters, biases (null: none), strides.
  using ConvolutionFunction = CTileTensor (*)(const CTileTensor& image, const TileTensor& filters,
                                              const TileTensor* biases, int strideRows, int strideCols);
  /// Installs the function behind getConvolution (math/algorithms does so when it is loaded; the
  /// tile core may not include it). Returns true, for a static registration flag.
  static bool internalRegisterConvolution(ConvolutionFunction function);
  CTileTensor getConjugate() const;

  // ---- Rotations (CTileTensor_rotate.cpp) ----
  // After rotating dim by n, index i along dim holds what index i + n held.

  /// Exact cyclic rotation of dim by n.
  /// @throws std::invalid_argument (reported) "Real rotation is only supported when dim is the first
  ///         non-trivial dimension and it doesn't contain any unused slots."
  void rotateAlongDim(int dim, int n);
  /// Rotation of dim by n; indexes whose source lies outside the dimension get whatever the
  /// cyclic rotation of the tile brings. With real, refuses what cannot be rotated exactly.
  /// @throws std::invalid_argument (reported) "pseudo-rotation failed: When the rotated dimension
  ///         is not interleaved, it must have an external size of 1".
  void pseudoRotateAlongDim(int dim, int n, bool real);
  CTileTensor getPseudoRotateAlongDim(int dim, int n, bool real) const;
  /// The work behind both forms, for interleaved dimensions and dimensions of one tile.
  void pseudoRotateAlongInterleavedDim(int dim, int n, bool real);
  /// Returns whether dim has no unused slots and is the first dimension of tile size above 1.
  bool isRealRotate(int dim) const;
  /// Rotates every tile by k times the stride of dim.
  void rotateTilesAlongDim(int dim, int k);
  /// Fills the move plan of a rotation of dim by n: for every tile position (flat), the position
  /// its tile moves to and the rotation in slots applied to it.
  void prepareRotateOffsets(std::vector<int>& targets, std::vector<int>& offsets, int dim, int n) const;
  /// Carries out a move plan into a new tile array: tiles with an offset are copied and rotated,
  /// then, once all of them succeeded, the others are moved.
  void doRotations(const std::vector<int>& targets, const std::vector<int>& offsets);

  // ---- Persistence ----

  void saveImpl(std::ostream& stream) const override;
  /// Reads the tensor into a temporary, validates it, then takes it: a tensor with tiles holds
  /// as many as its shape asks, each of this context and at the tensor's chain index.
  /// @throws std::runtime_error for a lazy-encoding or sleeping lazy-loading form, a shape that
  ///         cannot hold tiles or whose tiles have another slot count than the context's, more
  ///         than MAX_LOADED_TILES tiles or a truncated stream; "CTileTensor.load: the saved
  ///         shape <shape> asks for <n> tiles, the saved tensor holds <m>"; "CTileTensor.load:
  ///         tile <i> (the saved shape ...) is at chain index <c>, where the tensor's tiles are at
  ///         chain index <d>"; "CTileTensor.load: tile <i> (the saved shape ...): " and the
  ///         tile's own error (its header's class name or context id, a truncated stream).
  void loadImpl(std::istream& stream) override;
  std::string getClassNameImpl() const override { return "CTileTensor"; }

  // ---- Inspection ----

  /// Prints the title and a summary line (shape, lazy state, chain index, tiles, memory); from
  /// VERBOSITY_DETAILED the decrypted content, at VERBOSITY_EXTRA_DETAILED also every tile.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;
  /// Decrypts (without added noise) and checks every slot; returns the largest deviation.
  /// @throws std::runtime_error "This tile tensor has not been packed"; "External tensor extents
  ///         ... mismatch shape ..."; "Tile tensor integrity check failed.".
  double assertIntegrity(double epsilon) const override;

private:
  /// Reads the tile count and the tiles of a packed tensor whose base part this one holds.
  std::vector<CTile> loadTiles(std::istream& stream) const;

  friend class TTEncoder;

  TileArray<CTile> tiles;

  // checkFlatIndex reports an index outside the tile array.
  void checkFlatIndex(int index) const;
  // requireSameContext refuses a tensor of another context.
  void requireSameContext(const TileTensor& other) const;
  // planSumShape checks other and sumDim and returns the shape after binaryOperationAndSum;
  // adjusted gets this shape adjusted for other.
  TTShape planSumShape(const TileTensor& other, ActionType action, int sumDim, TTShape& adjusted) const;
  // planInTileSum checks dim for sumInTilesOverDim on shape s and returns the shape after it;
  // size gets the positions to sum (-1: the whole tile), or 0 when nothing changes.
  static TTShape planInTileSum(const TTShape& s, int dim, int& size);
  // groupTilesOverDim returns, for every position of extents with dim set to 1, the flat
  // positions of extents that agree with it on every other dimension, increasing along dim.
  static std::vector<std::vector<int>> groupTilesOverDim(const std::vector<int>& extents, int dim);
  // groupTilesOverDims is groupTilesOverDim over several dimensions at once.
  static std::vector<std::vector<int>> groupTilesOverDims(const std::vector<int>& extents,
                                                          const std::vector<int>& dims);
  // sumProductGroups fills fresh[r] with the sum over groups[r] of the tile pairs' results.
  void sumProductGroups(const TileTensor& other, void (CTile::*method)(const Tile&),
                        const std::function<void(CTile&, const Tile&)>& tileFunction, const TTShape& adjusted,
                        const std::vector<std::vector<int>>& groups, TileArray<CTile>& fresh) const;
  // productSums returns, for the shape result, the products of this tensor's tiles and other's
  // summed over the tiles of sumDim (binaryOperationAndSum's tiles, this tensor unchanged).
  TileArray<CTile> productSums(const TileTensor& other, ActionType action, void (CTile::*method)(const Tile&),
                               const std::function<void(CTile&, const Tile&)>& tileFunction, int sumDim,
                               TTShape& result) const;
  // multiplyAndSumOf makes this tensor multiplyAndSum of source (this tensor or, with no bootstrap
  // due, another whose base part this one copies), reading source's tiles in place.
  void multiplyAndSumOf(const CTileTensor& source, const CTileTensor& other, int dim);
  // A tensor with src's base part and the given tiles.
  CTileTensor(const CTileTensor& src, TileArray<CTile>&& fresh);
  // commitShape takes newShape's diagonalized flag and dimensions.
  void commitShape(const TTShape& newShape) { shape = newShape; }
  // forEachTile runs f(tile) over all tiles under the parallel rule.
  template <class F>
  void forEachTile(F&& f)
  {
    detail::runTileLoop(tiles.size(), shouldParallelize(), [&](int i) { f(tiles[i]); });
  }
};

} // namespace orvane
