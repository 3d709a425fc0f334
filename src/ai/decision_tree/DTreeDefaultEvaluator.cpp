#include "ai/decision_tree/DTreeDefaultEvaluator.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/MathUtils.h"
#include "math/functions/FunctionEvaluator.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// validateEvaluatorParameters refuses a bound that the comparison cannot divide by, and repetition
// counts that the sign approximation refuses or that would never end.
template <class Error>
void validateEvaluatorParameters(const std::string& who, double bound, int gRep, int fRep)
{
  if (!(bound > 0) || !std::isfinite(bound))
    throw Error(who +
                "the comparison bound (the largest difference of a feature value and a threshold) must be a "
                "positive finite number, " +
                std::to_string(bound) + " given");
  const int maxReps = DTreeDefaultEvaluator::MAX_REPETITIONS;
  if (gRep < 0 || fRep < 0 || gRep > maxReps || fRep > maxReps || (gRep == 0 && fRep == 0))
    throw Error(who + "grep and frep (the comparison rounds) must lie in [0, " + std::to_string(maxReps) +
                "] and not both be 0, grep " + std::to_string(gRep) + " and frep " + std::to_string(fRep) + " given");
}

} // namespace

DTreeDefaultEvaluator::DTreeDefaultEvaluator(const HeContext& he) : he(&he) {}

DTreeDefaultEvaluator::DTreeDefaultEvaluator(const HeContext& he, double maxPossibleAbsOfDiff, int gRep, int fRep)
    : he(&he), maxPossibleAbsOfDiff(maxPossibleAbsOfDiff), gRep(gRep), fRep(fRep)
{
  validateEvaluatorParameters<std::invalid_argument>("", maxPossibleAbsOfDiff, gRep, fRep);
}

CTile DTreeDefaultEvaluator::compare(const CTile& x, const Tile& t) const
{
  return FunctionEvaluator(*he, VERBOSITY_NONE).compare(x, t, gRep, fRep, maxPossibleAbsOfDiff);
}

CTile DTreeDefaultEvaluator::negateCompRes(const CTile& c) const
{
  CTile res(c);
  res.negate();
  res.addScalar(1);
  return res;
}

void DTreeDefaultEvaluator::addScore(CTile& score, const CTile& addend) const { score.add(addend); }

CTile DTreeDefaultEvaluator::computeLeafOutput(const CTile& score, const Tile& leafValue, int depth) const
{
  if (depth < 0)
    throw std::invalid_argument("DTreeDefaultEvaluator::computeLeafOutput - negative depth " + std::to_string(depth));
  if (depth == 0) {
    CTile res(*he);
    Encoder(*he).encryptTile(res, leafValue);
    return res;
  }
  // a = (-1)^d / d!: the pairs 1/(1*2), 1/(3*4), ... and for odd d a last factor -1/d.
  double a = 1;
  for (int i = 1; i + 1 <= depth - depth % 2; i += 2)
    a /= static_cast<double>(i) * (i + 1);
  if (depth % 2 == 1)
    a *= -1.0 / depth;
  return sequenceOfMuls(score, 1, depth, leafValue, true, a);
}

CTile DTreeDefaultEvaluator::sequenceOfMuls(const CTile& x, int from, int to, const Tile& v, bool withTile,
                                            double a) const
{
  if (to < from)
    throw std::invalid_argument("DTreeDefaultEvaluator::sequenceOfMuls - empty range " + std::to_string(from) + " to " +
                                std::to_string(to));
  const bool needsScalar = std::fabs(a - 1) >= 1e-6;
  if (from == to) {
    CTile r(x);
    r.addScalar(-from);
    if (withTile)
      r.multiplyTile(v);
    if (needsScalar) {
      if (std::fabs(a + 1) < 1e-6)
        r.negate();
      else
        r.multiplyScalar(a);
    }
    return r;
  }
  // The left half takes the scalar, the right half the tile; the halves' depths differ by at most
  // one level, so the product takes ceil(log2 n) levels.
  const int n = (to - from + 1) + (withTile ? 1 : 0) + (needsScalar ? 1 : 0);
  const int half = 1 << (MathUtils::ceilLog2(n) - 1);
  int mid = from + half - (needsScalar ? 1 : 0);
  if (mid > to)
    mid = to;
  CTile left = sequenceOfMuls(x, from, mid - 1, v, false, a);
  const CTile right = sequenceOfMuls(x, mid, to, v, withTile, 1.0);
  left.multiply(right);
  return left;
}

void DTreeDefaultEvaluator::save(std::ostream& stream) const
{
  BinIoUtils::writeDouble(stream, maxPossibleAbsOfDiff);
  BinIoUtils::writeInt32(stream, gRep);
  BinIoUtils::writeInt32(stream, fRep);
}

void DTreeDefaultEvaluator::load(std::istream& stream)
{
  const double bound = BinIoUtils::readDouble(stream);
  const int g = BinIoUtils::readInt32(stream);
  const int f = BinIoUtils::readInt32(stream);
  validateEvaluatorParameters<std::runtime_error>("the saved tree model is damaged: ", bound, g, f);
  maxPossibleAbsOfDiff = bound;
  gRep = g;
  fRep = f;
}

} // namespace orvane
