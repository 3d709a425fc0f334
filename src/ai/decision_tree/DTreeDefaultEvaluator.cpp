#include "ai/decision_tree/DTreeDefaultEvaluator.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/MathUtils.h"
#include "math/functions/FunctionEvaluator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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
    throw std::invalid_argument("Negative depth " + std::to_string(depth));
  if (depth == 0) {
    CTile res(*he);
    Encoder(*he).encryptTile(res, leafValue);
    return res;
  }
  if (depth == 1)
    return sequenceOfMuls(score, 1, 1, leafValue, true, -1.0);
  return normalizedLeafProduct(score, leafValue, depth);
}

namespace {

/// A factor of the leaf product: a ciphertext (none for the leaf value), the levels it has taken,
/// and the log of its size at score 0.
struct LeafOperand
{
  std::optional<CTile> tile;
  int levels = 0;
  double logSize = 0;
};

/// Returns the index, among the operands of the fewest levels (or, when one alone has the fewest,
/// the next fewest), whose size best cancels that of operand first.
std::size_t leafPartner(const std::vector<LeafOperand>& ops, std::size_t first)
{
  int levels = std::numeric_limits<int>::max();
  for (std::size_t i = 0; i < ops.size(); ++i)
    if (i != first)
      levels = std::min(levels, ops[i].levels);
  std::size_t best = ops.size();
  for (std::size_t i = 0; i < ops.size(); ++i)
    if (i != first && ops[i].levels == levels &&
        (best == ops.size() ||
         std::fabs(ops[i].logSize + ops[first].logSize) < std::fabs(ops[best].logSize + ops[first].logSize)))
      best = i;
  return best;
}

} // namespace

CTile DTreeDefaultEvaluator::normalizedLeafProduct(const CTile& score, const Tile& leafValue, int depth) const
{
  // The product a v (s - 1)...(s - d) is v times the factors 1 - s/k, each 1 at s = 0. Scaling a
  // factor takes a level, so within the ceil(log2(d + 2)) levels of the plain product only the m
  // factors of the largest k are scaled (by rho / k, rho the m-th root of 1 / (d - m)!) and the
  // others are k - s; when rho falls below 1 / MAX_LEAF_CONDITIONING, every factor is scaled in one
  // more level. Products pair small operands with large ones, the fewest levels first, so every
  // intermediate stays near 1 at s = 0, far above the noise of a rescale.
  const int baseLevels = MathUtils::ceilLog2(static_cast<uint64_t>(depth) + 2);
  int scaled = std::min(depth, (1 << baseLevels) - depth - 1);
  double logRho = -std::lgamma(depth - scaled + 1.0) / scaled;
  if (logRho < -std::log(MAX_LEAF_CONDITIONING)) {
    scaled = depth;
    logRho = 0;
  }
  std::vector<LeafOperand> ops;
  ops.reserve(depth + 1);
  for (int k = 1; k <= depth; ++k) {
    CTile f(score);
    if (k > depth - scaled) {
      const double rho = std::exp(logRho);
      const double c = -rho / k;
      if (c == -1)
        f.negate();
      else
        f.multiplyScalar(c);
      f.addScalar(rho);
      ops.push_back({std::move(f), MathUtils::isInt(c) ? 0 : 1, logRho});
    } else {
      f.negate();
      f.addScalar(k);
      ops.push_back({std::move(f), 0, std::log(static_cast<double>(k))});
    }
  }
  ops.push_back({std::nullopt, 0, 0});
  while (ops.size() > 1) {
    // The operand of the fewest levels whose size lies farthest from 1 takes its best partner.
    std::size_t first = 0;
    for (std::size_t i = 1; i < ops.size(); ++i)
      if (ops[i].levels < ops[first].levels ||
          (ops[i].levels == ops[first].levels && std::fabs(ops[i].logSize) > std::fabs(ops[first].logSize)))
        first = i;
    const std::size_t second = leafPartner(ops, first);
    LeafOperand& a = ops[first].tile ? ops[first] : ops[second];
    const LeafOperand& b = ops[first].tile ? ops[second] : ops[first];
    if (b.tile)
      a.tile->multiply(*b.tile);
    else
      a.tile->multiplyTile(leafValue);
    a.levels = std::max(a.levels, b.levels) + 1;
    a.logSize += b.logSize;
    ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(&b - ops.data()));
  }
  return std::move(*ops.front().tile);
}

CTile DTreeDefaultEvaluator::sequenceOfMuls(const CTile& x, int from, int to, const Tile& v, bool withTile,
                                            double a) const
{
  if (to < from)
    throw std::invalid_argument("Empty range " + std::to_string(from) + " to " + std::to_string(to));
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
