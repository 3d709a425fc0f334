#pragma once

#include "math/algorithms/FlatIndexDetails.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/TTShape.h"

#include <mutex>
#include <vector>

namespace orvane {

/// TTRemapOps holds the layout operations on encrypted tile tensors, all static: each plans a
/// map of slots and runs it through one TTPermutator, so each may consume one chain index and
/// may clear unknown values.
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
