#pragma once

#include "hebase/CTile.h"
#include "hebase/PTile.h"
#include "math/tile/TTShape.h"

#include <map>
#include <memory>
#include <vector>

namespace orvane {

class CTileTensor;
class HeContext;

/// MatrixEvaluator multiplies and transposes encrypted square matrices packed one n x n matrix
/// per tile for each of x batch positions (tile sizes [n, n, x]; element (i, j) of batch
/// position e in slot (i * n + j) * x + e; the tile has exactly n * n * x slots), and larger
/// matrices tiled into such blocks.
///
/// The product is A B = sum_{k<n} phi^k(sigma(A)) . psi^k(tau(B)), sigma, tau, phi and psi being
/// fixed permutations of the entries evaluated as diagonal linear transforms (masked rotations):
/// sigma, tau and the transpose by baby-step giant-step with plaintext diagonals pre-rotated per
/// giant step, encoded once per chain index and cached; phi^k by two masked rotations that cost
/// one plaintext product; psi^k by one rotation. A product uses three chain indexes, a transpose
/// one.
///
/// The caches carry no lock and the products change them: use one evaluator per thread.
class MatrixEvaluator
{
public:
  /// Diagonal is one diagonal of a transform: the rotation index (input rotated by index * x) and
  /// its n * n mask.
  struct Diagonal
  {
    int index = 0;
    std::vector<double> values;

    /// Writes "index=", the index, " : ", every value followed by "," and a line break to
    /// standard output.
    void debugPrint() const;
  };

  using PTileCache = std::map<int, std::shared_ptr<PTile>>;

  /// Builds the diagonals of phi^k, sigma, tau and, when withTranspose, of the transpose for tile
  /// sizes tileShape = [n, n, x].
  /// @throws assert_error "tileShape.size() == 3", "tileShape.at(0) == tileShape.at(1)";
  ///         std::invalid_argument "MatrixEvaluator needs n >= 2 ..." for n below 2 (a transform
  ///         of one diagonal has no spacing to work with).
  MatrixEvaluator(const HeContext& he, const std::vector<int>& tileShape, bool withTranspose);
  /// The evaluator of tile sizes [n, n, 1] with the transpose diagonals.
  /// @throws std::invalid_argument "MatrixEvaluator needs n >= 2 ..." for a smaller n.
  MatrixEvaluator(const HeContext& he, int n);

  /// Sets result to the product A B of two tiled matrices [N/n, K/n, b/x] and [K/n, M/n, b/x].
  /// The dimensions 2 of the operands must agree (equal external sizes, or one of them 1, which
  /// is used against every batch tile of the other); the result takes the larger.
  /// @throws assert_error as validateMatrices; std::invalid_argument "The batch
  ///         dimensions of A and B have different numbers of tiles: ..." otherwise.
  void mult(const CTileTensor& a, const CTileTensor& b, CTileTensor& result);
  /// Steps 2 and 3 of the product for one tile: out = sum_k phi^k(a) . psi^k(b), where a and b
  /// are sigma(A) and tau(B), not A and B.
  void mult(const CTile& a, const CTile& b, CTile& out);
  /// Sets out to the transpose of every n x n block, the blocks themselves transposed.
  /// @throws assert_error "shape.getNumDims() == 3", "transposeDiags.size() != 0".
  void transpose(const CTileTensor& in, CTileTensor& out);
  /// Sets out to the transpose of one tile.
  /// @throws assert_error "transposeDiags.size() != 0" when built without the transpose.
  void transpose(const CTile& in, CTile& out);

  /// Applies the transform of evenly spaced diags to in by baby-step giant-step; the encoded,
  /// pre-rotated diagonals come from (and go into) cache, valid for cacheChainIndex.
  /// @throws assert_error "diags[i + 1].index - diags[i].index == rangeScale" for uneven spacing.
  void linearTransformBsgs(const CTile& in, const std::vector<Diagonal>& diags, int& cacheChainIndex, PTileCache& cache,
                           CTile& out);
  /// Applies the transform of diags to in by the plain diagonal method, encoding every mask.
  void linearTransform(const CTile& in, const std::vector<Diagonal>& diags, CTile& out) const;
  /// Sets out to phi^k(in), 1 <= k < n; lowered is in one chain index lower.
  /// @throws std::out_of_range for k outside [1, n).
  void linearTransformPhi(const CTile& in, const CTile& lowered, int k, CTile& out);
  /// Returns the diagonal of diags with that index, its mask rotated right by preRotation and
  /// encoded at chainIndex; cached under the index (the cache is emptied first when it holds
  /// another chain index).
  /// @throws std::out_of_range "No diagonal of index <i>" when diags holds none.
  std::shared_ptr<PTile> rotateDiagonal(int index, int preRotation, const std::vector<Diagonal>& diags, int chainIndex,
                                        int& cacheChainIndex, PTileCache& cache) const;
  /// Checks the operands of mult.
  /// @throws assert_error "shape1.getTileSizes() == tileShape", "shape2.getTileSizes() ==
  ///         tileShape", "shape1.getDim(1) == shape2.getDim(0)", "shape1.getNumDims() == 3",
  ///         "shape2.getNumDims() == 3"; std::invalid_argument "The batch dimensions of A and B
  ///         have different numbers of tiles: <a> and <b>" unless they pair or one is 1.
  void validateMatrices(const CTileTensor& a, const CTileTensor& b) const;

  std::vector<std::vector<Diagonal>> buildPhiPowerDiags() const;
  std::vector<Diagonal> buildSigmaDiags() const;
  std::vector<Diagonal> buildTauDiags() const;
  std::vector<Diagonal> buildTransposeDiags() const;

  std::vector<Diagonal> getSigmaDiags() const { return sigmaDiags; }
  std::vector<Diagonal> getTauDiags() const { return tauDiags; }
  std::vector<Diagonal> getTransposeDiags() const { return transposeDiags; }
  /// The chain index of a cache's entries; -1 while the cache was never filled.
  int getSigmaCacheChainIndex() const { return sigmaCacheChainIndex; }
  int getTauCacheChainIndex() const { return tauCacheChainIndex; }
  int getTransposeCacheChainIndex() const { return transposeCacheChainIndex; }
  PTileCache getSigmaPtileCache() const { return sigmaPtileCache; }
  PTileCache getTauPtileCache() const { return tauPtileCache; }
  PTileCache getTransposePtileCache() const { return transposePtileCache; }

private:
  const HeContext& he;
  int n;
  std::vector<int> tileShape;
  TTShape diagShape;
  int batchTileSize;
  std::vector<std::vector<Diagonal>> phiPowerDiags;
  std::vector<Diagonal> sigmaDiags;
  std::vector<Diagonal> tauDiags;
  std::vector<Diagonal> transposeDiags;
  PTileCache sigmaPtileCache;
  PTileCache tauPtileCache;
  PTileCache transposePtileCache;
  std::map<int, PTileCache> phiPtileCache;
  int sigmaCacheChainIndex = -1;
  int tauCacheChainIndex = -1;
  int transposeCacheChainIndex = -1;
  int phiCacheChainIndex = -1;

  // encodeMask returns mask rotated right by preRotation (element i to (i + preRotation) mod
  // n * n), encoded in diagShape at chainIndex.
  std::shared_ptr<PTile> encodeMask(const std::vector<double>& mask, int preRotation, int chainIndex) const;
};

} // namespace orvane
