// FunctionEvaluator: inverse, square root, one-hot indicators, ReLU and GELU on one tile.
#include "math/functions/FunctionEvaluator.h"

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/TimerSection.h"
#include "hebase/utils/MathUtils.h"
#include "hebase/utils/MemoryUtils.h"
#include "hebase/utils/OmpParallelFor.h"
#include "math/functions/FunctionLevels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

// Evaluates reciprocals, square roots, equality indicators, ReLU, sigmoid and GELU on encrypted
// slots with additions and products alone. The level checks receive a lambda that repeats the same
// call on a tile it is given. Inverse and square root iterate a result together with its error
// term, one-hot shares one product tree among its indicators, and ReLU and GELU multiply a saved
// copy of the input by a gate between about 0 and 1.
const std::vector<std::vector<double>> FunctionEvaluator::sign15Apolys = {
    {0, -1081.2408837783098, 6345.1930279567705, -9782.41933892781},
    {-0.8482952842280321, -1.8468355250138357, -0.16359121479918542, 1.8349997174368853, 1},
    {0.05086566830713637, 0.4478958918044009, 1.4474400133977492, 2.0002593513959606, 1},
    {0.3878853760342909, -1.9837014652841354, 3.7832961729810104, -3.186626781857888, 1},
};

// In both tables the quartics must keep a leading 1 and a non-zero x^3 entry, or
// evalProductOfPolyDeg4Or3 refuses them, so the cubic alone carries the overall scale.
const std::vector<std::vector<double>> FunctionEvaluator::sign15Bpolys = {
    {0, -0.07631499019733343, 0.15510935079524313, -0.12106505012380851},
    {-6.755122171569739, -8.574544373244953, -0.36152121749465976, 3.0776147547004236, 1},
    {0.9785693096635195, 3.4680589999593727, 5.189063242057267, 3.627674969038233, 1},
    {3.763890113216552, -10.466853619564837, 11.198493717609175, -5.424083044877832, 1},
};

// ------------------------------------------------------------------ inverse

void FunctionEvaluator::inverseValidateBounds(double lowerBound, double upperBound)
{
  // The last test can only catch bounds 0 and 0, as the earlier ones stop every other non-positive
  // upperBound. What passes has a positive sum, which inversePositive divides by.
  std::string msg;
  // A NaN passes none of the comparisons below, and an infinite bound scales every input to 0.
  if (!std::isfinite(lowerBound) || !std::isfinite(upperBound))
    msg = "the bounds must be finite, while the given \"lowerBound\" is " + std::to_string(lowerBound) +
          " and \"upperBound\" is " + std::to_string(upperBound) + ".";
  else if (lowerBound > upperBound)
    msg = "The given \"lowerBound\" (" + std::to_string(lowerBound) + ") is larger than \"upperBound\" (" +
          std::to_string(upperBound) + ").";
  else if (lowerBound < 0)
    msg = "\"lowerBound\" must be non-negative, while the given \"lowerBound\" is " + std::to_string(lowerBound) + ".";
  else if (upperBound <= 0)
    msg = "\"upperBound\" must be strictly positive, while the given \"upperBound\" is " + std::to_string(upperBound) +
          ".";
  if (!msg.empty())
    throw std::invalid_argument("FunctionEvaluator.inverse_positive() failed: " + msg);
}

void FunctionEvaluator::inversePositive(CTile& src, double lowerBound, double upperBound, int bitResolution) const
{
  inverseValidateBounds(lowerBound, upperBound);
  if (levelChecks)
    FunctionLevels::requireForTile(
        src, "FunctionEvaluator.inverse_positive",
        [=](const FunctionEvaluator& fe, CTile& x) { fe.inversePositive(x, lowerBound, upperBound, bitResolution); },
        FunctionLevels::Refresh::automaticOnly);
  // Centres the interval on 1: bounds 1 and 10 give s = 2/11 and inputs from 0.18 to 1.82, inside
  // the (0, 2) where the iteration converges. A lowerBound of 0 reaches the edges 0 and 2.
  const double s = 2 / (lowerBound + upperBound);
  src.multiplyScalar(s);
  inversePositiveWithoutScaling(src, bitResolution);
  src.multiplyScalar(s);
}

