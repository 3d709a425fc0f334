// Polynomials and approximations on whole encrypted tile tensors.
#include "math/functions/TTFunctionEvaluator.h"

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/AssertError.h"
#include "hebase/utils/MathUtils.h"
#include "math/functions/FunctionLevels.h"
#include "math/functions/TTTileMap.h"
#include "math/tile/CTileTensor.h"
#include "math/tile/PTileTensor.h"
#include "math/tile/TTEncoder.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// ttfeSignCountsValid tells whether g and f repetition counts describe a sign evaluation.
bool ttfeSignCountsValid(int gRep, int fRep) { return gRep >= 0 && fRep >= 0 && (gRep > 0 || fRep > 0); }

// ttfeValidateSign refuses the counts and the bound that the tile form of the sign refuses.
void ttfeValidateSign(const char* operation, int gRep, int fRep, const char* scaleName, double scale)
{
  // The counts are tested first, so a call with both a bad count and a bad bound reports the
  // count. Both counts at 0 are refused too, since no round would then run.
  if (!ttfeSignCountsValid(gRep, fRep))
    throw std::invalid_argument("FunctionEvaluator.sign_in_place: given gRep and fRep are invalid.");
  FunctionEvaluator::validatePositiveScale(operation, scaleName, scale);
}

// ttfeMarkUnusedUnknown marks every unused slot of c unknown.
void ttfeMarkUnusedUnknown(CTileTensor& c)
{
  // The flag is set on a copy of the shape, which is then put back as metadata. No ciphertext is
  // touched, so this costs no level.
  TTShape shape(c.getShape());
  shape.setAllUnusedSlotsUnknown();
  c.internalChangeMetadata(shape);
}

// ttfeHasNonConstantTerm tells whether a coefficient of x^1 or higher is present for the tile
// strategies (magnitude above POLY_EVAL_EPS).
bool ttfeHasNonConstantTerm(const std::vector<double>& coefs)
{
  // The search starts at index 1, so coefs must hold at least one element; polyEvalInPlace rejects
  // an empty list before calling this. A NaN coefficient compares false here and does not count as
  // present.
  return std::any_of(coefs.begin() + 1, coefs.end(),
                     [](double v) { return std::abs(v) > FunctionEvaluator::POLY_EVAL_EPS; });
}

// ttfeRequireFinite refuses a non-finite factor of goldschmitInverseSqrt, and a non-positive one
// when positive is set: "1/sqrt approximation failed: the given <name> (<v>) is not positive."
// or "... is not finite.".
void ttfeRequireFinite(const char* name, double v, bool positive)
{
  // Writing !(v > 0) instead of v <= 0 also catches NaN, which is then reported as "not positive".
  // Positive infinity passes that test and is reported as "not finite". With positive unset, zero
  // and negative values are accepted.
  const char* fault = positive && !(v > 0) ? "positive" : (!std::isfinite(v) ? "finite" : nullptr);
  if (fault != nullptr)
    throw std::invalid_argument(std::string("1/sqrt approximation failed: the given ") + name + " (" +
                                std::to_string(v) + ") is not " + fault + ".");
}

} // namespace

TTFunctionEvaluator::TTFunctionEvaluator(const HeContext& he) : he(he), fe(he, VERBOSITY_NONE)
{
  // Levels are checked once per tensor here, not once per tile in the loops.
  fe.levelChecks = false;
}

TTFunctionEvaluator::~TTFunctionEvaluator() = default;

// Being static, this takes the context from the tensor itself. It keys on getBootstrappable, not
// on automatic-bootstrapping mode, so it may also bootstrap where the automatic-only branches of
// this class do not.
void TTFunctionEvaluator::bootstrapAheadOfUncomposedComputationOfGivenDepth(CTileTensor& c, int depth)
{
  const HeContext& ctx = c.getHeContext();
  // The tensor must be able to lose depth levels and still stand at the floor. With a floor of 3
  // and depth 3, chain index 5 is bootstrapped, while 6 is left alone because it ends at exactly
  // 3.
  if (ctx.getBootstrappable() && c.getChainIndex() < ctx.getMinChainIndexForBootstrapping() + depth)
    c.bootstrap();
}

