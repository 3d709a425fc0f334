#pragma once

#include "math/tile/TTDim.h"

#include <memory>

namespace orvane {

class TTShape;
class DoubleTensor;
class ComplexTensor;
class Encoder;
class PTileTensor;
class TTTileMapping;

/// TTComplexPackUtils holds the rules of complex packing, in which each slot along a dimension
/// holds two real values (as the real and the imaginary part of a complex number), and the
/// packing itself.
///
/// Two pairings exist and never mix: the encoder folds blocks (complexPackingPreprocessing, then
/// encodeComplex; TTEncoder::decodeDouble unfolds them), while the direct encode and decode pair
/// neighbouring values (2k, 2k + 1) as the tile iterator reads a complex-packed dimension. Tiles
/// made by one pairing are decoded by the same pairing only.
class TTComplexPackUtils
{
public:
  /// Refuses a complex-packed dimension that breaks the packing rules; other dimensions pass.
  /// @throws std::invalid_argument "complex-packing currently does not support the interleaved
  ///         mode", "... supports only even number of values", "... supports only even number
  ///         of duplicated values".
  static void validateDimValues(const TTDim& dim);

  /// Returns the complex-packing part of the compatibility of two dimensions: true when neither
  /// is complex packed; for an additive action only when both are; for a multiplicative action
  /// only when exactly one is, it is not duplicated and the other is fully duplicated.
  static bool isCompatible(const TTDim& a, const TTDim& b, ActionType actionType);

  /// Returns the preprocessed shape: a copy in which the complex-packed dimension is ordinary, with
  /// its duplicated slots as duplicates and its original size slots as original size.
  /// @throws std::invalid_argument (reported) "Dimension -1 does not exist for this shape" without
  ///         a complex-packed dimension; std::runtime_error "Original shape ... has mismatching tile
  ///         numbers: ..." when the tiles differ.
  static TTShape createPreprocessedShapeForComplexPacking(const TTShape& shape);

  /// Returns the block size of the fold: the tile size of the complex-packed dimension, or, when it
  /// is the first dimension of a diagonalized shape, the product of the first two tile sizes.
  /// @throws std::invalid_argument (reported) "Cannot perform complex-packing preprocessing: no
  ///         complex packed dimension", "Complex packing of the first diagonalized dimension is
  ///         currently only supported for tile size=1", "... for original size which is a multiple
  ///         of twice the tile sizes of the first two dimensions".
  static int getPackingBlockSize(const TTShape& shape);

  /// Fills outShape with the preprocessed shape and outTensor with t folded along the
  /// complex-packed dimension in blocks of getPackingBlockSize(shape).
  /// @throws std::invalid_argument as getPackingBlockSize.
  static void complexPackingPreprocessing(const TTShape& shape, const DoubleTensor& t, TTShape& outShape,
                                          ComplexTensor& outTensor);

  /// Encodes the folded tensor t into res's tiles (which must exist) by the preprocessed shape,
  /// in a parallel loop; without fillValues (a debug-empty context) every tile is encoded from an
  /// empty vector. mapping, when given, is the slot table of shape.
  /// @throws std::invalid_argument for an illegal chain index (the first failing tile's error).
  static void encodeComplex(PTileTensor& res, const TTShape& shape, const Encoder& encoder, const ComplexTensor& t,
                            int chainIndex, const std::shared_ptr<const TTTileMapping>& mapping, bool fillValues);

  /// Encodes t into res's tiles (which must exist) by res's complex-packed shape, pairing
  /// neighbouring values: slot k holds elements 2k + i * (2k + 1), or x + i * x along a duplicated
  /// dimension; res is then packed.
  /// @throws assert_error "cdim >= 0" for a shape without a complex-packed dimension.
  static void encode(PTileTensor& res, const DoubleTensor& t, const Encoder& encoder, int chainIndex, bool fillValues);

  /// Writes the real values of tiles made by encode into res (which must have src's original sizes).
  /// @throws assert_error "cdim >= 0"; std::runtime_error "This tile tensor has not been packed".
  static void decode(DoubleTensor& res, const PTileTensor& src, const Encoder& encoder);
};

} // namespace orvane
