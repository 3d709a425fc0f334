#pragma once

#include "ai/decision_tree/DTreeNodeEvaluator.h"

namespace orvane {

class HeContext;

/// DTreeDefaultEvaluator is the node evaluator of the tree models: comparisons by the polynomial
/// sign approximation of FunctionEvaluator::compare, path scores by ciphertext additions, and leaf
/// outputs by the polynomial a v (s - 1)(s - 2)...(s - d), a = (-1)^d / d!, which is the leaf value
/// v at score s = 0 and 0 at s = 1 ... d. The leaf polynomial is multiplied as v times the factors
/// 1 - s/k, each about 1 at s = 0, so that no intermediate falls to the size of a rescale's noise (a
/// alone is 1e-11 at d = 14): ceil(log2(d + 2)) levels, one more where the scaled factors that fit
/// in them would leave an intermediate below 1 / MAX_LEAF_CONDITIONING (d = 13, 14 and 25 to 30).
///
/// Parameters: maxPossibleAbsOfDiff, an upper bound on |feature - threshold| after mapping (the
/// comparison divides by it), and gRep, fRep, the repetitions of the coarse and fine sign
/// polynomials (3 chain indexes each, plus 1 when the bound is not 1). Immutable after construction
/// or load. Saved as the bound (double), gRep and fRep (int32).
class DTreeDefaultEvaluator : public DTreeNodeEvaluator
{
public:
  /// Most repetitions of either sign polynomial that the evaluator accepts.
  static constexpr int MAX_REPETITIONS = 100;
  /// The largest ratio of an unscaled leaf factor k - s to a scaled one at s = 0 that the leaf
  /// product accepts within ceil(log2(d + 2)) levels: it bounds a leaf's rounding error at about
  /// 128 times a rescale's (3e-6 with 41 fractional bits), below the comparisons' own 1e-5.
  static constexpr double MAX_LEAF_CONDITIONING = 128;

  /// An evaluator whose parameters are read by load (bound 10.0, gRep 4, fRep 1 until then).
  explicit DTreeDefaultEvaluator(const HeContext& he);
  /// @throws std::invalid_argument "the comparison bound (the largest difference of a feature value
  ///         and a threshold) must be a positive finite number, <b> given" or "grep and frep (the
  ///         comparison rounds) must lie in [0, 100] and not both be 0, grep <g> and frep <f>
  ///         given".
  DTreeDefaultEvaluator(const HeContext& he, double maxPossibleAbsOfDiff, int gRep, int fRep);

  /// Returns FunctionEvaluator::compare(x, t, gRep, fRep, bound).
  CTile compare(const CTile& x, const Tile& t) const override;
  /// Returns 1 - c.
  CTile negateCompRes(const CTile& c) const override;
  /// score += addend.
  void addScore(CTile& score, const CTile& addend) const override;
  /// Returns the encryption of v at depth 0, -v (s - 1) at depth 1, else v (1 - s)(1 - s/2)...(1 - s/d)
  /// (the class comment says how it is multiplied).
  /// @throws std::invalid_argument for a negative depth.
  CTile computeLeafOutput(const CTile& score, const Tile& leafValue, int depth) const override;

  /// Returns a (x - from)(x - from - 1)...(x - to), times v when withTile, as a balanced tree of
  /// multiplications: the scalar goes to the leftmost factor, the tile to the rightmost, and a
  /// scalar of -1 is a negation. Consumes ceil(log2 n) levels for n = to - from + 1 + withTile +
  /// (a != 1) factors.
  /// @throws std::invalid_argument when to < from.
  CTile sequenceOfMuls(const CTile& x, int from, int to, const Tile& v, bool withTile, double a) const;

  /// Writes the bound, gRep and fRep.
  void save(std::ostream& stream) const override;
  /// Reads the three parameters into temporaries, checks them and takes them.
  /// @throws std::runtime_error for a truncated stream or parameters the constructor refuses (its
  ///         texts after "the saved tree model is damaged: ").
  void load(std::istream& stream) override;

  double getMaxPossibleAbsOfDiff() const { return maxPossibleAbsOfDiff; }
  int getGRep() const { return gRep; }
  int getFRep() const { return fRep; }

private:
  /// The leaf polynomial of depth d >= 2 as computeLeafOutput describes it.
  CTile normalizedLeafProduct(const CTile& score, const Tile& leafValue, int depth) const;

  const HeContext* he;
  double maxPossibleAbsOfDiff = 10.0;
  int gRep = 4;
  int fRep = 1;
};

} // namespace orvane