void TTFunctionEvaluator::marginGuard(CTileTensor& c, int m) const
{
  bootstrapAheadOfUncomposedComputationOfGivenDepth(c, m);
}

// ------------------------------------------------------------------ polynomials

void TTFunctionEvaluator::polyEvalInPlace(CTileTensor& c, const std::vector<double>& coefs, EvalType type) const
{
  const TimerSection timer("TTFunctionEvaluator::polyEvalInPlace(CTileTensor, vector<double>, EvalType)");
  c.validatePacked();
  // This check has to come before coefs[0] is read and before ttfeHasNonConstantTerm steps past
  // the first element.
  if (coefs.empty())
    throw std::out_of_range("TTFunctionEvaluator.poly_eval_in_place: coefs is empty (0 coefficients): give at least "
                            "one coefficient, coefs[0] being the free one");
  if (type != PATERSONSTOCKMAYER && type != EFFICIENT_POWERS && type != MIN_DEPTH && type != NUMERICAL_STABILITY)
    throw std::runtime_error("Evaluation type not supported");

  // The free coefficient is added once, through the used-slot mask, after the evaluation.
  std::vector<double> rest(coefs);
  const double c0 = coefs[0];
  // A free coefficient within 1e-10 of 0 is not split off: it stays in rest and no masked addition
  // follows. Otherwise rest[0] is zeroed so that the coefficient is not added twice.
  const bool addC0 = !MathUtils::isEqual(c0, 0, 1e-10);
  if (addC0)
    rest[0] = 0;

  // When no higher term exceeds the threshold, there is nothing to evaluate homomorphically. For
  // coefs {5, 0, 0} the result is a fresh encryption of the mask scaled by 5, and the old
  // ciphertext does not enter into it.
  if (!ttfeHasNonConstantTerm(rest)) {
    if (!addC0)
      FunctionEvaluator::polyEvalGetMaxExponent(coefs); // the zero polynomial: the tile form's error
    // A constant: c0 in the used slots, 0 in the unused ones, at c's chain index.
    CTileTensor constant(he);
    TTEncoder(he, NONE).encrypt(constant, c.getPlainScalarMask(c0));
    c = std::move(constant);
    return;
  }

  // The lambda repeats this very call with the same coefficients and strategy, so the requirement
  // matches the path that will run. It comes before the bootstrap and the tile loop, so a refusal
  // leaves c as it was.
  FunctionLevels::requireForTensor(
      c, "TTFunctionEvaluator.poly_eval_in_place",
      [&](const TTFunctionEvaluator& tfe, CTileTensor& x) { tfe.polyEvalInPlace(x, coefs, type); },
      FunctionLevels::Refresh::automaticOnly);
  // Tile 0 stands for all tiles, so they are bootstrapped together and keep one common chain
  // index. The question is asked about rest, not coefs, because rest is what the tiles evaluate.
  if (fe.polyEvalNeedBs(c.getTileByFlatIndex(0), rest, type))
    c.bootstrap();
  detail::mapAllTilesCommitted(c, [&](CTile& t) { fe.polyEvalInPlace(t, rest, type); });
  if (addC0)
    c.addScalar(c0, true);
}

