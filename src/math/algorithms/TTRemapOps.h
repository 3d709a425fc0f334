#pragma once

#include "math/algorithms/FlatIndexDetails.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTShape.h"

#include <mutex>
#include <string>
#include <vector>

namespace orvane {

/// TTRemapOps holds the layout operations on encrypted tile tensors, all static. Each takes the
/// cheapest road its layouts allow: a change of metadata, a few whole-tile operations (copies,
/// rotations, complex packing), one masked product, or one TTPermutator run over a map of slots.
/// So each may consume one chain index and may clear unknown values; none changes a constant
/// argument, and the in-place ones change their tensors only after every check passed.
///
/// Files by concern: concatenation (TTRemapOps_concat.cpp), dimension reorder and move
/// (_reorder.cpp), reshape, flatten and interleaving change (_reshape.cpp), complex packing
/// (_complex.cpp), dimension split and merge (_split.cpp), slicing (_slice.cpp) and compression
/// (_compress.cpp).
///
/// Compression (TTRemapOps_compress.cpp): a layout in which one dimension spans several tiles
/// while another, held in one tile, fills at most half of it wastes ciphertexts. Compression
/// packs tiles of the first into the spare room of the second; the compressed tensor is another
/// logical tensor, meant only for element-wise work, and uncompression moves every value back.
/// The plan of a layout is computed once and kept for the life of the process in a cache shared
/// by all threads.
class TTRemapOps
{
public:
  TTRemapOps() = delete;

  // ---- Compression (TTRemapOps_compress.cpp) ----

  /// Returns ctt compressed into fewer tiles, or a copy of ctt when its layout does not compress.
  /// @throws std::runtime_error "This tile tensor has not been packed"; the permutator's errors.
  static CTileTensor getCompress(const CTileTensor& ctt);

  /// Returns ctt, the compressed form of a tensor of layout uncompressedShape, moved back into
  /// that layout (duplications removed, unknown unused slots cleared), or a copy of ctt when that
  /// layout does not compress.
  /// @throws std::runtime_error "This tile tensor has not been packed".
  /// @throws assert_error when ctt's layout is not the compressed form of uncompressedShape:
  ///         "shape.getIncompleteTileSizesAndInterleaved() ==
  ///         compressedShape.getIncompleteTileSizesAndInterleaved()", "shape.getOriginalSizes() ==
  ///         compressedShape.getOriginalSizes()", "shape.getTileSizes() ==
  ///         uncompressedShape.getTileSizes()", "shape.getOriginalSizes() !=
  ///         uncompressedShape.getOriginalSizes()".
  static CTileTensor getUncompress(const CTileTensor& ctt, const TTShape& uncompressedShape);

  /// Returns whether one compression step applies to shape (no plan is computed).
  static bool requiresCompress(const TTShape& shape);

  /// Returns whether shape compresses; if so sets compressedShape and perm (pairs of (slot in
  /// the compressed layout, slot in shape), one per element) from the cache, computing and
  /// caching the plan on the first request for the layout. On false both stay unchanged.
  static bool getCompressInfo(const TTShape& shape, TTShape& compressedShape, SlotPermutation& perm);

  /// As getCompressInfo without the cache: compression steps repeated while one applies, their
  /// permutations composed after perm.
  static bool getMultiIterationsCompressInfo(const TTShape& shape, TTShape& compressedShape, SlotPermutation& perm);

  /// Computes one compression step of shape into compressedShape and perm (replaced); false, and
  /// both unchanged, when none applies.
  static bool getSingleIterationCompressInfo(const TTShape& shape, TTShape& compressedShape, SlotPermutation& perm);

  /// Chooses one compression step: srcDim, the dimension of most tiles (above 1), dstDim, the
  /// single-tile dimension of most room (tile size / original size, above 1), ties keeping the
  /// earlier dimension, and factor, the smaller of the two. Returns false (srcDim and dstDim -1
  /// unless found, factor untouched) when either is missing.
  static bool getSingleIterationCompressDims(const TTShape& shape, int& srcDim, int& dstDim, int& factor);

