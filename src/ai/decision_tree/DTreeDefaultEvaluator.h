#pragma once

#include "ai/decision_tree/DTreeNodeEvaluator.h"

namespace orvane {

class HeContext;

/// DTreeDefaultEvaluator is the node evaluator of the tree models: comparisons by the polynomial
/// sign approximation of FunctionEvaluator::compare, path scores by ciphertext additions, and leaf
/// outputs by the polynomial a v (s - 1)(s - 2)...(s - d), a = (-1)^d / d!, which is the leaf value
/// v at score s = 0 and 0 at s = 1 ... d, multiplied as a balanced tree (ceil(log2 n) levels for n
/// factors).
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

  /// An evaluator whose parameters are read by load (bound 10.0, gRep 4, fRep 1 until then).
  explicit DTreeDefaultEvaluator(const HeContext& he);
  /// @throws std::invalid_argument "DTreeDefaultEvaluator: the comparison bound must be a positive
  ///         finite number, ..." or "DTreeDefaultEvaluator: gRep and fRep must lie in [0, 100] and
  ///         not both be 0, ...".
  DTreeDefaultEvaluator(const HeContext& he, double maxPossibleAbsOfDiff, int gRep, int fRep);

  /// Returns FunctionEvaluator::compare(x, t, gRep, fRep, bound).
  CTile compare(const CTile& x, const Tile& t) const override;
  /// Returns 1 - c.
  CTile negateCompRes(const CTile& c) const override;
  /// score += addend.
  void addScore(CTile& score, const CTile& addend) const override;
  /// Returns the encryption of v at depth 0, else sequenceOfMuls(s, 1, d, v, true, (-1)^d / d!).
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
  /// @throws std::runtime_error for a truncated stream or parameters the constructor refuses.
  void load(std::istream& stream) override;

  double getMaxPossibleAbsOfDiff() const { return maxPossibleAbsOfDiff; }
  int getGRep() const { return gRep; }
  int getFRep() const { return fRep; }

private:
  const HeContext* he;
  double maxPossibleAbsOfDiff = 10.0;
  int gRep = 4;
  int fRep = 1;
};

} // namespace orvane