void TTFunctionEvaluator::polyEvalInPlace(CTileTensor& c, const std::vector<CTile>& coefs, bool normalized) const
{
  const TimerSection timer("TTFunctionEvaluator::polyEvalInPlace(CTileTensor, vector<CTile>, bool)");
  c.validatePacked();
  if (coefs.empty())
    throw std::invalid_argument(
        "TTFunctionEvaluator.poly_eval_in_place: coefs is empty (0 encrypted coefficients): give at "
        "least one, coefs[0] being the free one");
  const int n = static_cast<int>(coefs.size());
  // The masked free coefficient is built from c before any evaluation, giving it the layout of c,
  // with coefs[0] repeated in each tile. It serves both as the complete answer for a constant and
  // as the last summand otherwise.
  const CTileTensor freeCoef = c.duplicateAndMaskTile(coefs[0]);
  if (n == 1 && !normalized) {
    // The constant polynomial coefs[0].
    c = freeCoef;
    return;
  }
  // All work is done on res, so an exception from the bootstrap, the loop or the final addition
  // leaves c unchanged.
  CTileTensor res(c);
  if (n >= 2) {
    // Only the number of coefficients and the normalized flag matter here, since the values are
    // encrypted. Three coefficients with normalized set mean coefs[0] + coefs[1] x + coefs[2] x^2
    // + x^3, one degree more than without it.
    if (fe.polyEvalNeedBs(res.getTileByFlatIndex(0), n, normalized))
      res.bootstrap();
    detail::mapAllTilesCommitted(res, [&](CTile& t) { fe.polyEvalInPlace(t, coefs, normalized, true); });
  }
  // n == 1 and normalized: x + coefs[0].
  res.add(freeCoef);
  c = std::move(res);
}

void TTFunctionEvaluator::powInPlace(CTileTensor& c, int degree) const
{
  const TimerSection timer("TTFunctionEvaluator::powInPlace");
  c.validatePacked();
  // A negative degree is refused before the level check, whose lambda would otherwise run this
  // operation with the same bad degree.
  if (degree < 0)
    throw std::runtime_error("degree must be >= 0");
  FunctionLevels::requireForTensor(
      c, "TTFunctionEvaluator.pow_in_place",
      [=](const TTFunctionEvaluator& tfe, CTileTensor& x) { tfe.powInPlace(x, degree); },
      FunctionLevels::Refresh::automaticOnly);
  detail::mapAllTilesCommitted(c, [&](CTile& t) { fe.powInPlace(t, degree, false, false, 0); });
  // x^0 puts 1 into the unused slots too.
  if (degree == 0)
    ttfeMarkUnusedUnknown(c);
}

// ------------------------------------------------------------------ sigmoid

void TTFunctionEvaluator::sigmoid3InPlace(CTileTensor& c) const
{
  const TimerSection timer("TTFunctionEvaluator::sigmoidInPlace (degree 3)");
  c.validatePacked();
  FunctionLevels::requireForTensor(
      c, "TTFunctionEvaluator.sigmoid_in_place (degree 3)",
      [](const TTFunctionEvaluator& tfe, CTileTensor& x) { tfe.sigmoid3InPlace(x); },
      FunctionLevels::Refresh::automaticOnly);
  CTileTensor x(c);
  // The cubic term takes two levels, so x is refreshed when at most one is left above the floor.
  // With a floor of 3, index 4 is bootstrapped and index 5 is not.
  if (he.getAutomaticBootstrapping() && x.getChainIndex() - he.getMinChainIndexForBootstrapping() <= 1)
    x.bootstrap();
  const double f = FunctionEvaluator::sig3Factor;
  const std::vector<double>& a = FunctionEvaluator::sig3Coeffs;
  // a0 + a1 (f x) + a3 (f x)^3, the cube formed as (a3 f^3 x) x^2.
  CTileTensor t(x);
  // Folding f^3 into the scalar keeps the depth at two: one level for the scaling, which runs
  // beside the squaring, and one for their product. Scaling x by f first and then cubing would
  // take three.
  t.multiplyScalar(a.at(3) * f * f * f);
  t.multiply(x.getSquare());
  // x is reused for the linear term, so it may be scaled only after its square has been taken
  // above; the other order would change the cubic term.
  x.multiplyScalar(a.at(1) * f);
  t.add(x);
  // The constant goes through the used-slot mask. The other two terms are 0 wherever x is 0, so
  // unused zero slots remain zero.
  t.addScalar(a.at(0), true);
  c = std::move(t);
}