  // ---- Concatenation (TTRemapOps_concat.cpp) ----
  // The result holds a's elements at indexes 0 .. L1 - 1 of dimension dim and b's at L1 .. L1 +
  // L2 - 1, L1 and L2 their original sizes along dim; the other dimensions are shared.

  /// Returns the concatenation of a and b along dim. When dim is interleaved in neither input the
  /// tiles are assembled: a's as they are, then b's, shifted first by one permutation when a's last
  /// tile along dim is not full (L1 mod tile size positions), the two boundary tiles added. When it
  /// is interleaved in either, both are moved into the result by permutations
  /// (getConcatenateInterleaved). Costs no chain index when L1 is a multiple of the tile size and
  /// a has no unknown unused slots along dim; at most one on each side otherwise.
  /// @throws std::runtime_error "This tile tensor has not been packed".
  /// @throws std::invalid_argument "operand belongs to another context" when a and b do not share
  ///         one context; the refusals of validateConcatenateShapes; the permutator's refusals.
  static CTileTensor getConcatenate(const CTileTensor& a, const CTileTensor& b, int dim);

  /// Checks that two layouts can be concatenated along dim, in this order: the same number of
  /// dimensions, dim below it, neither diagonalized, dim not negative, dim not duplicated and not
  /// complex packed in either, the same tile size along dim, every other dimension compatible for
  /// addition.
  /// @throws std::invalid_argument (reported) "Cannot concatenate, shapes have different number of
  ///         dimensions", "Cannot concatenate, dimension <d> does not exist in shape", "Currently
  ///         concat is not supported for diagonalized shapes", "Dimension <d> does not exist for this
  ///         shape", "Cannot concatenate, concatenation dimension cannot be duplicated", "Cannot
  ///         concatenate, concatenation dimension cannot be complex packed", "Cannot concatenate,
  ///         shapes do not have the same tile size", "Cannot concatenate, shapes are not compatible".
  static void validateConcatenateShapes(const TTShape& a, const TTShape& b, int dim);

  /// Returns the layout of the concatenation: a copy of a whose dimension dim has original size
  /// newOriginalSize, a's tile size, one copy, b's unknown-unused-slots flag, interleaved when
  /// either is, not complex packed; every other dimension adjusted to b's for an addition.
  /// @throws the refusals of validateConcatenateShapes.
  static TTShape getConcatenateResultShape(const TTShape& a, const TTShape& b, int dim, int newOriginalSize);

  /// Returns the concatenation by two permutations into the result layout (unknown unused slots
  /// cleared), added.
  /// @throws the refusals of validateConcatenateShapes and of the permutator.
  static CTileTensor getConcatenateInterleaved(const CTileTensor& a, const CTileTensor& b, int dim);

  /// Returns the tensor assembled from the tiles of a and then of b along dim, of the layout
  /// getConcatenateResultShape(a, b, dim, newOriginalSize). With aligned false, a's last tile
  /// along dim is added to b's first (b already shifted past a's elements). The tiles end at one
  /// chain index, the lowest among them.
  static CTileTensor buildConcatenateResult(const CTileTensor& a, const CTileTensor& b, int dim, bool aligned,
                                            int newOriginalSize);

  // ---- Dimension reorder and move (TTRemapOps_reorder.cpp) ----
  // Three roads, the cheapest that fits: metadata only (the order is the identity after filling
  // its -1 entries and only flags of dimensions of original size 1 change), the move (two
  // dimensions exchange places, the destination of original size 1: one masked product and a sum
  // over the source, one chain index), and the permutator (everything else).

  /// Returns ctt with its dimensions reordered: result dimension i holds input dimension
  /// dimOrder[i]; tile sizes stay in place, interleaving moves with the contents. The result is
  /// multiplied by factor.
  /// @throws std::invalid_argument "New order of dimensions must include all the dimensions of the
  ///         tile tensor" unless dimOrder is a permutation of 0 .. n - 1; the refusals of
  ///         getReorderDimsAndModifyTileLayout.
  static CTileTensor getReorderDims(const CTileTensor& ctt, const std::vector<int>& dimOrder, double factor);

