#pragma once

#include "hebase/utils/Printable.h"
#include "math/tile/TTShape.h"

#include <array>
#include <memory>
#include <utility>
#include <vector>

namespace orvane {

class CTile;
class CTileTensor;
class Tile;
class TileTensor;
class TensorIterator;

/// TTDiagUtils serves shapes whose first two dimensions are diagonalized: a matrix held in
/// diagonal packing. With t0, t1 the tile sizes of dimensions 0 and 1, rows are grouped into
/// blocks of S = t0 * t1 rows, each stored as t1 generalized diagonals, one per tile; diagonal
/// r = g * G + j (G = ceil(sqrt(t1)) baby steps) is stored already shifted back by its giant
/// part g * G. It validates such shapes, maps an in-tile position to the row and column it holds,
/// and multiplies an encrypted vector by such a matrix (TTDiagUtils_matVec.cpp): per block, G - 1
/// rotations of every vector tile, shared by all column tiles, batch positions and giant steps,
/// and at most one rotation per giant step per output tile. Immutable after construction.
class TTDiagUtils : public Printable
{
public:
  /// Keeps a copy of a diagonalized shape.
  /// @throws std::invalid_argument (reported) as validateShape.
  explicit TTDiagUtils(const TTShape& shape);

  /// Refuses a shape that is not a valid diagonalized shape; each refusal goes through the
  /// shape's error report.
  /// @throws std::invalid_argument "Internal error: TTDiagUtils::validate called on shape without
  ///         diag", "Diagonal shapes must not have interleaved flags in their first two
  ///         dimensions", "Diagonal shaped must not have duplications in the first two dimensions".
  static void validateShape(const TTShape& shape);

  /// Returns the (row, column) held by in-tile position (s0, s1) of the tile with external
  /// indexes (e0, e1) along dimensions 0 and 1; (0, 0) for all zeros. All arguments non-negative.
  std::pair<int, int> computeLogicalInTile(int e0, int e1, int s0, int s1) const
  {
    const int q = e0 / tilesInBlock;
    const int r = e0 % tilesInBlock;
    const int j = r % numBabySteps;
    // The block size is added so that u - r stays non-negative.
    const int u = s1 + blockDims[0] + s0 * tileSizes[1] + j;
    return {q * blockDims[0] + u % blockDims[0], e1 * blockDims[1] + (u - r) % blockDims[1]};
  }

  const TTShape& getShape() const { return shape; }

  /// Computes the product of an encrypted vector by the diagonally packed matrix, summed over the
  /// matrix's dimension 0: result[j, batch] = sum_i vector[i, batch] * matrix[i, j, batch]. The
  /// matrix (encrypted or plain) has this object's shape and one batch dimension at least; the
  /// vector has one dimension fewer, its dimension 0 of tile size t0 * t1 and of the matrix's row
  /// count, its dimensions 1.. matching the matrix's 2... Every check runs before any tile
  /// operation, and result changes only when the product succeeded. The result has the matrix's
  /// shape without diagonalization, dimension 0 of original size 1 (the column sums); it is one
  /// chain index below the operands. When the vector's dimension 0 is complex packed, the product
  /// is added to its conjugate.
  /// @throws std::runtime_error "This tile tensor has not been packed" for the vector or a matrix
  ///         that is neither packed nor lazy; "Internal error: TTDiagUtils should be initialized
  ///         with the matrix's shape. ..."; std::invalid_argument (reported on the vector's shape)
  ///         "Attempting to perform matrix-vector multiplication using diagonal packing: " followed
  ///         by "Vector is expected to be not diagonalized", "Vector's shape is expected to have one
  ///         less dimensions than the matrix. ...", "Tile size of vector's first dimension is
  ///         expected to be ...", "Original size vector's first dimension is expected to match ...",
  ///         "Mismatched complex packing in matrix ..."; "Can't return an empty sub shape" for a
  ///         matrix without a batch dimension; the incompatibility "Dimension 2..end of matrix vs.
  ///         dimensions 1..end of vector: Dimension <i> mismatches: ..."; "CTileTensor.
  ///         get_matrix_multiplication needs 1 level, ..." (LevelCheck) at chain index 0 on a
  ///         context that does not bootstrap automatically; the errors of the tile operations.
  void computeMatrixVectorMultiplication(CTileTensor& result, const TileTensor& matrix,
                                         const CTileTensor& vector) const;

  /// The product's loop order that runs (InternalFlags::useGpuOptimizedMatVec): block by block,
  /// the baby steps of every vector tile of the block first, then every matrix tile position and
  /// giant step; finishes the result (relinearize, rescale, sum of the t0 partial sums).
  /// result must hold the result shape with empty tiles; the operands are not checked here.
  void computeMatrixVectorMultiplicationGpuOptimized(CTileTensor& result, const TileTensor& matrix,
                                                     const CTileTensor& vector) const;

  /// Adds into out, for one giant step of one block and the matrix tile position of matrixIt
  /// (dimension 0 at 0), the raw products of baby step m of the matching vector tile (babySteps[p]
  /// for the vector tile p of each output position) with the matrix tile of diagonal
  /// giantStep * G + m, for every output position that this matrix position reaches.
  void computeMatVecBabySteps(int giantStep, int block, const TensorIterator& matrixIt, const TileTensor& matrix,
                              const TileTensor& vector, const std::vector<std::vector<CTile>>& babySteps,
                              CTileTensor& out) const;

  /// Prints the shape and the tile and block sizes of dimensions 0 and 1.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  // validateMatVecOperands runs the product's checks in their order.
  void validateMatVecOperands(const TileTensor& matrix, const CTileTensor& vector) const;
  // buildMatVecResultShape returns the shape of the product before its in-tile sum.
  TTShape buildMatVecResultShape(const CTileTensor& vector) const;
  // computeMatrixVectorMultiplicationPerVectorTile is the other loop order: vector tile by vector
  // tile, every result position and giant step; it finishes the result too.
  void computeMatrixVectorMultiplicationPerVectorTile(CTileTensor& result, const TileTensor& matrix,
                                                      const CTileTensor& vector) const;
  // fetchMatrixTile returns matrix tile index, encoding or copying it into owned when the matrix
  // is fetched lazily.
  static const Tile& fetchMatrixTile(const TileTensor& matrix, int index, std::unique_ptr<Tile>& owned);
  // finishMatVec relinearizes and rescales result and sums its t0 partial sums.
  static void finishMatVec(CTileTensor& result);

  TTShape shape;
  std::array<int, 2> tileSizes; // t0, t1
  std::array<int, 2> blockDims; // S = t0 * t1 rows and t1 columns per block
  int tilesInBlock;             // T = t1 diagonal tiles per block along dimension 0
  int numBabySteps;             // G = ceil(sqrt(t1)), also the number of giant steps
};

} // namespace orvane