void TTFunctionEvaluator::sigmoid7InPlace(CTileTensor& c) const
{
  const TimerSection timer("TTFunctionEvaluator::sigmoidInPlace (degree 7)");
  c.validatePacked();
  FunctionLevels::requireForTensor(
      c, "TTFunctionEvaluator.sigmoid_in_place (degree 7)",
      [](const TTFunctionEvaluator& tfe, CTileTensor& x) { tfe.sigmoid7InPlace(x); },
      FunctionLevels::Refresh::automaticOnly);
  // The nested polynomial call may bootstrap or throw after the scaling. Working on a copy keeps c
  // from being left scaled but not evaluated.
  CTileTensor x(c);
  x.multiplyScalar(FunctionEvaluator::sig7Factor);
  polyEvalInPlace(x, FunctionEvaluator::sig7Coeffs, MIN_DEPTH);
  c = std::move(x);
}

void TTFunctionEvaluator::sigmoid9InPlace(CTileTensor& c) const
{
  const TimerSection timer("TTFunctionEvaluator::sigmoidInPlace (degree 9)");
  c.validatePacked();
  FunctionLevels::requireForTensor(
      c, "TTFunctionEvaluator.sigmoid_in_place (degree 9)",
      [](const TTFunctionEvaluator& tfe, CTileTensor& x) { tfe.sigmoid9InPlace(x); },
      FunctionLevels::Refresh::automaticOnly);
  // As in the degree-7 form, the scaling and the polynomial run on a copy, and the nested call
  // makes its own bootstrap decision at the chain index left after the scaling.
  CTileTensor x(c);
  x.multiplyScalar(FunctionEvaluator::sig9Factor);
  polyEvalInPlace(x, FunctionEvaluator::sig9Coeffs, MIN_DEPTH);
  c = std::move(x);
}

void TTFunctionEvaluator::sigmoidInPlace(CTileTensor& c, SigmoidType type) const
{
  switch (type) {
  case SIGMOID_DEGREE_3_POLYNOMIAL: sigmoid3InPlace(c); return;
  case SIGMOID_DEGREE_7_POLYNOMIAL: sigmoid7InPlace(c); return;
  case SIGMOID_DEGREE_9_POLYNOMIAL: sigmoid9InPlace(c); return;
  }
  // Each enumerator returns above, so this is reached only by a value cast from outside the
  // enumeration.
  always_assert(false);
}

// ------------------------------------------------------------------ sign and comparison

void TTFunctionEvaluator::signInPlace(CTileTensor& c, int gRep, int fRep, double maxAbsVal, bool binaryRes) const
{
  const TimerSection timer("TTFunctionEvaluator::signInPlace");
  c.validatePacked();
  ttfeValidateSign("TTFunctionEvaluator.sign_in_place", gRep, fRep, "maxAbsVal", maxAbsVal);
  c.getShape().refuseComplexPacking("signInPlace");
  // automaticOnly is not passed here, unlike in the polynomial operations: the rounds below
  // refresh through marginGuard, which acts on any bootstrappable context.
  FunctionLevels::requireForTensor(
      c, "TTFunctionEvaluator.sign_in_place",
      [=](const TTFunctionEvaluator& tfe, CTileTensor& x) { tfe.signInPlace(x, gRep, fRep, maxAbsVal, binaryRes); });
  // The rounds run on a copy, taken only when all succeeded: a failing round (out of depth, say)
  // leaves c as it was.
  CTileTensor x(c);
  // The rounds expect values in [-1, 1]. With maxAbsVal 20 an input of 5 becomes 0.25. A bound of
  // exactly 1 skips the multiplication and saves its level.
  if (maxAbsVal != 1)
    x.multiplyScalar(1 / maxAbsVal);
  // All g rounds, then all f rounds; only the very last round gives the binary form. The whole
  // tensor is bootstrapped before a round that would reach the floor.
  const int n = detail::usedTileCount(x);
  // With gRep 2 and fRep 1 the order is g, g, f, and only f may be binary. With fRep 0 the second
  // g takes that role. A binary form any earlier would feed values from 0 to 1 into a round that
  // expects -1 to 1.
  for (int i = 0; i < gRep; ++i) {
    const bool binary = binaryRes && fRep == 0 && i == gRep - 1;
    marginGuard(x, 3);
    detail::mapTilesCommitted(x, n, [&](CTile& t) { fe.signGiant(t, 3, binary); });
  }
  for (int i = 0; i < fRep; ++i) {
    const bool binary = binaryRes && i == fRep - 1;
    marginGuard(x, 3);
    detail::mapTilesCommitted(x, n, [&](CTile& t) { fe.signBaby(t, 3, binary); });
  }
  ttfeMarkUnusedUnknown(x);
  c = std::move(x);
}