  /// Returns ctt with its dimensions reordered into a new tile layout, multiplied by factor.
  /// @param dimOrder Entry i names the input dimension whose size and contents become result
  ///        dimension i, or is -1 for a dimension of original size 1 without content; input
  ///        dimensions not named must have original size 1.
  /// @param newTileLayout Incomplete dimensions, one per entry of dimOrder: their tile sizes,
  ///        interleaved flags and (when given) interleaved external sizes are the result's.
  /// @param alwaysUsePermutator Skip the metadata and move roads.
  /// @throws std::runtime_error "This tile tensor has not been packed".
  /// @throws std::invalid_argument (reported) "Currently reorder dims is not supported for
  ///         diagonalized shapes", "Currently reorder dims is not supported for shapes with
  ///         complex-packed dimensions".
  /// @throws assert_error "newTileLayout.getNumSlotsInTile() == ctt.getShape().getNumSlotsInTile()",
  ///         "newTileLayout.areAllDimsIncomplete()", "!newTileLayout.isDiagonalized()",
  ///         "newTileLayout.getNumComplexPackedDims() == 0", "dimOrder.size() ==
  ///         newTileLayout.getNumDims()", "mappedDims.count(dim) == 0", "dim >= 0", "dim <
  ///         ctt.getShape().getNumDims()", "ctt.getShape().getDim(i).getOriginalSize() == 1",
  ///         "newTileLayout.getDim(i).getExternalSize() <= newOrigSize".
  static CTileTensor getReorderDimsAndModifyTileLayout(const CTileTensor& ctt, const std::vector<int>& dimOrder,
                                                       const TTShape& newTileLayout, double factor,
                                                       bool alwaysUsePermutator);

  /// Returns whether the reorder needs no permutator; then src and dst name the source and the
  /// destination of the move, or are both -1 when nothing moves (otherwise they are -1).
  static bool reorderFitsMoveDim(const TTShape& shape, const std::vector<int>& dimOrder, const TTShape& newTileLayout,
                                 int& src, int& dst);

  /// Returns the reorder for which reorderFitsMoveDim holds, by metadata or by the move.
  /// @throws assert_error "reorderFitsMoveDim(shape, dimOrder, newTileLayout, src, dst)",
  ///         "resDim.getOriginalSize() == 1", "src == -1 && dst == -1", "src != dst".
  static CTileTensor getMoveDim(const CTileTensor& ctt, const std::vector<int>& dimOrder, const TTShape& newTileLayout,
                                double factor);

  /// Returns whether the contents of dimension src can move into dimension dst by the move road:
  /// src not duplicated, dst of original size 1, not duplicated or fully duplicated, with known
  /// unused slots.
  /// @throws std::invalid_argument (reported) for an index outside the shape.
  static bool isShapeValidForMoveDim(const TTShape& shape, int src, int dst);

  // ---- Reshape, flatten and interleaving change (TTRemapOps_reshape.cpp) ----
  // One permutation each (at most one chain index, unknown values cleared); tile sizes and the
  // number of packed dimensions stay.

  /// Returns ctt with the logical shape dstOrigShape, the elements keeping their order (the last
  /// dimension fastest, or the first with colMajor), multiplied by factor.
  /// @param srcDimsMapping Packed input dimension of each logical input dimension; the others
  ///        must have original size 1.
  /// @param dstDimsMapping Packed result dimension of each entry of dstOrigShape; the others get
  ///        original size 1.
  /// @throws std::runtime_error "This tile tensor has not been packed", "Cannot reshape into
  ///         non-positive dimension size, the destination original shape provided is [..]",
  ///         "Illegal reshape destination dimensions mapping [..], order does not equal the order of
  ///         the destination shape [..]".
  /// @throws std::invalid_argument (reported) "Currently reshape is not supported for diagonalized
  ///         shapes", "Currently reshape is not supported for shapes with complex-packed dimensions",
  ///         "Cannot reshape into original shape of [..], not enough dimensions in packed tile
  ///         tensor", "Reshape must keep the same number of original slots, the destination original
  ///         shape provided is [..]", "Illegal reshape source dimensions mapping [..], all dimensions
  ///         that are not mapped from an original dimension must have original size of 1",
  ///         "Dimension <d> does not exist for this shape" (a mapping entry).
  /// @throws std::invalid_argument "Illegal reshape source dimensions mapping [..], a dimension
  ///         is mapped more than once" (and the same for the destination mapping).
  static CTileTensor getReshape(const CTileTensor& ctt, const std::vector<int>& dstOrigShape,
                                const std::vector<int>& srcDimsMapping, const std::vector<int>& dstDimsMapping,
                                bool colMajor, double factor);