void FunctionEvaluator::inversePositiveWithoutScaling(CTile& src, int bitResolution) const
{
  if (verbosity >= VERBOSITY_REGULAR)
    std::cout << "Starting FunctionEvaluator::inversePositiveWithoutScaling" << std::endl;
  src.debugPrint("src at start", verbosity, std::cout);
  // src = 2 - x and c = 1 - x; each round squares c and multiplies src by 1 + c.
  src.negate();
  src.addScalar(1);
  // Taken between the two additions, while src is 1 - x. For x = 0.5 and bitResolution 3, src goes
  // 1.5, 1.875, 1.992 towards 2 while c goes 0.5, 0.25, 0.0625.
  CTile c(src);
  src.addScalar(1);
  for (int i = 1; i < bitResolution; ++i) {
    src.debugPrint("src at start of iteration #" + std::to_string(i), verbosity, std::cout);
    c.debugPrint("c at start of iteration #" + std::to_string(i), verbosity, std::cout);
    c.square();
    CTile t(c);
    t.addScalar(1);
    src.multiply(t);
  }
}

// ------------------------------------------------------------------ square root

void FunctionEvaluator::sqrt(CTile& src, int iterations) const
{
  if (iterations <= 0)
    return;
  requireLevels(src, "FunctionEvaluator.sqrt", [=](const FunctionEvaluator& fe, CTile& x) { fe.sqrt(x, iterations); });
  const HeContext& ctx = src.getHeContext();
  // Each step keeps src^2 = x (1 + c), x being the input, so src tends to the root as c tends to
  // 0. For x = 2 the pair (src, c) goes (2, 1), (1, -0.5), (1.25, -0.219).
  CTile c(src);
  c.addScalar(-1);
  for (int i = 0; i < iterations; ++i) {
    if (ctx.getBootstrappable()) {
      const int floor = ctx.getMinChainIndexForBootstrapping();
      // c loses two chain indexes a step, one to the square or the 0.25 and one to the product.
      if (c.getChainIndex() < floor + 2)
        c.bootstrap();
      // Predicts the index of src after its product with t, which sits one below c because of the
      // 0.5. This must follow the refresh of c, whose new index it reads.
      if (std::min(c.getChainIndex() - 2, src.getChainIndex() - 1) < floor)
        src.bootstrap();
    }
    // src *= 1 - c / 2; c = c^2 (c - 3) / 4.
    CTile t(c);
    t.multiplyScalar(0.5);
    t.negate();
    t.addScalar(1);
    src.multiply(t);
    CTile s(c);
    s.square();
    c.addScalar(-3);
    c.multiplyScalar(0.25);
    c.multiply(s);
  }
}

// ------------------------------------------------------------------ one-hot

void FunctionEvaluator::oneHot(std::vector<CTile>& res, const CTile& src,
                               const std::vector<double>& possibleValues) const
{
  const int n = static_cast<int>(possibleValues.size());
  if (n < 2)
    throw std::invalid_argument("FunctionEvaluator.one_hot requires at least two possible values, got " +
                                std::to_string(n));
  // The denominators prod_{j != i} (v_i - v_j), ascending j; a repeated value would give 0.
  std::vector<double> denominators(n, 1);
  // Values 1, 2 and 4 give 3, -2 and 6. The comparison is exact, so values that differ only
  // slightly pass and lead to a small factor here.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      if (j == i)
        continue;
      if (possibleValues[i] == possibleValues[j])
        throw std::invalid_argument("FunctionEvaluator.one_hot requires distinct possible values; " +
                                    MathUtils::toString(possibleValues[i], 17) + " appears more than once");
      denominators[i] *= possibleValues[i] - possibleValues[j];
    }

  // The check follows one tile, while one-hot yields several, so x takes the indicator with the
  // lowest chain index.
  requireLevels(src, "FunctionEvaluator.one_hot", [&](const FunctionEvaluator& fe, CTile& x) {
    std::vector<CTile> indicators;
    fe.oneHot(indicators, x, possibleValues);
    for (const CTile& t : indicators)
      if (t.getChainIndex() < x.getChainIndex())
        x = t;
  });
  const TimerSection section("FunctionEvaluator::oneHot");
  const Encoder encoder(he);
  // A complete binary tree in heap order: node 1 the root, node j with children 2j and
  // 2j + 1, leaf size + i holding src - v_i. computed[j] (one byte per node, so that no two
  // threads share a word) marks the nodes that hold a product.
  const int size = static_cast<int>(MathUtils::roundUpToPowerOf2(static_cast<uint64_t>(n)));
  int depth = 0;
  while ((1 << depth) < size)
    ++depth;
  std::vector<CTile> tree(2 * size, CTile(he));
  std::vector<uint8_t> computed(2 * size, 0);

  MemoryUtils::requireRunThreads();
  parallelFor(n, [&](int i) {
    PTile value(he);
    encoder.encode(value, possibleValues[i], -1);
    CTile leaf(src);
    leaf.subPlain(value);
    tree[size + i] = std::move(leaf);
    computed[size + i] = 1;
  });

  // The levels above the leaves, up to nodes 2 and 3 (the root is never needed).
  for (int first = size / 2; first >= 2; first /= 2) {
    MemoryUtils::requireRunThreads();
    parallelFor(first, [&](int k) {
      const int j = first + k;
      // Leaves fill from the left, so a missing left child means an empty subtree.
      if (!computed[2 * j])
        return;
      CTile node(tree[2 * j]);
      // A lone left child moves up as a copy, without a product; with five values leaf 12 becomes
      // node 6 and then node 3.
      if (computed[2 * j + 1])
        node.multiply(tree[2 * j + 1]);
      tree[j] = std::move(node);
      computed[j] = 1;
    });
  }

  // Indicator i: the half without leaf i, then on the way down to leaf i the sibling of
  // each node on the path.
  std::vector<CTile> out(n, CTile(he));
  MemoryUtils::requireRunThreads();
  parallelFor(n, [&](int i) {
    // The bits of i from the top spell the path to its leaf. For i = 2 of five values, start with
    // node 3 (v_4), multiply by node 4 (v_0, v_1), then by node 11 (v_3), leaving out only leaf
    // 10.
    const int h = (i >> (depth - 1)) & 1;
    CTile acc(tree[3 - h]);
    int l = 2 + h;
    for (int bit = depth - 2; bit >= 0; --bit) {
      const int b = (i >> bit) & 1;
      const int sibling = 2 * l + 1 - b;
      if (computed[sibling])
        acc.multiply(tree[sibling]);
      l = 2 * l + b;
    }
    out[i] = std::move(acc);
  });

  MemoryUtils::requireRunThreads();
  // Brings the matching slot to 1: with values 1, 2, 4 and src = 2, indicator 1 holds (2 - 1)(2 -
  // 4) = -2 and is divided by -2.
  parallelFor(n, [&](int i) { out[i].multiplyScalar(1 / denominators[i]); });

  res = std::move(out);
}