CTileTensor TTFunctionEvaluator::compare(const CTileTensor& a, const TileTensor& b, int gRep, int fRep,
                                         double maxDiff) const
{
  const TimerSection timer("TTFunctionEvaluator::compare");
  // Validating here, before the subtraction, makes an error name compare and maxDiff instead of
  // signInPlace and maxAbsVal.
  ttfeValidateSign("TTFunctionEvaluator.compare", gRep, fRep, "maxDiff", maxDiff);
  // The difference lands at the lower chain index of two ciphertexts (a plaintext is re-encoded).
  const auto* other = dynamic_cast<const CTileTensor*>(&b);
  // With operands at chain indexes 9 and 6, the levels are checked against 6, where the difference
  // will be. A plaintext operand imposes no limit, so the index of a counts alone.
  const int ci = other != nullptr ? std::min(a.getChainIndex(), other->getChainIndex()) : a.getChainIndex();
  FunctionLevels::require(he, ci, "TTFunctionEvaluator.compare", [=] {
    return FunctionLevels::countTensorLevels(
        [=](const TTFunctionEvaluator& tfe, CTileTensor& x) { tfe.signInPlace(x, gRep, fRep, maxDiff, true); });
  });
  // For a = 3, b = 5 and maxDiff = 10 the difference is -2, scaled to -0.2, and the binary sign
  // takes it to about 0. Equal values give 0, which the binary form maps to 0.5.
  CTileTensor r = a.getSubTileTensor(b);
  signInPlace(r, gRep, fRep, maxDiff, true);
  return r;
}

// ------------------------------------------------------------------ inverse and roots

void TTFunctionEvaluator::sqrt(CTileTensor& c, int iterations) const
{
  const TimerSection timer("TTFunctionEvaluator::sqrt");
  c.validatePacked();
  FunctionLevels::requireForTensor(c, "TTFunctionEvaluator.sqrt",
                                   [=](const TTFunctionEvaluator& tfe, CTileTensor& x) { tfe.sqrt(x, iterations); });
  // The iterations run tile by tile and are committed together, so a failure in one tile does not
  // leave a mix of roots and inputs.
  detail::mapAllTilesCommitted(c, [&](CTile& t) { fe.sqrt(t, iterations); });
}

void TTFunctionEvaluator::inversePositive(CTileTensor& c, double lowerBound, double upperBound, int bitResolution) const
{
  const TimerSection timer("TTFunctionEvaluator::inversePositive");
  c.validatePacked();
  // The bounds are checked ahead of the level check, because its lambda calls this operation again
  // with the same bounds.
  FunctionEvaluator::inverseValidateBounds(lowerBound, upperBound);
  FunctionLevels::requireForTensor(
      c, "TTFunctionEvaluator.inverse_positive",
      [=](const TTFunctionEvaluator& tfe, CTileTensor& x) {
        tfe.inversePositive(x, lowerBound, upperBound, bitResolution);
      },
      FunctionLevels::Refresh::automaticOnly);
  detail::mapAllTilesCommitted(c, [&](CTile& t) { fe.inversePositive(t, lowerBound, upperBound, bitResolution); });
  // Zeros in the unused slots lie outside the approximated interval and do not stay zero, so later
  // operations must not rely on them.
  ttfeMarkUnusedUnknown(c);
}

