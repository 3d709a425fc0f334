#pragma once

#include <istream>
#include <ostream>

namespace orvane {

class CTile;
class Tile;

/// DTreeNodeEvaluator fixes the arithmetic of an encrypted decision tree: how a feature is compared
/// with a threshold, how a comparison is negated, how path scores add up and how a leaf's path score
/// becomes the leaf's contribution to the output. A comparison result of 1 means that the left
/// branch is not taken (the feature exceeds the threshold).
///
/// Implementations keep no state across calls: every operation is const and may run on many
/// threads at once.
class DTreeNodeEvaluator
{
public:
  virtual ~DTreeNodeEvaluator() = default;

  /// Returns about 1 where x > t, 0 where x < t, 0.5 where they are equal.
  virtual CTile compare(const CTile& x, const Tile& t) const = 0;
  /// Returns the comparison for the other branch (1 - c).
  virtual CTile negateCompRes(const CTile& c) const = 0;
  /// Adds addend into score.
  virtual void addScore(CTile& score, const CTile& addend) const = 0;
  /// Returns the contribution of a leaf at the depth whose path score is score: the leaf value
  /// where the score is 0, 0 where it is 1 ... depth.
  virtual CTile computeLeafOutput(const CTile& score, const Tile& leafValue, int depth) const = 0;
  /// Writes the evaluator's parameters.
  virtual void save(std::ostream& stream) const = 0;
  /// Reads the evaluator's parameters.
  virtual void load(std::istream& stream) = 0;

protected:
  DTreeNodeEvaluator() = default;
  DTreeNodeEvaluator(const DTreeNodeEvaluator&) = default;
  DTreeNodeEvaluator& operator=(const DTreeNodeEvaluator&) = default;
};

} // namespace orvane