// ------------------------------------------------------------------ ReLU and GELU

void FunctionEvaluator::reluBySign15(CTile& x, double maxAbsVal) const
{
  validatePositiveScale("FunctionEvaluator.relu_by_sign15", "maxAbsVal", maxAbsVal);
  requireLevels(x, "FunctionEvaluator.relu_by_sign15",
                [=](const FunctionEvaluator& fe, CTile& t) { fe.reluBySign15(t, maxAbsVal); });
  const TimerSection section("reluBySign15");
  const CTile y(x);
  x.multiplyScalar(1 / maxAbsVal);
  evalProductOfPolyDeg4Or3(x, sign15Apolys);
  evalProductOfPolyDeg4Or3(x, sign15Bpolys);
  // Away from 0 the value is near -0.5 or 0.5, so the shift makes a gate of 0 or 1: with maxAbsVal
  // 10, -5 becomes about 0 and 5 stays about 5.
  x.addScalar(0.5);
  x.multiply(y);
}

void FunctionEvaluator::sigmoidBySignScaled(CTile& x, double range, double scale) const
{
  const TimerSection section("sigmoidBySignScaled");
  if (range != 30)
    throw std::runtime_error("Sigmoid approximation currently supports only range of [-30,30]");
  requireLevels(x, "FunctionEvaluator.sigmoid_by_sign_scaled",
                [=](const FunctionEvaluator& fe, CTile& t) { fe.sigmoidBySignScaled(t, range, scale); });
  // The range takes no part in the scaling, yet the sign steps need the quotient within [-1, 1].
  // With scale 1.702, x = 30 gives 51.06 / 51.06005, just below 1.
  x.multiplyScalar(scale / SIGMOID_FROM_SIGN_SCALE);
  signGiant(x, 3, false);
  signGiant(x, 1, false);
  // Only this last step maps to 0 and 1; doing so earlier would hide the sign from the next
  // polynomial.
  signBaby(x, 3, true);
}

void FunctionEvaluator::geluBySigmoid(CTile& x, double range) const
{
  const TimerSection section("geluBySigmoid");
  requireLevels(x, "FunctionEvaluator.gelu_by_sigmoid",
                [=](const FunctionEvaluator& fe, CTile& t) { fe.geluBySigmoid(t, range); });
  // Kept because the sigmoid replaces x. For x = 1 the final product is about 0.846, against a
  // GELU of 0.841.
  const CTile y(x);
  sigmoidBySignScaled(x, range, 1.702);
  x.multiply(y);
}

} // namespace orvane