void TTFunctionEvaluator::multiplyAndBootstrapIfNeeded(CTileTensor& a, const CTileTensor& b,
                                                       int chainIndexForBootstrapping) const
{
  const bool automatic = he.getAutomaticBootstrapping();
  // The 0 is only a placeholder: outside automatic mode scale is false whatever minCi is, and the
  // function reduces to a plain multiplication.
  const int minCi = automatic ? he.getMinChainIndexForBootstrapping() : 0;
  if (automatic)
    always_assert(chainIndexForBootstrapping >= he.getMinChainIndexForBootstrapping());
  const int ciA = a.getChainIndex();
  const int ciB = b.getChainIndex();
  const int low = std::min(ciA, ciB);
  const int high = std::max(ciA, ciB);
  // The operand with the higher chain index is scaled down, so the scaling costs no level.
  const bool scale = automatic && low - 1 <= chainIndexForBootstrapping && high > minCi;
  std::optional<CTileTensor> bCopy;
  if (scale) {
    if (ciA >= ciB) {
      a.multiplyScalar(1.0 / 3000);
    } else {
      // b belongs to the caller and is const, so it is scaled in a copy; a is overwritten anyway
      // and can be scaled in place.
      bCopy.emplace(b);
      bCopy->multiplyScalar(1.0 / 3000);
    }
  }
  a.multiply(bCopy ? *bCopy : b);
  if (automatic && a.getChainIndex() <= chainIndexForBootstrapping)
    a.bootstrap();
  // This undoes the 1/3000 and has to follow the bootstrap, both so that the bootstrap sees the
  // small values and so that there is a level to pay for it.
  if (scale)
    a.multiplyScalar(3000);
}

void TTFunctionEvaluator::multiplyMany(CTileTensor& res, const std::vector<CTileTensor>& factors) const
{
  // Tensors by descending chain index; among equal keys the earlier-inserted comes first.
  std::multimap<int, CTileTensor, std::greater<int>> cIToCTileTensor;
  // Insertion works like carrying in a binary counter. Five factors at index 10 go: two merge to
  // 9, the next two merge to 9 and then with the first product to 8, and the fifth stays at 10.
  for (const CTileTensor& t : factors) {
    int d = t.getChainIndex();
    cIToCTileTensor.emplace(d, t);
    // Pair the two oldest entries of chain index d while there are two, then go on with the
    // chain index of their product.
    while (true) {
      auto it = cIToCTileTensor.find(d);
      always_assert(it != cIToCTileTensor.end());
      auto next = std::next(it);
      if (next == cIToCTileTensor.end() || next->first != d)
        break;
      CTileTensor prod(std::move(it->second));
      prod.multiply(next->second);
      // Both entries are removed only after the multiplication has read the second one. The loop
      // then continues at the chain index of the product, where another entry may be waiting to
      // pair.
      cIToCTileTensor.erase(it, std::next(next));
      d = prod.getChainIndex();
      cIToCTileTensor.emplace(d, std::move(prod));
    }
  }
  always_assert(!cIToCTileTensor.empty());
  // The leftovers are joined from the highest chain index down, so the deepest product is used
  // last. In the example of five factors, 10 and 8 combine to 7, three levels below the start.
  while (cIToCTileTensor.size() > 1) {
    auto first = cIToCTileTensor.begin();
    auto second = std::next(first);
    CTileTensor prod(std::move(first->second));
    prod.multiply(second->second);
    cIToCTileTensor.erase(first, std::next(second));
    const int d = prod.getChainIndex();
    cIToCTileTensor.emplace(d, std::move(prod));
  }
  // The factors were copied into the map, so res is written just once, at the end, and keeps its
  // value if a multiplication throws.
  res = std::move(cIToCTileTensor.begin()->second);
}

