#pragma once

#include "hebase/CTile.h"
#include "hebase/utils/Printable.h"

#include <vector>

namespace orvane {

class CTileTensor;
class FunctionEvaluator;
class HeContext;

/// Indicator is a comparison indicator that represents the constants 0 and 1 without a
/// ciphertext: exactly one of "is 1", "is 0" and "holds a tile" is true. Built from a context it
/// is the constant 1.
class Indicator
{
public:
  explicit Indicator(const HeContext& he);

  /// Checks the invariant.
  /// @throws assert_error "numSetFlags == 1".
  void validate() const;
  /// This becomes this * other (a constant 1 changes nothing, a constant 0 gives 0).
  void multiply(const Indicator& other);
  /// This becomes 1 - this.
  void negate();
  /// This becomes this * (1 - other).
  void multiplyNeg(const Indicator& other);

  bool isOne() const { return one; }
  bool isZero() const { return zero; }
  /// Returns the tile (empty for a constant).
  const CTile& getTile() const { return tile; }
  /// Returns the tile for writing; the caller calls setTileValued once it holds a value.
  CTile& getTile() { return tile; }
  /// Marks the indicator as holding its tile.
  void setTileValued();

private:
  const HeContext* he;
  CTile tile;
  bool one = true;
  bool zero = false;
};

/// MinMaxEvaluator computes maxima, minima and argmax indicators of ciphertext tiles and of one
/// dimension of a CTileTensor, from the approximate sign of FunctionEvaluator: max(a, b) =
/// (a + b + |a - b|) / 2 with |a - b| = (a - b) sign(a - b), and the comparison indicator
/// (sign(a - b) + 1) / 2, close to 1 where a > b, 0 where a < b and 0.5 where they are equal.
/// An argmax indicator is close to 1 where the maximum was and 0 elsewhere; the indicators of
/// all elements of one maximum sum to 1 in every slot, ties included.
///
/// gRep, fRep and maxAbsVal are those of FunctionEvaluator::sign (values must lie in
/// [-maxAbsVal, maxAbsVal]; differences of the values are what is compared). The evaluator keeps
/// references to its context and function evaluator (both must outlive it); all operations are
/// const. Parallel loops check everything before they start and commit after they succeeded.
class MinMaxEvaluator
{
public:
  MinMaxEvaluator(const HeContext& he, const FunctionEvaluator& fe, Verbosity verbosity);

  /// res becomes max(a, b) (twice the maximum when twiceRes), ind the indicator [a > b].
  /// @throws std::invalid_argument "Invalid gRep", "Invalid fRep" for a negative count; the
  ///         errors of FunctionEvaluator::sign.
  void max(CTile& res, CTile& ind, const CTile& a, const CTile& b, int gRep, int fRep, double maxAbsVal,
           bool twiceRes) const;
  /// res becomes min(a, b) (twice it when twiceRes), ind the indicator [a < b].
  /// @throws as max.
  void min(CTile& res, CTile& ind, const CTile& a, const CTile& b, int gRep, int fRep, double maxAbsVal,
           bool twiceRes) const;
  /// The same with an Indicator, which becomes tile-valued.
  void min(CTile& res, Indicator& ind, const CTile& a, const CTile& b, int gRep, int fRep, double maxAbsVal,
           bool twiceRes) const;
  /// res becomes the slot-wise minimum of cs by a tree of pairwise minima; indicators becomes
  /// one tile per element of cs, close to 1 where that element is the minimum.
  /// @throws std::invalid_argument for an empty list; as max.
  void min(CTile& res, std::vector<CTile>& indicators, const std::vector<CTile>& cs, int gRep, int fRep,
           double maxAbsVal) const;