  /// Returns the reshape into [a, b], a the product of the sizes of the logical dimensions before
  /// axis and b of the others.
  /// @throws std::runtime_error "Illegal flatten axis <axis>, axis cannot be negative", "Illegal
  ///         flatten axis <axis>, axis cannot be greater than the order of the original shape,
  ///         defined by the source dimensions mapping to be <m>"; the refusals of getReshape.
  static CTileTensor getFlatten(const CTileTensor& ctt, int axis, const std::vector<int>& srcDimsMapping,
                                const std::vector<int>& dstDimsMapping, bool colMajor, double factor);

  /// Returns ctt, multiplied by factor, with every dimension i whose entry is not -1 interleaved
  /// over externalSizes[i] tiles; every value keeps its logical position.
  /// @throws std::invalid_argument (reported) "Currently modify interleaved dims is not supported
  ///         for diagonalized shapes", "Interleaved external sizes info should be of the same order
  ///         as the current shape"; "Trying to set to dim [..] an external size <n> smaller than
  ///         the minimum <m>".
  static CTileTensor getModifyInterleavedDims(const CTileTensor& ctt, const std::vector<int>& externalSizes,
                                              double factor);

  // ---- Complex packing (TTRemapOps_complex.cpp) ----
  // Tile k of a complex-packed dimension holds the unpacked tile 2k in its real parts and tile
  // 2k + 1 in its imaginary parts. No chain index is consumed, except by the halving.

  /// Makes ctt complex packed along dim: tile k becomes tile 2k + i * tile 2k+1 (minus with
  /// conjugate), or tile 2k alone when it is the last.
  /// @throws std::invalid_argument (reported) "The
  ///         tileTensor to be compressed is already complex packed in dimension <c>"; the refusals
  ///         of the packed dimension (odd size, interleaving).
  static void compressDimensionByComplexPacking(CTileTensor& ctt, int dim, bool conjugate);

  /// Unpacks dimension dim of ctt: tile 2k becomes twice the real part of packed tile k, tile
  /// 2k + 1 twice its imaginary part; halved (one chain index) with divideByTwo.
  /// @throws std::invalid_argument (reported) "Dimension <d> is not complex
  ///         packed".
  static void uncompressComplexPackedDimension(CTileTensor& ctt, int dim, bool divideByTwo);

  /// Makes ctt1 the concatenation [ctt1, ctt2] along dim, a dimension of original size 1 and
  /// tile size 1: ctt1 + i * ctt2, complex packed with original size 2.
  /// @throws std::invalid_argument "operand belongs to another context"; (reported)
  ///         "Shape1 and shape2 are not equal",
  ///         "The given CTileTensors are already complex
  ///         packed", "The dimension to concatenate
  ///         along must have an original size of 1.", "The dimension to concatenate along must
  ///         have a tile size of 1".
  static void concatenateUsingComplexPacking(CTileTensor& ctt1, const CTileTensor& ctt2, int dim);

  /// Splits ctt1, complex packed along dim with original size 2 and tile size 1, into twice its
  /// real part (kept in ctt1) and twice its imaginary part (into ctt2), halved with divideByTwo
  /// (one chain index); dim gets original size 1 in both.
  /// @throws std::invalid_argument (reported) "The
  ///         given dimension is not complex packed", "The
  ///         dimension to deconcatenate must have an original size of 2",
  ///         "The dimension to deconcatenate must have a
  ///         tile size of 1".
  static void deconcatenateUsingComplexPacking(CTileTensor& ctt1, CTileTensor& ctt2, int dim, bool divideByTwo);