void TTFunctionEvaluator::goldschmitInverseSqrt(CTileTensor& c, int iterations, double maxAbsVal, double inputFactor,
                                                double outputFactor) const
{
  ttfeRequireFinite("maxAbsVal", maxAbsVal, true);
  ttfeRequireFinite("inputFactor", inputFactor, true);
  ttfeRequireFinite("outputFactor", outputFactor, false);
  c.validatePacked();
  FunctionLevels::requireForTensor(c, "TTFunctionEvaluator.goldschmit_inverse_sqrt",
                                   [=](const TTFunctionEvaluator& tfe, CTileTensor& t) {
                                     tfe.goldschmitInverseSqrt(t, iterations, maxAbsVal, inputFactor, outputFactor);
                                   });
  CTileTensor x(c);
  // Dividing by s brings inputs from (0, inputFactor maxAbsVal] into (0, 1], where the iteration
  // converges. The final factor m accounts for this scaling.
  const double s = inputFactor * maxAbsVal;
  if (!MathUtils::isEqual(s, 1, 1e-10))
    x.multiplyScalar(1 / s);

  int k = 0;
  if (he.getAutomaticBootstrapping()) {
    k = he.getMinChainIndexForBootstrapping();
    // Forming the first t takes two levels, one for the halving beside the squaring and one for
    // their product, so x needs at least two above the floor.
    if (x.getChainIndex() < k + 2)
      x.bootstrap();
  }
  // y0 = 2 - x; t = x y0^2 / 2; y1 = 1.5 - t; then t <- t y^2 and y <- 1.5 - t.
  std::vector<CTileTensor> factors;
  // y0 and y1 are produced whatever iterations is, so 0 and 1 both give two factors; from there
  // each further iteration adds one.
  factors.reserve(std::max(iterations, 1) + 1);
  CTileTensor y0(x);
  y0.negate();
  y0.addScalar(2, false);
  factors.push_back(y0);
  // t holds half of x times the square of all factors so far and tends to 0.5, which drives the
  // factors to 1. For x = 0.25: y0 = 1.75, t is about 0.383 and y1 about 1.117, so the product is
  // 1.955. One more round gives about 1.998, close to 1/sqrt(0.25) = 2.
  CTileTensor t(x);
  t.multiplyScalar(0.5);
  t.multiply(y0.getSquare());
  const auto nextFactor = [&factors](const CTileTensor& tt) {
    CTileTensor y(tt);
    y.negate();
    y.addScalar(1.5, false);
    factors.push_back(std::move(y));
  };
  nextFactor(t);
  for (int i = 1; i < iterations; ++i) {
    const CTileTensor s2 = factors.back().getSquare();
    // Only t is refreshed along the way. The factors keep the chain index at which they were made,
    // which is why the product is left to multiplyMany, where they are paired by index.
    multiplyAndBootstrapIfNeeded(t, s2, k + 1);
    nextFactor(t);
  }
  multiplyMany(x, factors);
  // The normalized product is about sqrt(inputFactor maxAbsVal) / sqrt(c), so this factor leaves
  // outputFactor sqrt(inputFactor) / sqrt(c). The std:: is required, because a plain sqrt would
  // find the member function of this class.
  const double m = outputFactor / std::sqrt(maxAbsVal);
  if (!MathUtils::isEqual(m, 1, 1e-10))
    x.multiplyScalar(m);
  c = std::move(x);
}

// ------------------------------------------------------------------ ReLU and GELU