  /// src becomes its maximum along dim (original size 1, fully duplicated); indicators becomes a
  /// tensor of src's former shape, close to 1 where the element is the maximum along dim.
  /// @throws std::invalid_argument (reported) "Dimension <d> does not exist in this tile tensor",
  ///         "MinMaxEvaluator::maxOverDim() does not support computing maximum over a dimension
  ///         with unused slots"; std::invalid_argument for a negative dim; std::runtime_error "This
  ///         tile tensor has not been packed"; over a dimension that is not fully duplicated,
  ///         std::invalid_argument "Invalid gRep", "Invalid fRep" for a negative count,
  ///         "FunctionEvaluator.sign_in_place: given gRep and fRep are invalid." when both are 0,
  ///         "MinMaxEvaluator.max_over_dim: maxAbsVal must be a positive number, while the given value is <v>". src and
  ///         indicators change only when everything succeeded.
  void maxOverDim(CTileTensor& src, CTileTensor& indicators, int dim, int gRep, int fRep, double maxAbsVal) const;
  /// The step of maxOverDim for a fully duplicated dimension: src stays, indicators are ones.
  /// @throws assert_error "ctt.getShape().getDim(dim).isFullyDuplicated()".
  void maxOverDuplicatedDim(const CTileTensor& ctt, CTileTensor& indicators, int dim) const;
  /// The tile step of maxOverDim: the maximum over the tiles along dim (a tree per tile group);
  /// dim's original size becomes its tile size. indicators becomes a tensor of src's shape whose
  /// tiles hold the tile-level indicators.
  void maxTilesOverDim(CTileTensor& src, CTileTensor& indicators, int dim, int gRep, int fRep, double maxAbsVal) const;
  /// The in-tile step of maxOverDim (dim of external size 1): a tournament in every tile; dim
  /// becomes fully duplicated and the in-tile indicators are multiplied into indicators.
  /// @throws std::invalid_argument (reported) "Dimension has external size
  ///         larger than one. Perform maximum over tiles first."
  void maxInTilesOverDim(CTileTensor& src, CTileTensor& indicators, int dim, int gRep, int fRep,
                         double maxAbsVal) const;

  /// res becomes the maximum of srcTiles[indices[...]] by a tree of pairwise maxima, and
  /// indicatorTiles[indices[i]] the indicator of element i (a product along its path; encrypted
  /// ones for a single index).
  void maxOnListOfTiles(CTile& res, std::vector<CTile>& indicatorTiles, const std::vector<CTile>& srcTiles,
                        const std::vector<int>& indices, int gRep, int fRep, double maxAbsVal) const;
  /// One round of the tree over n entries: pairs (k, n/2 + k), the first round reading srcTiles;
  /// the indicator of pair k goes to treeIndicators[n/2 + k].
  void maxTreeRound(std::vector<CTile>& work, std::vector<CTile>& treeIndicators, const std::vector<CTile>& srcTiles,
                    const std::vector<int>& indices, int n, int gRep, int fRep, double maxAbsVal) const;
  /// indicatorTiles[indices[i]] becomes the product of the comparison indicators along the path
  /// of element i in the tree (treeIndicators in heap order).
  void computeMaxIndicators(std::vector<CTile>& indicatorTiles, const std::vector<int>& indices,
                            const std::vector<CTile>& treeIndicators) const;

  /// src becomes, in every slot, the maximum over the slots congruent to it modulo startRot in
  /// its aligned block of endRot slots; ind the in-tile argmax indicator (empty when startRot >=
  /// endRot). Each round uses two rotations (by r and -r).
  /// @throws assert_error "MathUtils::isPowerOf2(startRot)", "MathUtils::isPowerOf2(endRot)".
  void tournamentMax(CTile& src, CTile& ind, int startRot, int endRot, int gRep, int fRep, double maxAbsVal) const;
  /// src becomes its argmax indicator over all slots (a tournament).
  /// @throws std::invalid_argument when maxAbsVal is not positive.
  void tournamentArgmax(CTile& src, int gRep, int fRep, double maxAbsVal) const;
  /// src becomes about 1 in the slots above a threshold found by binary search (iterations
  /// refinements), 0 elsewhere.
  /// @throws std::invalid_argument "MinMaxEvaluator.approx_argmax: maxAbsVal must be a positive
  ///         number, ..." or "Iterations must be non-negative, while the given value is <n>";
  ///         "Invalid gRep", "Invalid fRep" for a negative count.
  void approxArgmax(CTile& src, int iterations, int gRep, int fRep, double maxAbsVal) const;
  /// src (values in [0, maxVal]) becomes its argmax indicator by iterations rounds of
  /// normalising (inverse of the sum) and squaring.
  /// @throws std::invalid_argument when maxVal is not positive.
  void argmax(CTile& src, int bitResolution, int iterations, double maxVal) const;

private:
  const HeContext& he;
  const FunctionEvaluator& fe;
  Verbosity verbosity;

  // signDifference returns sign(a - b) (about -1 or 1) and sets d to a - b.
  CTile signDifference(CTile& d, const CTile& a, const CTile& b, int gRep, int fRep, double maxAbsVal) const;
};

} // namespace orvane