  // ---- Dimension split and merge (TTRemapOps_split.cpp) ----
  // Rotations of whole tiles and metadata only: no chain index is consumed.

  /// Merges srcDimInd (one tile) into dstDimInd: the element at index k of srcDimInd and j of
  /// dstDimInd moves to index k * D + j of dstDimInd (D its original size); srcDimInd gets
  /// original size 1 and unknown unused slots. One rotation per new tile.
  /// @throws std::runtime_error "Currently only dstDimInd<srcDimInd allowed".
  /// @throws std::invalid_argument (reported) "Operation specialMergeDimensions is not applicable
  ///         to <feature>" unless both dimensions are basic without special features.
  /// @throws assert_error "dstDim.getOriginalSize() % dstDim.getTileSize() == 0",
  ///         "srcDim.getExternalSize() == 1".
  static void specialMergeDimensions(CTileTensor& ctt, int srcDimInd, int dstDimInd);

  /// Moves the part of srcDimInd beyond its first tile into dstDimInd (original size 1): the
  /// element at index q of srcDimInd moves to index q mod e of srcDimInd and q div e of
  /// dstDimInd, e the tile size of srcDimInd. One rotation and one addition per moved tile.
  /// @throws std::invalid_argument (reported) "Operation splitDimensionExcessLogical is not
  ///         applicable to <feature>" unless both dimensions are basic without special features,
  ///         and for another dimension with unknown unused slots when tiles are rotated.
  /// @throws assert_error "srcDim.getOriginalSize() % srcDim.getTileSize() == 0",
  ///         "dstDim.getOriginalSize() == 1", "!dstDim.getAreUnusedSlotsUnknown()".
  static void splitDimensionExcessLogical(CTileTensor& ctt, int srcDimInd, int dstDimInd);

  /// Replaces dimension dim by dimensions of original sizes newLogicalShape and tile sizes
  /// newTileShape (equal from the second on), changing the metadata only.
  /// @throws assert_error "newTileShape.size() == newLogicalShape.size()", "newTileShape.size() > 1".
  /// @throws std::invalid_argument (reported) "Operation splitDimensionTile is not applicable to
  ///         <feature>", "Cannot split this dimension to logical sizes [..]", "Cannot split this
  ///         dimension to tile sizes [..]"; "New tile shape must equal new logical shape for all but
  ///         first dimension".
  static void splitDimensionTile(CTileTensor& ctt, int dim, const std::vector<int>& newLogicalShape,
                                 const std::vector<int>& newTileShape);

  // ---- Slicing (TTRemapOps_slice.cpp) ----

  /// Returns the slice of ctt that keeps indexes [starts[i], ends[i]) of dimension axes[i] and
  /// every index of the other dimensions, by one permutation.
  /// @throws std::runtime_error "This tile tensor has not been packed".
  /// @throws std::invalid_argument "Starts, ends and axes must have the same length",
  ///         "Axis <a> appears more than once", "Illegal range [s, e) for
  ///         dimension <a> of original size <n>"; (reported) "Dimension <a> does not exist for this
  ///         shape", "Operation getSlice is not applicable to <feature>" (complex packed,
  ///         diagonalized).
  static CTileTensor getSlice(const CTileTensor& ctt, const std::vector<int>& starts, const std::vector<int>& ends,
                              const std::vector<int>& axes);

private:
  friend struct TTRemapOpsCacheProbe;

  // CompressionCacheEntry is the plan of one layout (its key: duplications removed, unknown
  // unused slots cleared).
  struct CompressionCacheEntry
  {
    TTShape key;
    TTShape compressedShape;
    SlotPermutation perm;
    bool compressible = false;
  };

  // compressionCache holds one entry per layout asked for, in insertion order; it only grows.
  static std::vector<CompressionCacheEntry> compressionCache;
  // cacheMutex guards every search and append of compressionCache, and nothing else.
  static std::mutex cacheMutex;
};

} // namespace orvane