void TTFunctionEvaluator::relu(CTileTensor& c, double p, double q) const
{
  // The interval is made symmetric: p = -3 and q = 10 give m = 10. Both being 0 gives m = 0, which
  // is refused before the division by m.
  const double m = std::max(std::abs(p), std::abs(q));
  FunctionEvaluator::validatePositiveScale("TTFunctionEvaluator.relu", "max(|p|, |q|)", m);
  c.validatePacked();
  FunctionLevels::requireForTensor(c, "TTFunctionEvaluator.relu",
                                   [=](const TTFunctionEvaluator& tfe, CTileTensor& x) { tfe.relu(x, p, q); });
  // The unscaled input is kept for the last multiplication, since y is overwritten by the two
  // polynomial steps.
  const CTileTensor x(c);
  CTileTensor y(c);
  y.multiplyScalar(1 / m);
  const int n = detail::usedTileCount(y);
  // B(A(y)) is about sign(y) / 2.
  marginGuard(y, 4);
  detail::mapTilesCommitted(
      y, n, [](CTile& t) { FunctionEvaluator::evalProductOfPolyDeg4Or3(t, FunctionEvaluator::sign15Apolys); });
  marginGuard(y, 4);
  detail::mapTilesCommitted(
      y, n, [](CTile& t) { FunctionEvaluator::evalProductOfPolyDeg4Or3(t, FunctionEvaluator::sign15Bpolys); });
  // Adding 0.5 turns half the sign into a 0/1 selector. With m = 10, an input of 6 gives about 1
  // and comes out as 6, while -6 gives about 0 and comes out near 0. The 0.5 goes into the unused
  // slots too, but multiplying by x returns those that held zero to zero.
  y.addScalar(0.5, false);
  y.multiply(x);
  c = std::move(y);
}

void TTFunctionEvaluator::sigmoidBySignScaled(CTileTensor& c, double range, double scale) const
{
  if (range != 30)
    throw std::runtime_error("GeLU approximation currently supports only range of [-30,30]");
  c.validatePacked();
  FunctionLevels::requireForTensor(
      c, "TTFunctionEvaluator.sigmoid_by_sign_scaled",
      [=](const TTFunctionEvaluator& tfe, CTileTensor& x) { tfe.sigmoidBySignScaled(x, range, scale); });
  CTileTensor y(c);
  // The caller's scale and the normalization for the sign rounds are combined into one scalar, so
  // together they cost a single multiplication.
  y.multiplyScalar(scale / FunctionEvaluator::SIGMOID_FROM_SIGN_SCALE);
  const int n = detail::usedTileCount(y);
  // Three sign rounds follow: two giant steps and one baby step. Each has its own guard, which
  // asks for a margin of 2 before the middle step and 3 before the others. Only the last is
  // binary, so the result runs from 0 to 1 and an input of 0 ends at 0.5.
  marginGuard(y, 3);
  detail::mapTilesCommitted(y, n, [&](CTile& t) { fe.signGiant(t, 3, false); });
  marginGuard(y, 2);
  detail::mapTilesCommitted(y, n, [&](CTile& t) { fe.signGiant(t, 1, false); });
  marginGuard(y, 3);
  detail::mapTilesCommitted(y, n, [&](CTile& t) { fe.signBaby(t, 3, true); });
  // The binary step gives 0.5 in the unused slots.
  ttfeMarkUnusedUnknown(y);
  c = std::move(y);
}

void TTFunctionEvaluator::geluBySigmoid(CTileTensor& c, double range) const
{
  if (range != 30)
    throw std::runtime_error("GeLU approximation currently supports only range of [-30,30]");
  c.validatePacked();
  // This check covers the closing multiplication by c as well, which the check inside
  // sigmoidBySignScaled does not count.
  FunctionLevels::requireForTensor(
      c, "TTFunctionEvaluator.gelu_by_sigmoid",
      [=](const TTFunctionEvaluator& tfe, CTileTensor& x) { tfe.geluBySigmoid(x, range); });
  CTileTensor y(c);
  sigmoidBySignScaled(y, range, 1.702);
  // c is still the original input here, because the sigmoid was computed in y. An input of 10 is
  // multiplied by about 1 and stays near 10, while -10 is multiplied by about 0.
  y.multiply(c);
  c = std::move(y);
}

} // namespace orvane
