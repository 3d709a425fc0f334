#pragma once

#include "hebase/utils/Printable.h"
#include "math/tile/TTShape.h"

#include <array>
#include <utility>

namespace orvane {

/// TTDiagUtils serves shapes whose first two dimensions are diagonalized: a matrix held in
/// diagonal packing. With t0, t1 the tile sizes of dimensions 0 and 1, rows are grouped into
/// blocks of S = t0 * t1 rows, each stored as t1 generalized diagonals, one per tile.
/// It validates such shapes and maps an in-tile position to the row and column it holds.
/// Immutable after construction.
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

  /// Prints the shape and the tile and block sizes of dimensions 0 and 1.
  void debugPrint(const std::string& title = "", Verbosity verbosity = VERBOSITY_REGULAR,
                  std::ostream& out = std::cout) const override;

private:
  TTShape shape;
  std::array<int, 2> tileSizes; // t0, t1
  std::array<int, 2> blockDims; // S = t0 * t1 rows and t1 columns per block
  int tilesInBlock;             // T = t1 diagonal tiles per block along dimension 0
  int numBabySteps;             // G = ceil(sqrt(t1)), also the number of giant steps
};

} // namespace orvane
